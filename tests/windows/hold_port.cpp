// hold-port.exe COMn: opens a serial port for itself alone, as a terminal program or another
// updater does, says "held" on standard output, and keeps the port until its standard input
// ends. The whole-program tests hold a bootloader's port with it to see what the program makes
// of a port that another program has.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hold-port COMn\n");
        return 2;
    }
    const std::wstring device = std::wstring(L"\\\\.\\") + argv[1];
    HANDLE port = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold-port: cannot open the port: error %lu\n",
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char buffer[256];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) != 0 &&
           got > 0) {
    }
    ::CloseHandle(port);
    return 0;
}
