#pragma once
// A scenario's desk served to Windows programs under wine: the units, a scratch folder with the
// scenario's files where the programs run, and the remote desk that the simulated HID library
// beside each program reaches. The prefix is wine's own ($WINEPREFIX).
#include <filesystem>
#include <string>
#include <vector>

#include "desk.hpp"
#include "remote_desk.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"
#include "wine_run.hpp"

namespace sim {

class WineDesk {
public:
    // Puts the scenario's units on the desk and starts serving it.
    explicit WineDesk(const Scenario& scenario);
    ~WineDesk();
    WineDesk(const WineDesk&) = delete;
    WineDesk& operator=(const WineDesk&) = delete;

    // Runs `program` (a Linux path to the .exe) with `args` in the scratch folder, standard
    // output captured or written to `output_fd`. Once it has ended, units that were programmed
    // and reset start again, ready for the next command line.
    WineResult run(const std::string& program, const std::vector<std::string>& args,
                   int output_fd = -1);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
    RemoteDesk& remote() { return remote_; }

    Desk desk;
    // The bootloader ports that hold back their answers until released (the scenario's holds).
    std::vector<std::string> held;

private:
    // Where the program's virtual clock leaves the seconds it slept.
    [[nodiscard]] std::filesystem::path slept_file() const;

    Scenario scenario_;
    ScratchFolder folder_;
    RemoteDesk remote_;
};

}  // namespace sim
