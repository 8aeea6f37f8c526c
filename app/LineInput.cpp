#include "app/LineInput.h"

#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

#if defined(TARSEN_HAVE_LIBEDIT)
#include <editline/readline.h>
#endif

namespace tarsen::app {

LineInput::LineInput(std::istream& in, std::ostream& out, bool terminal, std::string prompt)
    : in_(in), out_(out), terminal_(terminal), prompt_(std::move(prompt)) {
#if defined(TARSEN_HAVE_LIBEDIT)
    // The console's own SIGINT handler decides what Ctrl-C does; libedit's would take it over
    // while a line is read.
    ::rl_catch_signals = 0;
#endif
}

std::optional<std::string> LineInput::next() {
#if defined(TARSEN_HAVE_LIBEDIT)
    if (terminal_) {
        out_.flush();
        // readline() hands over a line of its own making, to be freed with free().
        const std::unique_ptr<char, decltype(&std::free)> line(::readline(prompt_.c_str()),
                                                               &std::free);
        if (!line) return std::nullopt;
        if (line.get()[0] != '\0') ::add_history(line.get());
        return std::string(line.get());
    }
#endif
    if (terminal_) out_ << prompt_ << std::flush;
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    return line;
}

}  // namespace tarsen::app
