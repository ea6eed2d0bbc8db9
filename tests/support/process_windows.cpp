// Running the real program in a process of its own: Windows.
#include <windows.h>

#include <stdexcept>

#include "platform/utf8.hpp"
#include "platform/win32.hpp"
#include "support.hpp"

namespace testsupport {
namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::string& arg) {
    // Each argument is quoted, so blanks survive and an empty one still counts as an argument.
    // Backslashes are held back until the next character shows whether they need doubling.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : platform::utf8_to_wide(arg)) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are plain text unless a quote follows; then they are doubled and one more
        // escapes the quote. So a\b stays a\b, a"b becomes a\"b, and one backslash before a quote
        // becomes three.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled to keep them from escaping
    // it.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The build system names files by their Linux path when it cross-builds; under wine that path is
// on drive Z:.
std::wstring host_path(const std::string& path) {
    std::wstring wide = platform::utf8_to_wide(path);
    // "/build/app.exe" becomes "Z:\build\app.exe"; a path that does not begin with a slash is
    // returned as it is.
    if (!wide.empty() && wide.front() == L'/') {
        for (auto& c : wide) {
            c = c == L'/' ? L'\\' : c;
        }
        wide.insert(0, L"Z:");
    }
    return wide;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir,
                          Errors errors) {
    // Makes both pipe ends inheritable; the call after the handles are wrapped takes that back for
    // the reading end, which the child has no use for.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (::CreatePipe(&read_raw, &write_raw, &inherit, 0) == 0) {
        throw std::runtime_error("CreatePipe");
    }
    platform::win32::UniqueHandle read_end(read_raw);
    platform::win32::UniqueHandle write_end(write_raw);
    (void)::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = quoted(argv0);
    for (const auto& arg : args) {
        command_line += L" " + quoted(arg);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // With STARTF_USESTDHANDLES all three handles are taken from this structure, so the input must
    // be passed on explicitly.
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end.get();
    startup.hStdError =
        errors == Errors::joined ? write_end.get() : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // The program's path and its argv[0] go in separately, so they may differ. CreateProcessW may
    // write into the command line, hence the mutable buffer.
    if (::CreateProcessW(host_path(program).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                         nullptr, dir.wstring().c_str(), &startup, &process) == 0) {
        throw std::runtime_error("CreateProcessW: " +
                                 platform::win32::error_text(::GetLastError()));
    }
    const platform::win32::UniqueHandle child(process.hProcess);
    const platform::win32::UniqueHandle thread(process.hThread);
    write_end.reset();  // the child holds the only writing end now

    ProcessResult result{{}, -1};
    char buffer[4096];
    DWORD got = 0;
    // Once the child's writing end is closed ReadFile fails, which ends the loop. Reading before
    // the wait keeps a child with much output from blocking on a full pipe.
    while (::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        result.output.append(buffer, got);
    }
    ::WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(child.get(), &code) != 0) {
        // Only the low byte is kept, as on POSIX: -1 arrives as 0xFFFFFFFF and becomes 255. If the
        // code cannot be read, the status stays -1.
        result.status = static_cast<int>(code & 0xFFU);
    }
    return result;
}

}  // namespace testsupport
