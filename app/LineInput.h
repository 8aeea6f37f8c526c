// Where the console's lines come from: a terminal, with line editing and history, or a stream.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tarsen::app {

class LineInput {
  public:
    // Reads `in`. When `terminal` (standard input is one), each line gets `prompt` and, in a build
    // with libedit, line editing and a history of the session's lines; `in` must then be std::cin.
    LineInput(std::istream& in, std::ostream& out, bool terminal, std::string prompt);

    // The next line, without its line feed; nothing at the end of input, and nothing when a
    // signal interrupts the read.
    std::optional<std::string> next();
    // True for an operator at a terminal, false for a script on a pipe or a file.
    bool interactive() const noexcept { return terminal_; }

  private:
    std::istream& in_;
    std::ostream& out_;
    bool terminal_;
    std::string prompt_;
};

}  // namespace tarsen::app
