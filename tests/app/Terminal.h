// A child process whose standard streams are all one pseudo-terminal, for the tools' behaviour
// at an operator's terminal (prompt, line editing, what goes to the screen).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace tarsen::test {

class TerminalProcess {
  public:
    TerminalProcess(const std::string& program, const std::vector<std::string>& args) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* slaveName = ::ptsname(master_);
        if (!slaveName) return;
        const std::string slave = slaveName;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
            if (fd < 0) ::_exit(127);
            for (int stream : {0, 1, 2}) ::dup2(fd, stream);
            if (fd > 2) ::close(fd);
            ::close(master_);
            ::setenv("TERM", "xterm", 1);  // a known terminal, whatever the test runs under
            execOrExit(program, args);
        }
    }

    ~TerminalProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    void signal(int number) const { ::kill(pid_, number); }

    // Types `keys` at the terminal.
    void type(const std::string& keys) const {
        [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size());
    }

    // Reads the screen's output until it holds `text` past what earlier waits consumed; false on
    // time-out.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto at = screen_.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (!readSome(deadline)) return false;
        }
    }

    // Reads for `duration` (or until the terminal closes), then returns everything shown.
    const std::string& settle(std::chrono::milliseconds duration) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (readSome(deadline)) {
        }
        return screen_;
    }

    // Waits for the exit; the exit code, or -1 on time-out or death by a signal.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            readSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        }
        if (!status_ || !WIFEXITED(*status_)) return -1;
        return WEXITSTATUS(*status_);
    }

    const std::string& screen() const { return screen_; }

  private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        return readAvailable(master_, screen_, deadline);
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
    std::optional<int> status_;
};

}  // namespace tarsen::test
