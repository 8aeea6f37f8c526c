// A child process with pipes on its standard streams, for tests of the command-line tools.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarsen::test {

// Appends what arrives on `fd` before `deadline`; false at EOF (or EIO, a terminal's closed end)
// or time-out.
inline bool readAvailable(int fd, std::string& into,
                          std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// In a forked child: runs `program` with `args`, or ends the child with 127.
[[noreturn]] inline void execOrExit(const std::string& program,
                                    const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

class Process {
  public:
    // Whether standard input stays open for write() after the first input.
    enum class Input { Closed, KeptOpen };

    // Starts `program` with `args`, writes `input` to its standard input and closes it (unless
    // `keep` says otherwise).
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& input = {}, Input keep = Input::Closed) {
        int in[2], out[2], err[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            execOrExit(program, args);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        write(input);
        if (keep == Input::Closed) closeInput();
        out_ = out[0];
        err_ = err[0];
    }

    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // Writes `text` to standard input while it is open.
    void write(const std::string& text) const {
        if (in_ >= 0 && !text.empty()) {
            [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
        }
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) const { ::kill(pid_, number); }

    // The next line of standard output (without its line feed), or nothing on time-out or EOF.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        return nextLine(out_, stdout_, timeout);
    }
    // The same of standard error. The lines read are not in err().
    std::optional<std::string> readErrLine(std::chrono::milliseconds timeout) {
        return nextLine(err_, stderr_, timeout);
    }

    // Waits for the exit and returns the exit code (-1 on time-out or death by a signal), with
    // everything the process wrote.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        closeInput();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(out_, stdout_, deadline)) {
        }
        while (readSome(err_, stderr_, deadline)) {
        }
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!status_ || !WIFEXITED(*status_)) return -1;
        return WEXITSTATUS(*status_);
    }

    // After finish(): the signal that ended the process, or 0 when it exited.
    int killedBy() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

  private:
    static std::optional<std::string> nextLine(int fd, std::string& buffer,
                                               std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            if (!readSome(fd, buffer, deadline)) return std::nullopt;
        }
    }

    static bool readSome(int fd, std::string& into,
                         std::chrono::steady_clock::time_point deadline) {
        return readAvailable(fd, into, deadline);
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdout_;
    std::string stderr_;
    std::optional<int> status_;
};

}  // namespace tarsen::test
