// Running the real program in a process of its own: POSIX.
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support.hpp"

namespace testsupport {

ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        std::vector<char*> argv;
        std::string zero = argv0;
        argv.push_back(zero.data());
        std::vector<std::string> copies = args;
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ProcessResult result{{}, -1};
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

}  // namespace testsupport
