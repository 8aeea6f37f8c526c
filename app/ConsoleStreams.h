// The console's standard output and standard error, written a whole line at a time: during a
// recovery the link's texts and the link's states come from the supervisor's thread while the
// console writes its own lines.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string_view>

namespace tarsen::app {

class ConsoleStreams {
  public:
    ConsoleStreams(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    // `line` and a line feed, flushed.
    void out(std::string_view line);
    void err(std::string_view line);

  private:
    std::mutex lock_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace tarsen::app
