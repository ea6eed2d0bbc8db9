/*
 * Validates a JSON value by recursive descent through a schema. The public entry point hands the
 * whole value and the whole schema to a private overload, which tests one value against one schema
 * object and calls itself for references, choices and object members. The result is a message: an
 * empty string means valid, and apart from "oneOf", which weighs all its choices, the first
 * failure ends the walk and is passed up unchanged. The path to the value travels along as an
 * argument, and the stored schema is only read, so one instance can check many values.
 */
#pragma once
// A check of JSON values against a JSON Schema, for the part of the standard that the station's
// event schema uses: "$ref" into "$defs", "oneOf", "type" (a name or a list of names), "const",
// "properties", "required", "additionalProperties": false, "pattern", "minimum" and "maximum". A
// keyword outside that part is an error of its own, so that the schema cannot say more than the
// tests check.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>

namespace testsupport {

class JsonSchema {
public:
    explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {}

    // Empty when `value` is valid; else what is wrong, and where.
    [[nodiscard]] std::string check(const nlohmann::json& value) const {
        // "$" stands for the whole value; each step into a member adds a dot and its name, so a
        // fault in "id" inside "unit" is reported at "$.unit.id".
        return check(value, root_, "$");
    }

private:
    // A type name not listed here, "array" included, fits no value, so it makes the check fail
    // instead of pass unnoticed. A number parsed from 3 is both "integer" and "number"; one parsed
    // from 3.0 is held as floating point and is only "number".
    static bool has_type(const nlohmann::json& value, const std::string& type) {
        if (type == "string") {
            return value.is_string();
        }
        if (type == "integer") {
            return value.is_number_integer();
        }
        if (type == "number") {
            return value.is_number();
        }
        if (type == "object") {
            return value.is_object();
        }
        if (type == "null") {
            return value.is_null();
        }
        if (type == "boolean") {
            return value.is_boolean();
        }
        return false;
    }

    [[nodiscard]] std::string check(const nlohmann::json& value, const nlohmann::json& schema,
                                    const std::string& at) const {
        static const std::set<std::string> known{"$schema",
                                                 "title",
                                                 "description",
                                                 "$defs",
                                                 "$ref",
                                                 "oneOf",
                                                 "type",
                                                 "const",
                                                 "properties",
                                                 "required",
                                                 "additionalProperties",
                                                 "pattern",
                                                 "minimum",
                                                 "maximum"};
        // This comes before the other keywords, so an unknown one is reported even where the value
        // would fail for another reason.
        for (const auto& [key, _] : schema.items()) {
            if (known.count(key) == 0) {
                return at + ": the schema uses \"" + key + "\", which this check does not know";
            }
        }
        // A reference does not replace its neighbours: once the definition accepts the value, the
        // other keywords beside "$ref" are tested too.
        if (schema.contains("$ref")) {
            const std::string ref = schema["$ref"];
            const std::string prefix = "#/$defs/";
            // rfind with position 0 tests only the start of the text. The prefix has 8 characters,
            // so "#/$defs/door" leaves the name "door" to look up.
            if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size()))) {
                return at + ": no such definition " + ref;
            }
            // The path stays as it is, because the definition describes the same value and not a
            // member of it.
            if (auto wrong = check(value, root_["$defs"][ref.substr(prefix.size())], at);
                !wrong.empty()) {
                return wrong;
            }
        }
        if (schema.contains("oneOf")) {
            // The choices are all tried, without stopping at the first that fits, since two
            // matches are as wrong as none.
            int matched = 0;
            std::string why;
            for (const auto& choice : schema["oneOf"]) {
                auto wrong = check(value, choice, at);
                matched += wrong.empty() ? 1 : 0;
                // A choice that fits adds an empty entry here; the text is used only when the
                // count is not one.
                why += "\n  " + wrong;
            }
            if (matched != 1) {
                return at + ": matches " + std::to_string(matched) +
                       " of the choices, not one:" + why;
            }
        }
        if (schema.contains("type")) {
            const auto& type = schema["type"];
            bool fits = false;
            if (type.is_array()) {
                for (const auto& name : type) {
                    // One fitting name is enough: ["string", "null"] accepts null.
                    fits = fits || has_type(value, name);
                }
            } else {
                fits = has_type(value, type);
            }
            if (!fits) {
                return at + ": " + value.dump() + " is not of type " + type.dump();
            }
        }
        if (schema.contains("const") && value != schema["const"]) {
            return at + ": " + value.dump() + " is not " + schema["const"].dump();
        }
        // Strings only; a value of another kind is left to "type". The search is unanchored, so
        // "[0-9]+" accepts "a1" and a pattern for the whole string needs ^ and $.
        if (schema.contains("pattern") && value.is_string() &&
            !std::regex_search(value.get<std::string>(),
                               std::regex(schema["pattern"].get<std::string>()))) {
            return at + ": " + value.dump() + " does not match " + schema["pattern"].dump();
        }
        // Both limits are inclusive: with "minimum" 0 the value 0 passes and -1 fails. A value
        // that is not a number passes both.
        if (schema.contains("minimum") && value.is_number() && value < schema["minimum"]) {
            return at + ": " + value.dump() + " is below " + schema["minimum"].dump();
        }
        if (schema.contains("maximum") && value.is_number() && value > schema["maximum"]) {
            return at + ": " + value.dump() + " is above " + schema["maximum"].dump();
        }
        if (value.is_object()) {
            const auto properties = schema.value("properties", nlohmann::json::object());
            // Required names come before the members, so a missing member is reported ahead of a
            // faulty one.
            for (const auto& name : schema.value("required", nlohmann::json::array())) {
                if (!value.contains(name.get<std::string>())) {
                    return at + ": lacks \"" + name.get<std::string>() + "\"";
                }
            }
            for (const auto& [name, member] : value.items()) {
                if (properties.contains(name)) {
                    if (auto wrong = check(member, properties[name], at + "." + name);
                        !wrong.empty()) {
                        return wrong;
                    }
                } else if (schema.value("additionalProperties", true) == false) {
                    // Reached only for a name outside "properties". Without "additionalProperties"
                    // the default true lets such a member pass unchecked.
                    return at + ": \"" + name + "\" is not allowed";
                }
            }
        }
        return {};
    }

    // Kept whole because references are looked up from the top, however deep the schema object
    // that holds them.
    nlohmann::json root_;
};

}  // namespace testsupport
