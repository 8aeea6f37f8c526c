// Where the console's lines come from: a terminal, with line editing and history, or a stream.
#pragma once

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>

namespace tarsen::app {

class LineInput {
  public:
    // Reads `in`. When `terminal` (standard input is one), each line gets `prompt` and, in a build
    // with libedit, line editing and a history of the session's lines; `in` must then be std::cin.
    LineInput(std::istream& in, std::ostream& out, bool terminal, std::string prompt);

    // Ends the input once `request` is set (by a signal handler): the line being read at a
    // terminal ends at once, with nothing; a read of a stream ends when the signal interrupts it.
    void stopOn(const std::atomic<bool>* request);
    // The next line, without its line feed; nothing at the end of input or on a stop request.
    std::optional<std::string> next();
    // True for an operator at a terminal, false for a script on a pipe or a file.
    bool interactive() const noexcept { return terminal_; }

  private:
    std::istream& in_;
    std::ostream& out_;
    bool terminal_;
    std::string prompt_;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace tarsen::app
