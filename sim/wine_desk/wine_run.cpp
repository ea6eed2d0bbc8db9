#include "wine_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.hpp"
#include "system_failure.hpp"

extern char** environ;  // NOLINT: the process's environment, as POSIX gives it

namespace sim {
namespace {

using platform::UniqueFd;

std::vector<std::string> environment_with(const std::map<std::string, std::string>& added) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (added.count(text.substr(0, text.find('='))) == 0) {
            out.push_back(text);
        }
    }
    for (const auto& [name, value] : added) {
        out.push_back(name);
        out.back().append("=").append(value);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

int status_of(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 255;
}

}  // namespace

std::string wine_loader() {
    if (const char* chosen = std::getenv("DRAVIK_WINE"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    // The `wine` wrapper looks for a 32-bit loader first and says so on every run.
    if (::access("/usr/lib/wine/wine64", X_OK) == 0) {
        return "/usr/lib/wine/wine64";
    }
    return "wine";
}

std::filesystem::path wine_prefix() {
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
        return prefix;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/root") / ".wine";
}

WineResult run_under_wine(const WineCommand& command, int output_fd) {
    // A wineserver that the run starts for itself would inherit the pipe and hold it open long
    // after the program: the end of the program is taken from the process, not from the pipe.
    int pipe_fds[2] = {-1, -1};
    if (output_fd < 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        system_failure("wine", "pipe");
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    std::vector<std::string> argv{wine_loader(), command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::vector<std::string> envp = environment_with(command.environment);
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> envp_pointers = pointers(envp);
    const std::string folder = command.folder.string();
    const int target_fd = output_fd >= 0 ? output_fd : write_end.get();

    const pid_t child = ::fork();
    if (child < 0) {
        system_failure("wine", "fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::dup2(target_fd, STDOUT_FILENO) < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::execvpe(argv_pointers[0], argv_pointers.data(), envp_pointers.data());
        ::_exit(127);
    }
    write_end.reset();

    UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const auto give_up_at = std::chrono::steady_clock::now() + command.limit;
    bool killed = false;
    const auto wait_ms = [&give_up_at] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            give_up_at - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000000));
    };
    std::string output;
    bool exited = false;
    while (read_end.valid() && !exited) {
        pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {child_fd.get(), POLLIN, 0}};
        // Without a process descriptor the pipe's end is the only sign, which is enough for a
        // wine whose server is already running.
        const int ready = ::poll(fds, child_fd.valid() ? 2 : 1, wait_ms());
        if (ready == 0) {
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            char buffer[65536];
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                read_end.reset();
            }
        }
        exited = child_fd.valid() && fds[1].revents != 0;
    }
    if (read_end.valid()) {
        // The program has ended: what it wrote is all in the pipe by now.
        (void)::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // With the output passed on, only the process is there to watch.
    if (output_fd >= 0 && child_fd.valid()) {
        pollfd fds{child_fd.get(), POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&fds, 1, wait_ms());
            if (ready == 0) {
                ::kill(child, SIGKILL);
                killed = true;
            }
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
    }
    int raw = 0;
    rusage usage{};
    while (::wait4(child, &raw, 0, &usage) < 0) {
        if (errno != EINTR) {
            system_failure("wine", "wait4");
        }
    }
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {status_of(raw), killed, std::move(output), std::nullopt,
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

}  // namespace sim
