/*
 * Makes, stores, reads and renews the operator's and viewers' tokens, and notices when a file
 * changes. loadOrCreateTokens() reads the file through readPrivate() and parseTokenFile(), and
 * makes a new one only when none exists. renewTokens() starts from that result, writes the changed
 * pair beside the file and renames it into place. FileChange compares what stat() tells about a
 * path with what it saw last. Failures travel as text in `problem`, and files are created through
 * writeNew().
 */
#include "panel/Tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarsen::panel {

namespace {

// Matches makeToken(): four 32-bit words at eight hex digits each.
constexpr std::size_t kTokenLength = 32;
// A token file is two short lines; anything much longer is not one.
constexpr std::size_t kMostFileBytes = 4096;

#if defined(_WIN32)
// Without it Windows would translate line ends, and the bytes in the file would differ from those
// in memory.
constexpr int kBinary = O_BINARY;
#else
constexpr int kBinary = 0;
#endif

// Lower-case digits only, as makeToken() writes them; a token retyped in capitals is refused.
bool isToken(std::string_view text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string systemError(int error) {
    return std::strerror(error);
}

// Closes a descriptor at the end of its scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now; false when the close reported a failure (the data may not be written).
    bool close() noexcept {
        // The descriptor is given up before closing, so the destructor does not close it again
        // even when this close fails. One that is already closed counts as success.
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool writeAll(int fd, std::string_view data) {
    // write() may take less than it was given, so the rest is offered again, and an interrupted
    // call is repeated. Zero bytes written counts as failure, which keeps the loop from running
    // forever.
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), static_cast<unsigned>(data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Others may read a token file only where the file system has no modes to tell it.
std::string whyNotPrivate(const struct stat& status, const std::string& path) {
#if defined(_WIN32)
    (void)status;
    (void)path;
    return {};
#else
    if (!S_ISREG(status.st_mode)) return "the token file " + path + " is not a regular file";
    if (status.st_uid != ::geteuid()) return "the token file " + path + " belongs to another user";
    // Any permission bit for group or others refuses the file: 0640 leaves 040 under the mask,
    // while 0600 and 0400 leave nothing.
    if ((status.st_mode & 077) != 0) {
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o",
                      static_cast<unsigned>(status.st_mode & 07777));
        return "the token file " + path + " may be read by others (mode " + mode.data() +
               "); make it 0600 (chmod 600) or remove it for new tokens";
    }
    return {};
#endif
}

// Reads the whole file (a few bytes) after checking that it is ours alone.
std::optional<std::string> readPrivate(const std::string& path, std::string& problem, int& error) {
    Descriptor file(::open(path.c_str(), O_RDONLY | kBinary));
    // `error` is set from the open alone. Later failures leave it 0, so the caller cannot take an
    // unreadable or refused file for a missing one.
    error = file.valid() ? 0 : errno;
    if (!file.valid()) {
        problem = "cannot read the token file " + path + ": " + systemError(error);
        return std::nullopt;
    }
    struct stat status {};
    // Asks about the open descriptor, not the path, so the file checked is the one read below even
    // if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        problem = "cannot read the token file " + path + ": " + systemError(errno);
        return std::nullopt;
    }
    problem = whyNotPrivate(status, path);
    if (!problem.empty()) return std::nullopt;
    std::string text;
    std::array<char, 1024> chunk{};
    for (;;) {
        const auto n = ::read(file.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = "cannot read the token file " + path + ": " + systemError(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        // Checked after each chunk, so at most 5120 bytes are ever held; exactly 4096 still pass.
        if (text.size() > kMostFileBytes) {
            problem = "the token file " + path + " is too long to be one";
            return std::nullopt;
        }
    }
    return text;
}

// Writes `text` into a new file `path` of mode 0600; false when it exists or cannot be written.
bool writeNew(const std::string& path, std::string_view text, std::string& problem) {
    // O_EXCL makes the open fail when the file exists, so present tokens are not overwritten. The
    // mode is given at creation, so the file is at no time open to others.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinary, 0600));
    if (!file.valid()) {
        problem = "cannot make the token file " + path + ": " + systemError(errno);
        return false;
    }
    bool good = writeAll(file.get(), text);
#if !defined(_WIN32)
    // Brings the data to the disk before success is reported; renewTokens() renames the file over
    // the old one only after that.
    good = good && ::fsync(file.get()) == 0;
#endif
    // close() stands first, so it runs even when writing failed.
    good = file.close() && good;
    if (!good) {
        problem = "cannot write the token file " + path + ": " + systemError(errno);
        ::remove(path.c_str());
    }
    return good;
}

}  // namespace

std::string_view roleName(Role role) noexcept {
    return role == Role::Operator ? "operator" : "viewer";
}

std::string makeToken() {
    std::random_device source;
    std::array<std::uint32_t, 4> words{};
    for (auto& word : words) word = source();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // The highest four bits come first: the word 0x1234abcd adds "1234abcd", leading zeros
    // included, so the length is fixed.
    for (std::uint32_t word : words)
        for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(word >> shift) & 0xF];
    return token;
}

PanelTokens makeTokens() {
    // Two equal tokens could not tell the roles apart, and parseTokenFile() would refuse them.
    PanelTokens tokens{makeToken(), makeToken()};
    while (tokens.viewerToken == tokens.operatorToken) tokens.viewerToken = makeToken();
    return tokens;
}

std::string tokenFileText(const PanelTokens& tokens) {
    return "operator " + tokens.operatorToken + "\nviewer " + tokens.viewerToken + "\n";
}

// Takes the two lines in either order, skips blank ones and allows Windows line ends. `problem`
// describes the rule broken without quoting the line, so no token gets into the message.
std::optional<PanelTokens> parseTokenFile(std::string_view text, std::string& problem) {
    PanelTokens tokens;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; then the rest of the text is used up and the loop
        // ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        const std::string_view name = line.substr(0, space);
        // A line without a space has an empty value, which isToken() refuses. A second space would
        // become part of the value and is refused as well.
        const std::string_view value =
            space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        std::string* slot = name == "operator" ? &tokens.operatorToken
                            : name == "viewer" ? &tokens.viewerToken
                                               : nullptr;
        // A filled slot means that the name came twice.
        if (slot == nullptr || !slot->empty() || !isToken(value)) {
            problem = "a line is not `operator TOKEN` or `viewer TOKEN` (32 hex digits, once each)";
            return std::nullopt;
        }
        *slot = std::string(value);
    }
    if (tokens.operatorToken.empty() || tokens.viewerToken.empty()) {
        problem = "it needs both lines, `operator TOKEN` and `viewer TOKEN`";
        return std::nullopt;
    }
    if (tokens.operatorToken == tokens.viewerToken) {
        problem = "the operator's and the viewers' tokens are the same";
        return std::nullopt;
    }
    return tokens;
}

LoadedTokens loadOrCreateTokens(const std::string& path) {
    LoadedTokens loaded;
    int error = 0;
    const std::optional<std::string> text = readPrivate(path, loaded.problem, error);
    // Only a missing file leads to new tokens. A file that is damaged, too long or readable by
    // others is left as it is and reported.
    if (!text && error == ENOENT) {
        PanelTokens tokens = makeTokens();
        // readPrivate() has put its "cannot read" text there, which no longer applies.
        loaded.problem.clear();
        // If another process made the file in the meantime, this fails and its tokens stay.
        if (!writeNew(path, tokenFileText(tokens), loaded.problem)) return loaded;
        loaded.tokens = std::move(tokens);
        loaded.created = true;
        return loaded;
    }
    if (!text) return loaded;
    std::string why;
    loaded.tokens = parseTokenFile(*text, why);
    if (!loaded.tokens) loaded.problem = "the token file " + path + ": " + why;
    return loaded;
}

std::string renewTokens(const std::string& path, bool renewOperator, bool renewViewer,
                        PanelTokens& written) {
    // A missing file is made here first, and one that cannot be read or parsed stops the renewal
    // before anything is written.
    LoadedTokens current = loadOrCreateTokens(path);
    if (!current.tokens) return current.problem;
    PanelTokens tokens = *current.tokens;
    const PanelTokens fresh = makeTokens();
    if (renewOperator || current.created) tokens.operatorToken = fresh.operatorToken;
    if (renewViewer || current.created) tokens.viewerToken = fresh.viewerToken;
    if (tokens.operatorToken == tokens.viewerToken) tokens.viewerToken = fresh.viewerToken;
    // In the same folder, so the rename stays within one file system.
    const std::string next = path + ".new";
    std::string problem;
    ::remove(next.c_str());  // left by a renewal that was cut short
    if (!writeNew(next, tokenFileText(tokens), problem)) return problem;
#if defined(_WIN32)
    ::remove(path.c_str());  // rename does not replace a file there
#endif
    // On POSIX systems the rename replaces the file in one step, so a reader finds either the old
    // pair or the new one.
    if (std::rename(next.c_str(), path.c_str()) != 0) {
        problem = "cannot replace the token file " + path + ": " + systemError(errno);
        ::remove(next.c_str());
        return problem;
    }
    // `written` is touched only after the new file is in place; on failure the caller's tokens are
    // unchanged.
    written = std::move(tokens);
    return {};
}

// Records the present state, so the first call from outside reports only what changed since
// construction.
FileChange::FileChange(std::string path) : path_(std::move(path)) {
    changed();
}

// True when the file is there and differs from last time. A file that vanishes is remembered but
// gives false; when it returns, even unchanged, the answer is true.
bool FileChange::changed() {
    struct stat status {};
    std::optional<std::string> now;
    if (::stat(path_.c_str(), &status) == 0) {
        // Written into a stream: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of +.
        std::ostringstream identity;
        // Device and inode are included because a file renamed into place can have the same size
        // and time as the old one.
        identity << status.st_dev << ':' << status.st_ino << ':' << status.st_size << ':'
                 << status.st_mtime;
#if defined(__linux__)
        // Tells apart two writes of equal size within the same second.
        identity << '.' << status.st_mtim.tv_nsec;
#endif
        now = identity.str();
    }
    if (now == seen_) return false;
    const bool cameBack = now.has_value();
    seen_ = std::move(now);
    return cameBack;
}

}  // namespace tarsen::panel
