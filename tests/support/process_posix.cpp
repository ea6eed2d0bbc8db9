// Running the real program in a process of its own: POSIX.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support.hpp"

namespace testsupport {
namespace {

// The words of DRAVIK_TEST_EMULATOR; none when it is unset or empty.
std::vector<std::string> emulator_words() {
    const char* value = std::getenv("DRAVIK_TEST_EMULATOR");
    std::vector<std::string> words;
    std::istringstream in(value != nullptr ? value : "");
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir,
                          Errors errors) {
    // The child's command line is made before the fork, so that the child does no more than it
    // must.
    std::vector<std::string> words = emulator_words();
    const bool emulated = !words.empty();
    if (emulated) {
        // qemu-user's -0 sets the emulated program's argv[0].
        words.insert(words.end(), {"-0", argv0, program});
    } else {
        words.push_back(argv0);
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (errors == Errors::joined) {
            ::dup2(pipe_fds[1], STDERR_FILENO);
        }
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        if (emulated) {
            ::execvp(argv[0], argv.data());
        } else {
            ::execv(program.c_str(), argv.data());
        }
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
