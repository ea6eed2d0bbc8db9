#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size) == 0) {
        return {};
    }
    return wide_to_utf8(std::wstring_view(name, size));
}

void write_to_standard_error(std::string_view text) {
    HANDLE const err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20U));
        if (::WriteFile(err, text.data(), size, &written, nullptr) == 0 || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

std::vector<std::string> command_line(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
    if (wide) {
        args.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            args.push_back(wide_to_utf8(wide.get()[i]));
        }
    } else {
        args.assign(argv, argv + argc);  // the narrow form is better than nothing
    }
    // The first argument is the program as it was typed: in cmd or PowerShell that is often
    // without ".exe". The program's own name (its usage line and its configuration file) is that
    // of the file the system loaded.
    if (const std::wstring own = win32::own_path(); !own.empty()) {
        if (args.empty()) {
            args.emplace_back();
        }
        args.front() = wide_to_utf8(own);
    }
    return args;
}

HostSystem host_system() {
    // GetVersionExW reports an older Windows to a program whose manifest does not name the newer
    // one; ntdll's RtlGetVersion, in every process, reports the running system as it is.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE const ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return {"Windows", ""};
    }
    // Through void*, as the library loader does: the caller knows the function's own type.
    auto* const address =
        reinterpret_cast<void*>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
            ::GetProcAddress(ntdll, "RtlGetVersion"));
    if (address == nullptr) {
        return {"Windows", ""};
    }
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (reinterpret_cast<GetVersion>(address)(&info) != 0) {
        return {"Windows", ""};
    }
    return {"Windows", std::to_string(info.dwMajorVersion) + "." +
                           std::to_string(info.dwMinorVersion) + "." +
                           std::to_string(info.dwBuildNumber)};
}

int host_exit_status(int status) {
    return status == FAILURE_STATUS ? -1 : status;
}

std::string utc_time_text() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth,
                        now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

std::string utc_time_ms_text() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char text[40];
    (void)std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear,
                        now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                        now.wMilliseconds);
    return text;
}

}  // namespace platform
