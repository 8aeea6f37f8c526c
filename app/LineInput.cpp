#include "app/LineInput.h"

#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

#if defined(TARSEN_HAVE_LIBEDIT)
#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#endif

namespace tarsen::app {

#if defined(TARSEN_HAVE_LIBEDIT)
namespace {

// libedit reads the keys through one global function; it sees the stop request through this.
const std::atomic<bool>* stopRequest = nullptr;

bool stopRequested() {
    return stopRequest != nullptr && stopRequest->load();
}

// One byte of the terminal; false at its end or on a stop request. It waits in short slices: a
// signal interrupts a read under way, but not one that begins just after the handler ran.
bool readByte(unsigned char& byte) {
    constexpr int kSliceMs = 50;
    for (;;) {
        if (stopRequested()) return false;
        pollfd key{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&key, 1, kSliceMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// A key for libedit, which takes the value as a wide character: in a multibyte locale the
// UTF-8 sequence is decoded into its code point, elsewhere each byte stands for itself. -1 ends
// the line's input.
extern "C" int readKey(FILE*) {
    unsigned char lead = 0;
    if (!readByte(lead)) return -1;
    if (lead < 0x80 || MB_CUR_MAX == 1) return lead;
    const int following = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    int codePoint = lead & (0x3F >> following);
    for (int i = 0; i < following; ++i) {
        unsigned char next = 0;
        if (!readByte(next)) return -1;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return codePoint;
}

}  // namespace
#endif

LineInput::LineInput(std::istream& in, std::ostream& out, bool terminal, std::string prompt)
    : in_(in), out_(out), terminal_(terminal), prompt_(std::move(prompt)) {
#if defined(TARSEN_HAVE_LIBEDIT)
    // The console's own SIGINT handler decides what Ctrl-C does; libedit's would take it over
    // while a line is read.
    ::rl_catch_signals = 0;
    ::rl_getc_function = readKey;
#endif
}

void LineInput::stopOn(const std::atomic<bool>* request) {
#if defined(TARSEN_HAVE_LIBEDIT)
    stopRequest = request;
#endif
    stop_ = request;
}

std::optional<std::string> LineInput::next() {
    if (stop_ != nullptr && stop_->load()) return std::nullopt;
#if defined(TARSEN_HAVE_LIBEDIT)
    if (terminal_) {
        out_.flush();
        // readline() hands over a line of its own making, to be freed with free().
        const std::unique_ptr<char, decltype(&std::free)> line(::readline(prompt_.c_str()),
                                                               &std::free);
        if (!line || stopRequested()) return std::nullopt;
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
