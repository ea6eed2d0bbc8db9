#pragma once
// A desk served to a program of another host: the Windows program, run under wine on this
// machine, reaches the same simulated units as the Linux program does. Its HID calls come over a
// loopback TCP connection from a simulated HID library that it loads instead of hidapi; its
// serial ports are the desk's pseudo-terminals, each one a COM port of the wine prefix.
//
// Every serial port of the desk gets a COM number (COM3 up, kept for the life of the desk) and a
// link dosdevices/comN to the pseudo-terminal behind it. Every reply carries the ports as they
// are after the call, so that a unit sent into its bootloader by a HID command has its port
// registered in the prefix before the program goes on.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desk.hpp"
#include "platform/unique_fd.hpp"
#include "remote_wire.hpp"

namespace sim {

class RemoteDesk {
public:
    // Serves `desk` on an ephemeral port of 127.0.0.1 and keeps the COM links in `dosdevices`
    // (a wine prefix's folder of that name). The desk must outlive the server; while a client is
    // served, only the server touches the desk's HID side. Clients are served at once, each on
    // its own thread, their calls one at a time.
    RemoteDesk(Desk& desk, std::filesystem::path dosdevices);
    // Stops serving and removes the links it made.
    ~RemoteDesk();
    RemoteDesk(const RemoteDesk&) = delete;
    RemoteDesk& operator=(const RemoteDesk&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Waits until every client has gone and its last call is done, so that the desk may be
    // looked at and changed. Call once the programs have ended.
    void wait_idle();

    // The ports as they are presented now, with their links brought up to date.
    std::vector<wire::PortEntry> ports();

    // How many connections were served whole, and how many were dropped for a bad message.
    [[nodiscard]] int clients_served();
    [[nodiscard]] int clients_dropped();

private:
    void serve();
    void serve_client(platform::UniqueFd client);
    // Answers one request; false when the request is not one of ours.
    bool answer(wire::Reader& request, wire::Writer& reply);
    std::vector<wire::PortEntry> ports_locked();
    std::string com_of(const ListedPort& port);

    Desk& desk_;
    std::filesystem::path dosdevices_;
    platform::UniqueFd listener_;
    platform::UniqueFd wake_fd_;
    std::uint16_t port_ = 0;

    std::mutex mutex_;  // held while a request is answered, and by the owner's calls
    std::condition_variable idle_changed_;
    int clients_now_ = 0;
    bool stopping_ = false;
    int served_ = 0;
    int dropped_ = 0;

    // The program's handles, by the number the client knows them by; never reused.
    std::map<std::uint32_t, hid_device*> handles_;
    std::uint32_t next_handle_ = 1;

    struct Presented {
        std::string com;
        wire::PortEntry entry;
    };
    std::map<std::string, Presented> presented_;  // device -> its COM port, once seen
    std::set<std::string> instance_ids_;
    std::map<std::string, std::string> links_;  // COM link made -> where it leads
    int next_com_ = 3;

    std::thread server_;
};

}  // namespace sim
