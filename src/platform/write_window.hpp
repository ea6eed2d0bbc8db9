#pragma once
// From the erase of a unit until its reset is answered, nothing but the link may stop the write:
// a run that ends in between leaves the unit erased, waiting in its bootloader for someone to run
// an update again. While a WriteWindow is open, a signal that would end the run (SIGINT, SIGTERM,
// SIGHUP; on Windows Ctrl-C, Ctrl-Break and the console closing) is held, and a line that
// standard output cannot take because its reader has gone is dropped. Outside it, both act as
// they always do; after a window that dropped a line, the first line that cannot be written ends
// the run.
//
// Windows nest, across threads too: the signals are held from the first window's opening to the
// last one's closing, and only the last to close acts on what was held.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class WriteWindow {
public:
    WriteWindow();
    // Closes the window without a word: the run is ending on the link's own failure.
    ~WriteWindow();
    WriteWindow(const WriteWindow&) = delete;
    WriteWindow& operator=(const WriteWindow&) = delete;

    // The write is done. When no other window is open, an interruption held meanwhile ends the run
    // now, with its one "ERROR: " line, before anything more is sent to any unit.
    void close();

    struct Host;  // what the host keeps while the window is open, in its own file
    struct HostDeleter {
        void operator()(Host* host) const;
    };
    using HostPtr = std::unique_ptr<Host, HostDeleter>;

private:
    // Ends what the host held; the interruption that came meanwhile, by its name.
    std::optional<std::string> end();
    bool open_ = true;
};

// The interruption held so far by the windows open now, by its name, leaving it held: a program
// that writes many units at once stops looking for more, and lets the writes end.
std::optional<std::string> interruption_held();

// The output layer's part: standard output could not take a line because its reader has gone (a
// closed pipe, a hung-up terminal). Dropped inside a window; after a window that dropped one, the
// run ends with its failure status; otherwise left as the host has it.
void line_not_taken();

// A run begins with no line dropped: runs that share a process, one after another, do not
// inherit the last one's.
void forget_dropped_lines();

}  // namespace platform
