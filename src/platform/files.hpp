#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole content of the file `path`, or no value when it cannot be opened or read (a directory
// included). Throws std::bad_alloc when the content does not fit in memory.
std::optional<std::string> read_whole_file(const std::string& path);

// Whether anything stands at `path` (a file, a folder, a link, even one that leads nowhere):
// tells a file that is missing from one that is there but cannot be read.
bool path_exists(const std::string& path);

struct CloseFile {
    void operator()(std::FILE* file) const {
        (void)std::fclose(file);  // NOLINT(cppcoreguidelines-owning-memory): the owner's deleter
    }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// `path` (UTF-8) created, or emptied if it exists, for writing bytes; null when it cannot be, with
// errno set.
FilePtr create_file(const std::string& path);

// What became of a write to a file: done, or the system's reason why not.
struct WriteResult {
    std::string failure{};  // empty when done
    explicit operator bool() const { return failure.empty(); }
};

// Appends `line` and its line end to the file of one record a line, in one write, and has it on
// the disk before returning: a power cut loses at most the line being written. A new or empty file
// gets `first_line` before it; a file whose last line was cut short gets a line end first, so that
// the new line stands whole on its own. Fails when the file cannot be opened or written.
WriteResult append_record_line(const std::string& path, std::string_view first_line,
                               std::string_view line);

// Opens the file of one record a line for appending, as append_record_line does, and has a new or
// empty file's `first_line` on the disk: the check, before anything depends on it, that records
// can be added. Leaves a file that holds lines as it is.
WriteResult start_record_file(const std::string& path, std::string_view first_line);

// The first line of `path` without its line end, at most `most` bytes of it; no value when the
// file cannot be read or is empty.
std::optional<std::string> read_first_line(const std::string& path, std::size_t most);

}  // namespace platform
