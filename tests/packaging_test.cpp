// The packaging against the table of unit kinds: the udev rules give access to every kind's
// interfaces or bootloader port, and the man page lists every kind with its product ID.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/kinds.hpp"

namespace {

using inventory::Route;
using inventory::UnitKind;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex4(std::uint16_t value, bool upper) {
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", static_cast<unsigned>(value));
    return text;
}

// One rule line: each item's key (with its {attribute}) and operator, mapped to its value.
using Rule = std::map<std::string, std::string>;

// Reads the items of one line: KEY or KEY{attribute}, an operator, a double-quoted value.
Rule parse_rule(const std::string& line) {
    Rule rule;
    std::size_t at = 0;
    while (true) {
        const std::size_t key_at = line.find_first_not_of(" ,", at);
        const std::size_t quote = line.find('"', key_at);
        const std::size_t end = quote == std::string::npos ? quote : line.find('"', quote + 1);
        if (key_at == std::string::npos || end == std::string::npos) {
            return rule;
        }
        rule[line.substr(key_at, quote - key_at)] = line.substr(quote + 1, end - quote - 1);
        at = end + 1;
    }
}

std::vector<Rule> parse_rules(const std::string& text) {
    std::vector<Rule> rules;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            rules.push_back(parse_rule(line));
        }
    }
    return rules;
}

bool matches(const Rule& rule, const std::string& key, const std::string& text) {
    const auto found = rule.find(key);
    return found != rule.end() && fnmatch(found->second.c_str(), text.c_str(), 0) == 0;
}

// Whether a rule of the subsystem matches the IDs (through `attr`, ATTR or ATTRS) and tags the
// device for the user at the seat.
bool grants(const std::vector<Rule>& rules, const std::string& subsystem, const std::string& attr,
            std::uint16_t product_id) {
    for (const auto& rule : rules) {
        if (matches(rule, "SUBSYSTEM==", subsystem) &&
            matches(rule, attr + "{idVendor}==", hex4(inventory::VENDOR_ID, false)) &&
            matches(rule, attr + "{idProduct}==", hex4(product_id, false)) &&
            matches(rule, "TAG+=", "uaccess")) {
            return true;
        }
    }
    return false;
}

// What a kind's units need: a running unit's hidraw node and, for the HID library's libusb back
// end, its USB device node; a bootloader its serial port. The radio link rides on the dongles.
std::vector<std::string> missing_access(const std::vector<Rule>& rules, const UnitKind& kind) {
    std::vector<std::string> missing;
    if (!kind.product_id) {
        return missing;
    }
    const auto need = [&](const char* subsystem, const char* attr) {
        if (!grants(rules, subsystem, attr, *kind.product_id)) {
            missing.push_back(std::string(subsystem) + " " + hex4(*kind.product_id, false));
        }
    };
    if (kind.route == Route::bootloader) {
        need("tty", "ATTRS");
    } else {
        need("hidraw", "ATTRS");
        need("usb", "ATTR");
    }
    return missing;
}

// The man page's table of types has a line "N  Name  ..." for the kind, and its text names the
// product ID as "4B7C:XXXX".
std::vector<std::string> missing_from_man_page(const std::string& page, const UnitKind& kind) {
    std::vector<std::string> missing;
    const std::string number = std::to_string(kind.type);
    const std::string name(kind.name);
    bool listed = false;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line) && !listed;) {
        const std::size_t name_at = line.find_first_not_of(' ', number.size());
        listed = line.rfind(number + " ", 0) == 0 && name_at != std::string::npos &&
                 line.compare(name_at, name.size() + 2, name + "  ") == 0;
    }
    if (!listed) {
        missing.push_back("type line of " + name);
    }
    if (kind.product_id && page.find(hex4(inventory::VENDOR_ID, true) + ":" +
                                     hex4(*kind.product_id, true)) == std::string::npos) {
        missing.push_back("product ID of " + std::string(kind.name));
    }
    return missing;
}

const std::string SOURCE = DRAVIK_SOURCE_DIR;

TEST(Packaging, UdevRulesGiveAccessToEveryKind) {
    const auto rules = parse_rules(read_text(SOURCE + "/packaging/70-dravik-fwupdate.rules"));
    ASSERT_FALSE(rules.empty());
    for (const auto& kind : inventory::UNIT_KINDS) {
        EXPECT_EQ(missing_access(rules, kind), std::vector<std::string>{}) << kind.name;
    }
}

TEST(Packaging, ManPageListsEveryKind) {
    const std::string page = read_text(SOURCE + "/packaging/dravik-fwupdate.1");
    ASSERT_FALSE(page.empty());
    for (const auto& kind : inventory::UNIT_KINDS) {
        EXPECT_EQ(missing_from_man_page(page, kind), std::vector<std::string>{}) << kind.name;
    }
}

// The checks themselves, on small texts: each must find what is missing.
constexpr UnitKind DONGLE{inventory::k_EDeviceType_Wispen_USB,
                          "Wispen USB",
                          inventory::k_EDeviceClass_Solmere,
                          Route::dongle_hid,
                          0x1305,
                          "U"};

struct RulesCase {
    const char* name;
    std::string rules;
    std::vector<std::string> missing;
};

class RulesCheck : public testing::TestWithParam<RulesCase> {};

TEST_P(RulesCheck, FindsWhatIsMissing) {
    EXPECT_EQ(missing_access(parse_rules(GetParam().rules), DONGLE), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RulesCheck,
    testing::Values(
        RulesCase{
            "both_by_range",
            "# comment\n"
            R"(SUBSYSTEM=="hidraw", ATTRS{idVendor}=="4b7c", ATTRS{idProduct}=="130[2-5]", TAG+="uaccess")"
            "\n"
            R"(SUBSYSTEM=="usb", ATTR{idVendor}=="4b7c", ATTR{idProduct}=="130[2-5]", TAG+="uaccess")",
            {}},
        RulesCase{
            "range_stops_short",
            R"(SUBSYSTEM=="hidraw", ATTRS{idVendor}=="4b7c", ATTRS{idProduct}=="130[2-4]", TAG+="uaccess")"
            "\n"
            R"(SUBSYSTEM=="usb", ATTR{idVendor}=="4b7c", ATTR{idProduct}=="1305", TAG+="uaccess")",
            {"hidraw 1305"}},
        RulesCase{
            "only_commented_out",
            R"(# SUBSYSTEM=="hidraw", ATTRS{idVendor}=="4b7c", ATTRS{idProduct}=="1305", TAG+="uaccess")",
            {"hidraw 1305", "usb 1305"}},
        RulesCase{
            "other_vendor_or_no_tag",
            R"(SUBSYSTEM=="hidraw", ATTRS{idVendor}=="046d", ATTRS{idProduct}=="1305", TAG+="uaccess")"
            "\n"
            R"(SUBSYSTEM=="usb", ATTR{idVendor}=="4b7c", ATTR{idProduct}=="1305", GROUP="plugdev")",
            {"hidraw 1305", "usb 1305"}},
        RulesCase{
            "serial_port_rule_is_not_a_hid_rule",
            R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="4b7c", ATTRS{idProduct}=="1305", TAG+="uaccess")",
            {"hidraw 1305", "usb 1305"}}),
    [](const testing::TestParamInfo<RulesCase>& info) { return std::string(info.param.name); });

TEST(ManPageCheck, FindsAMissingTypeLineAndProductId) {
    EXPECT_EQ(missing_from_man_page(".nf\n6  Wispen USB    a dongle\n(4B7C:1305)", DONGLE),
              std::vector<std::string>{});
    EXPECT_EQ(missing_from_man_page(".nf\n5  Wispen USB    a dongle\n(4B7C:1304)", DONGLE),
              (std::vector<std::string>{"type line of Wispen USB", "product ID of Wispen USB"}));
}

}  // namespace
