#pragma once
// The plain values in which the hosts differ. What they do differently lives in the per-host
// implementation files: `*_windows.cpp` on Windows; on Linux `*_posix.cpp` (what any POSIX host
// does alike) and `*_linux.cpp` (what is Linux's own). The build chooses them from its list of
// hosts (CMakeLists.txt); a new host is a branch here and a set of files of its own.
#include <string_view>

namespace platform {

#ifdef _WIN32
// Console programs end their lines so on Windows, and the programs that read them expect it.
inline constexpr std::string_view LINE_END = "\r\n";
inline constexpr std::string_view PATH_SEPARATORS = "\\/";
// Looked up beside the program and in the system folders only.
inline constexpr const char* HID_LIBRARY_NAMES[] = {"hidapi.dll"};
// The one of them that lists interfaces without their usage pages: none here.
inline constexpr std::string_view HID_LIBRARY_WITHOUT_USAGE_PAGES = "";
// What to install in its place.
inline constexpr std::string_view HID_LIBRARY_WITH_USAGE_PAGES = "";
inline constexpr std::string_view HOST_NAME = "windows";
// The PostgreSQL client library the station's records go through: none in the Windows build yet.
inline constexpr std::string_view RECORDS_LIBRARY_NAME = "";
inline constexpr std::string_view RECORDS_LIBRARY_PACKAGE = "";
// The updater's own file name, as the host starts it.
inline constexpr std::string_view PROGRAM_FILE_NAME = "dravik-fwupdate.exe";
#elif defined(__linux__)
inline constexpr std::string_view LINE_END = "\n";
inline constexpr std::string_view PATH_SEPARATORS = "/";
// By soname through the loader's normal search: the hidraw build first, the libusb build second.
inline constexpr const char* HID_LIBRARY_NAMES[] = {"libhidapi-hidraw.so.0",
                                                    "libhidapi-libusb.so.0"};
// The libusb build as Debian ships it does not read report descriptors.
inline constexpr std::string_view HID_LIBRARY_WITHOUT_USAGE_PAGES = "libhidapi-libusb.so.0";
// The package of the hidraw build, which does.
inline constexpr std::string_view HID_LIBRARY_WITH_USAGE_PAGES = "libhidapi-hidraw0";
inline constexpr std::string_view HOST_NAME = "linux";
// By soname, loaded only when the station's records go to a database; and its package.
inline constexpr std::string_view RECORDS_LIBRARY_NAME = "libpq.so.5";
inline constexpr std::string_view RECORDS_LIBRARY_PACKAGE = "libpq5";
inline constexpr std::string_view PROGRAM_FILE_NAME = "dravik-fwupdate";
#else
#error "dravik-fwupdate knows two hosts, Linux and Windows: a new one needs its values here"
#endif

}  // namespace platform
