#pragma once
// Whole-program runs of one scenario twice over: the Linux program's entry function against a
// desk in this process, and a Windows program under wine against an identical fresh desk served
// by a remote desk. What each printed, how it ended, and what the units received are put in
// plain comparable form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"
#include "wine_desk.hpp"

namespace winesupport {

namespace fs = std::filesystem;

inline const fs::path DESK_DIR = DRAVIK_WINE_DESK_DIR;
inline const fs::path EXAMPLES = fs::path(DRAVIK_SOURCE_DIR) / "examples/bench";

enum class Program { desk, real };

inline std::string program_path(Program program) {
    return (DESK_DIR /
            (program == Program::desk ? "dravik-fwupdate-desk.exe" : "dravik-fwupdate.exe"))
        .string();
}

// A scenario from examples/bench by file name, or the JSON text itself.
inline sim::Scenario load_scenario(const std::string& name_or_text) {
    if (!name_or_text.empty() && name_or_text.front() == '{') {
        return sim::parse_scenario(name_or_text);
    }
    const auto text = platform::read_whole_file((EXAMPLES / name_or_text).string());
    if (!text) {
        throw std::runtime_error("cannot read scenario " + name_or_text);
    }
    return sim::parse_scenario(*text);
}

inline std::string hex(const Bytes& bytes) {
    std::string out;
    char two[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(byte));
        out += two;
    }
    return out;
}

inline std::string digest(const Bytes& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%zu bytes, %016llx", bytes.size(),
                  static_cast<unsigned long long>(hash));
    return text;
}

// The HID calls the units received, one line each. The remote desk frees each listing as soon
// as it has sent it and the client frees its own copy, so the frees are left out.
inline std::vector<std::string> hid_calls(const sim::HidSimulator& hid) {
    static const char* const names[] = {"Init", "Exit", "Enumerate", "FreeEnumeration",
                                        "Open", "Send", "Get",       "Close"};
    std::vector<std::string> lines;
    for (const sim::HidCall& call : hid.calls()) {
        if (call.kind == sim::HidCallKind::FreeEnumeration) {
            continue;
        }
        std::string line = names[static_cast<int>(call.kind)];
        if (call.kind == sim::HidCallKind::Enumerate) {
            char pid[16];
            std::snprintf(pid, sizeof pid, " %04x", static_cast<unsigned>(call.product_id));
            line += pid;
        }
        // Appended piece by piece: GCC 12 at -O3 takes a text put before a string for an
        // overlapping copy (-Wrestrict).
        if (!call.path.empty()) {
            line += ' ';
            line += call.path;
        }
        if (!call.data.empty()) {
            line += ' ';
            line += hex(call.data);
        }
        lines.push_back(line + " -> " + std::to_string(call.result));
    }
    return lines;
}

// What each bootloader port received, by its name.
inline std::vector<std::string> port_records(const sim::BootSimulator& boot) {
    std::vector<std::string> lines;
    for (const std::string& device : boot.devices()) {
        const sim::PortRecord record = boot.record(device);
        std::string line = fs::path(device).filename().string() + ":";
        for (const Bytes& request : record.requests) {
            line += " [" + (request.size() > 64 ? digest(request) : hex(request)) + "]";
        }
        line += " image " + digest(record.image);
        line += record.fw_end_header ? " end " + hex(*record.fw_end_header) : "";
        line += record.reset ? " reset" : "";
        line += record.hung_up ? " gone" : "";
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> unit_commands(const sim::HidSimulator& hid) {
    std::vector<std::string> lines;
    for (const sim::UnitCommand& command : hid.commands()) {
        lines.push_back(
            "unit " + std::to_string(command.unit) + (command.to_linked_dravik ? " linked" : "") +
            (command.kind == sim::RebootKind::ToBootloader ? " to bootloader" : " restart"));
    }
    return lines;
}

struct Outcome {
    int status = 0;
    std::string output;
    std::vector<std::string> hid;
    std::vector<std::string> ports;
    std::vector<std::string> commands;
    int contract_violations = 0;
    std::size_t open_handles = 0;
    double slept = 0;  // on the virtual clock, over every run
};

inline void describe(const sim::Desk& desk, Outcome& outcome) {
    outcome.hid = hid_calls(desk.hid);
    outcome.ports = port_records(desk.boot);
    outcome.commands = unit_commands(desk.hid);
    outcome.contract_violations = desk.hid.contract_violations();
    outcome.open_handles = desk.hid.open_handles();
}

using DeskSetup = std::function<void(sim::Desk&)>;

// The Linux program on a desk of this process, as the bench runs it, named as the Windows
// program is so that its configuration file and usage line are the same.
inline Outcome run_linux(const sim::Scenario& scenario,
                         const std::vector<std::vector<std::string>>& runs,
                         const DeskSetup& setup) {
    const sim::ScratchFolder folder(sim::ScratchFolder::Enter::yes, scenario.files);
    sim::Desk desk;
    sim::populate(desk, scenario);
    if (setup) {
        setup(desk);
    }
    const sim::ScenarioSettings settings(scenario, desk);
    Outcome outcome;
    for (const auto& args : runs) {
        std::vector<std::string> argv{"dravik-fwupdate.exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        const platform::CapturedOutput out;
        outcome.status = frontend::run_main(argv, [] { return sim::HidSimulator::library(); });
        outcome.output += out.text();
        outcome.slept = settings.slept();
        desk.restart_reset_units();
        if (outcome.status != 0) {
            break;
        }
    }
    describe(desk, outcome);
    return outcome;
}

// The Windows program under wine on a fresh desk of the same scenario.
inline Outcome run_windows(const sim::Scenario& scenario,
                           const std::vector<std::vector<std::string>>& runs,
                           const DeskSetup& setup, Program program) {
    sim::WineDesk wine(scenario);
    if (setup) {
        setup(wine.desk);
    }
    Outcome outcome;
    for (const auto& args : runs) {
        const sim::WineResult result = wine.run(program_path(program), args);
        EXPECT_FALSE(result.killed) << "the program hung";
        outcome.status = result.status;
        outcome.output += result.output;
        outcome.slept += result.slept.value_or(0);
        if (outcome.status != 0) {
            break;
        }
    }
    describe(wine.desk, outcome);
    EXPECT_EQ(wine.remote().clients_dropped(), 0);
    return outcome;
}

// `text` with every "\n" as "\r\n": what the Windows program prints for the Linux one's lines.
inline std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// `text` with its last line put in place of `line` (line ends are CR LF).
inline std::string with_last_line(const std::string& text, const std::string& line) {
    const std::size_t end =
        text.size() >= 2 ? text.rfind("\r\n", text.size() - 3) : std::string::npos;
    return (end == std::string::npos ? std::string() : text.substr(0, end + 2)) + line + "\r\n";
}

}  // namespace winesupport
