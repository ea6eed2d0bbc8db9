#include "records/record.hpp"

#include <algorithm>

namespace records {

// One line a record: `column=text` pairs separated by tabs, in the record's order. A backslash, a
// tab, a line feed and a carriage return in a text are written \\, \t, \n and \r, so that every
// record is one line and reads back byte for byte. The line ends in a tab and `$`, which no pair
// can be: a line cut short by an ended process lacks it.
std::string to_line(const Record& record) {
    std::string line;
    for (const auto& [column, text] : record.fields) {
        if (!line.empty()) {
            line += '\t';
        }
        line += column;
        line += '=';
        for (const char c : text) {
            switch (c) {
                case '\\':
                    line += "\\\\";
                    break;
                case '\t':
                    line += "\\t";
                    break;
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                default:
                    line += c;
            }
        }
    }
    line += "\t$";
    return line;
}

std::optional<Record> from_line(std::string_view line) {
    if (line.size() < 2 || line.substr(line.size() - 2) != "\t$") {
        return std::nullopt;
    }
    line.remove_suffix(2);
    Record record;
    while (!line.empty()) {
        const std::size_t end = std::min(line.find('\t'), line.size());
        const std::string_view pair = line.substr(0, end);
        line.remove_prefix(std::min(end + 1, line.size()));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        std::string text;
        text.reserve(pair.size() - equals);
        for (std::size_t i = equals + 1; i < pair.size(); ++i) {
            if (pair[i] != '\\') {
                text += pair[i];
                continue;
            }
            if (++i == pair.size()) {
                return std::nullopt;  // cut short after its backslash
            }
            switch (pair[i]) {
                case '\\':
                    text += '\\';
                    break;
                case 't':
                    text += '\t';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                default:
                    return std::nullopt;
            }
        }
        record.fields.emplace_back(std::string(pair.substr(0, equals)), std::move(text));
    }
    if (record.id().empty()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace records
