/*
 * Parses SHA-256 lines into a map from file name to digest. read_manifest cuts the text into
 * lines, read_line splits each into its two parts, and digest_of and unescaped decode them. The
 * first bad line or repeated name ends the parse with a failure, never a partial map.
 */
#include "firmware_set/manifest.hpp"

#include <optional>

#include "platform/bytes.hpp"

namespace firmware_set {
namespace {

constexpr std::size_t HEX_LEN = SHA256_LEN * 2;

// Indexes `hex` without a length check: the caller must pass at least HEX_LEN characters, as
// read_line does.
std::optional<Sha256Digest> digest_of(std::string_view hex) {
    Sha256Digest digest{};
    for (std::size_t i = 0; i < SHA256_LEN; ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "a7" the digits are 10 and 7, and 10 << 4 | 7 gives 167.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

std::optional<std::string> unescaped(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        // A backslash at the very end escapes nothing, so the name is rejected.
        if (++i == name.size()) {
            return std::nullopt;
        }
        switch (name[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// One entry, or no value for a line that is not one.
std::optional<std::pair<std::string, Sha256Digest>> read_line(std::string_view line) {
    // A leading backslash says the name is escaped; without it, backslashes in the name are kept
    // literally.
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) {
        line.remove_prefix(1);
    }
    // The shortest entry is the digest, a space, a second space or '*', and one character of name.
    if (line.size() < HEX_LEN + 3 || line[HEX_LEN] != ' ' ||
        (line[HEX_LEN + 1] != ' ' && line[HEX_LEN + 1] != '*')) {
        return std::nullopt;
    }
    const auto digest = digest_of(line.substr(0, HEX_LEN));
    if (!digest) {
        return std::nullopt;
    }
    const std::string_view written = line.substr(HEX_LEN + 2);
    auto name = escaped ? unescaped(written) : std::optional<std::string>(written);
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*name), *digest);
}

}  // namespace

std::variant<Manifest, ManifestFailure> read_manifest(std::string_view text) {
    Manifest manifest;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline needs its own case: npos + 1 wraps to 0, which would
        // remove nothing and loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto entry = read_line(line);
        if (!entry) {
            return ManifestFailure{"line " + std::to_string(number) + " is not a SHA-256 line"};
        }
        if (!manifest.emplace(entry->first, entry->second).second) {
            return ManifestFailure{entry->first + " is listed twice"};
        }
    }
    return manifest;
}

}  // namespace firmware_set
