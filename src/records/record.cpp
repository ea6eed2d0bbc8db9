#include "records/record.hpp"

#include <nlohmann/json.hpp>

namespace records {

std::string to_line(const Record& record) {
    // An array of pairs keeps the columns' order, which an object would not.
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [column, text] : record.fields) {
        pairs.push_back(nlohmann::json::array({column, text}));
    }
    // Replaced rather than thrown: a field is the station's own text, but a stray byte in a
    // unit's answer must not cost the record.
    return pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Record> from_line(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return std::nullopt;
    }
    Record record;
    for (const auto& pair : parsed) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::nullopt;
        }
        record.fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    if (record.id().empty()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace records
