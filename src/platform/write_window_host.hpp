#pragma once
// What each host does for a write window: holding and giving back the signals that would end a
// run. Included by the write-window implementation files only; the per-host file
// (write_window_posix.cpp, write_window_windows.cpp) gives WriteWindow::Host its members and
// these three.
#include <optional>
#include <string>

#include "platform/write_window.hpp"

namespace platform {

// Starts holding the signals; called when the first window opens.
WriteWindow::HostPtr open_host_window();
// Stops holding them; the interruption that came meanwhile, by its name. `keep_pipe_ignored`: a
// line was dropped, and a closed pipe must go on failing writes rather than end the process.
std::optional<std::string> close_host_window(WriteWindow::Host& host, bool keep_pipe_ignored);
// The interruption held so far, left held.
std::optional<std::string> peek_host_window();

}  // namespace platform
