// Running the real program in a process of its own: POSIX.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support.hpp"

namespace testsupport {
namespace {

// The words of DRAVIK_TEST_EMULATOR; none when it is unset or empty.
std::vector<std::string> emulator_words() {
    const char* value = std::getenv("DRAVIK_TEST_EMULATOR");
    std::vector<std::string> words;
    // An unset variable reads as empty text. Extraction skips runs of blanks, so no empty word can
    // arise.
    std::istringstream in(value != nullptr ? value : "");
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

namespace {

// The child's command line: made before the fork, so that the child does no more than it must.
struct CommandLine {
    // Owns the text that the argument pointers in spawn point into. It must stay declared before
    // the flag, which is initialised from it.
    std::vector<std::string> words;
    bool emulated;

    // With the emulator "qemu-arm", program "/b/app", argv0 "app" and one argument "run", the
    // words are qemu-arm -0 app /b/app run; without an emulator they are app run.
    CommandLine(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args)
        : words(emulator_words()), emulated(!words.empty()) {
        if (emulated) {
            // qemu-user's -0 sets the emulated program's argv[0].
            words.insert(words.end(), {"-0", argv0, program});
        } else {
            words.push_back(argv0);
        }
        words.insert(words.end(), args.begin(), args.end());
    }
};

// Starts the program with its standard output on `out` and its standard error on `err`.
pid_t spawn(const std::string& program, CommandLine& line, const std::filesystem::path& dir,
            int out, int err, const std::vector<int>& close_in_child) {
    // exec wants pointers to writable characters, ended by a null pointer. They point into the
    // words, which must not change until the fork.
    std::vector<char*> argv;
    argv.reserve(line.words.size() + 1);
    for (auto& word : line.words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The child keeps only the copies made by dup2. A spare writing end left open in it would
        // hide from the parent that it had closed its output.
        for (const int fd : close_in_child) {
            ::close(fd);
        }
        // The folder changes before exec, so a relative program path is resolved from there. _exit
        // is used because exit would flush output buffers copied from the parent a second time.
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        // The emulator is a bare command name looked up on PATH; the program is started by exactly
        // the path given, whatever its argv[0] says.
        if (line.emulated) {
            ::execvp(argv[0], argv.data());
        } else {
            ::execv(program.c_str(), argv.data());
        }
        ::_exit(127);
    }
    return child;
}

// Returns when the last writing end of the pipe is closed; a read error ends it the same way, with
// the text so far.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

int wait_for(pid_t child) {
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // An exit code comes back as 0 to 255, so exit(-1) gives 255; -1 here means that the child did
    // not exit by itself, as when a signal killed it.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

platform::UniqueFd pipe_into(platform::UniqueFd& write_end) {
    int ends[2];
    if (::pipe(ends) != 0) {
        throw std::runtime_error("pipe");
    }
    write_end.reset(ends[1]);
    return platform::UniqueFd(ends[0]);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir,
                          Errors errors) {
    CommandLine line(program, argv0, args);
    platform::UniqueFd write_end;
    const platform::UniqueFd read_end = pipe_into(write_end);
    // When the streams stay apart the child gets its inherited standard error, and dup2 of a
    // descriptor onto itself changes nothing.
    const int err = errors == Errors::joined ? write_end.get() : STDERR_FILENO;
    const pid_t child =
        spawn(program, line, dir, write_end.get(), err, {read_end.get(), write_end.get()});
    // The parent's own writing end must go before the read, or the pipe would never reach its end.
    write_end.reset();
    // Read first, wait second: a child with more output than the pipe holds would block in its
    // write, and a wait begun before reading would never return.
    ProcessResult result{read_to_end(read_end.get()), -1};
    result.status = wait_for(child);
    return result;
}

StartedProcess::StartedProcess(const std::string& program, const std::string& argv0,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& dir) {
    CommandLine line(program, argv0, args);
    platform::UniqueFd out_write;
    platform::UniqueFd err_write;
    out_ = pipe_into(out_write);
    err_ = pipe_into(err_write);
    // The child closes the reading ends of both pipes and the spare writing ends. The parent's
    // writing ends are local to this constructor, so only the reading ends outlive it.
    pid_ = spawn(program, line, dir, out_write.get(), err_write.get(),
                 {out_.get(), err_.get(), out_write.get(), err_write.get()});
}

StartedProcess::~StartedProcess() {
    // After finish() the id is -1 and there is nothing left to wait for. Otherwise the reading
    // ends are closed first, so that a child blocked on a full pipe gets a write error and cannot
    // hold up the wait.
    if (pid_ > 0) {
        out_.reset();
        err_.reset();
        (void)wait_for(pid_);
    }
}

namespace {

// The next line from `fd`, kept text first; at its end, what is left.
std::string next_line(int fd, std::string& kept) {
    for (;;) {
        // One read may bring several lines or part of one. After reading "a\nb" the call returns
        // "a" and keeps "b" for the next, so the kept text is searched before reading again.
        const auto end = kept.find('\n');
        if (end != std::string::npos) {
            std::string line = kept.substr(0, end);
            kept.erase(0, end + 1);
            return line;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // The unfinished last line is handed out once; later calls return an empty string,
            // which looks the same as an empty line.
            return std::exchange(kept, std::string());
        }
        kept.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string StartedProcess::error_line() {
    return next_line(err_.get(), error_text_);
}

std::string StartedProcess::output_line() {
    return next_line(out_.get(), output_text_);
}

void StartedProcess::kill(int signal) const {
    ::kill(pid_, signal);
}

bool StartedProcess::output_pending() const {
    pollfd waiting{out_.get(), POLLIN, 0};
    // Bytes that output_line has read ahead are no longer in the pipe, so the kept text counts
    // too. The timeout of 0 makes poll answer at once.
    return !output_text_.empty() || ::poll(&waiting, 1, 0) > 0;
}

ProcessResult StartedProcess::finish() {
    // Text read ahead by output_line goes in front, so the result continues exactly where the last
    // returned line ended.
    ProcessResult result{std::exchange(output_text_, std::string()) + read_to_end(out_.get()), -1};
    // Clearing the id tells the destructor that the child has already been waited for.
    result.status = wait_for(std::exchange(pid_, -1));
    return result;
}

}  // namespace testsupport
