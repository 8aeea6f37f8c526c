/*
 * Keeps a bounded log of panel actions as JSON lines and recovers the last teaches from it at
 * start. open() takes the descriptor and its size, then reads the files from newest to oldest.
 * append() does its work under one mutex: it paces refusals, builds the line, rotates when the
 * line would not fit, and writes. size_ follows the bytes written, so the file is measured again
 * only when it is reopened by rotate().
 */
#include "panel/ActionRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;

#if defined(_WIN32)
// O_BINARY keeps line feeds from being widened to two bytes, which would make the file longer than
// size_ says.
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_BINARY;
#else
constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
#endif

Json pointJson(const std::optional<Point>& point) {
    if (!point) return nullptr;
    return Json{{"x", point->x}, {"y", point->y}};
}

std::optional<Point> pointOf(const Json& value) {
    // The types are checked first because get<double>() throws on a value that is not a number.
    if (!value.is_object() || !value.contains("x") || !value.contains("y") ||
        !value["x"].is_number() || !value["y"].is_number())
        return std::nullopt;
    return Point{value["x"].get<double>(), value["y"].get<double>()};
}

int openForAppend(const std::string& path) {
    return ::open(path.c_str(), kAppendFlags, 0640);
}

std::uint64_t sizeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// One write for the line; the rest of it again only when the kernel took a part (a full disk).
bool writeLine(int fd, std::string_view line) {
    while (!line.empty()) {
        const auto n = ::write(fd, line.data(), static_cast<unsigned>(line.size()));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure too, or the loop could spin without progress.
        if (n <= 0) return false;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void readLastTeaches(const std::string& path, LastTeaches& last) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    takeLastTeaches(text, last);
}

}  // namespace

std::string recordTime(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    // Rounds down, not towards zero, so the milliseconds are never negative: half a second before
    // 1970 gives second -1 and 500 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

std::string actionLine(const Action& action, std::uint64_t unrecorded) {
    Json texts = Json::array();
    for (const ActionText& text : action.texts)
        texts.push_back({{"kind", text.kind}, {"text", text.text}});
    Json line{{"time", recordTime(action.time)},
              {"page", action.page},
              {"role", roleName(action.role)},
              {"command", tools::commandName(action.kind)}};
    if (action.target) {
        // JSON has no NaN or infinity: null says that a target came but was not finite, while a
        // missing member says that none came.
        if (std::isfinite(*action.target))
            line["target"] = *action.target;
        else
            line["target"] = nullptr;
    }
    line["accepted"] = action.accepted;
    line["texts"] = std::move(texts);
    if (tools::isTeach(action.kind)) {
        line["taught"] = pointJson(action.taught);
        line["replaced"] = pointJson(action.replaced);
    }
    if (unrecorded > 0) line["unrecordedRefusals"] = unrecorded;
    // Without the replace handler, dump() throws on text that is not valid UTF-8. It also escapes
    // line feeds inside the texts, so an action stays on one line.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string teachesJson(const LastTeaches& last) {
    const auto entry = [](const std::optional<TeachEntry>& teach) {
        if (!teach) return Json(nullptr);
        return Json{{"x", teach->position.x},
                    {"y", teach->position.y},
                    {"at", teach->at},
                    {"page", teach->page}};
    };
    return Json{{"pin1", entry(last.pin1)}, {"opposite", entry(last.opposite)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

void takeLastTeaches(std::string_view lines, LastTeaches& last) {
    // The newest line is the last: read backwards, stop once both are known.
    while (!lines.empty() && !(last.pin1 && last.opposite)) {
        // With "a\nb\n" the first round drops the last line feed, reads "b" and leaves "a"; the
        // second finds no line feed, reads "a" and leaves nothing.
        if (lines.back() == '\n') lines.remove_suffix(1);
        const std::size_t start = lines.rfind('\n');
        const std::string_view line =
            start == std::string_view::npos ? lines : lines.substr(start + 1);
        lines = start == std::string_view::npos ? std::string_view{} : lines.substr(0, start);
        // A cheap text search that spares parsing the lines without a teach.
        if (line.find("\"taught\"") == std::string_view::npos) continue;
        // With exceptions off, a line cut short gives a discarded value, which is no object and is
        // passed over below.
        const Json entry = Json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("accepted", false) != true) continue;
        const std::optional<Point> taught = pointOf(entry.value("taught", Json()));
        const std::string command = entry.value("command", "");
        std::optional<TeachEntry>* slot =
            command == tools::commandName(tools::CommandKind::Pin1)       ? &last.pin1
            : command == tools::commandName(tools::CommandKind::Opposite) ? &last.opposite
                                                                          : nullptr;
        // A filled slot holds a newer teach, so it stays. A teach without a position leaves the
        // slot open for an older one that has it.
        if (slot == nullptr || slot->has_value() || !taught) continue;
        *slot = TeachEntry{*taught, entry.value("time", ""), entry.value("page", "")};
    }
}

std::unique_ptr<ActionRecord> ActionRecord::open(const std::string& path, Limits limits,
                                                 std::string& problem) {
    const int fd = openForAppend(path);
    if (fd < 0) {
        problem = "cannot open the record " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // From here the record owns the descriptor, and its destructor closes it on every way out.
    auto record = std::make_unique<ActionRecord>(Key{}, path, limits, fd, sizeOf(fd));
    // The order matters: slots are filled only while empty, so the current file must come before
    // FILE.1, and that before FILE.2.
    readLastTeaches(path, record->lastTeaches_);
    for (unsigned n = 1; n <= limits.generations; ++n)
        if (!(record->lastTeaches_.pin1 && record->lastTeaches_.opposite))
            readLastTeaches(record->generation(n), record->lastTeaches_);
    return record;
}

// The allowance starts full, and at no less than 1, since a smaller burst could never reach the
// whole unit that a refusal costs.
ActionRecord::ActionRecord(Key, std::string path, Limits limits, int fd, std::uint64_t size)
    : path_(std::move(path)),
      limits_(limits),
      fd_(fd),
      size_(size),
      refusalsHeld_(std::max(1.0, limits.refusalBurst)),
      refusalsAt_(std::chrono::steady_clock::now()) {}

ActionRecord::~ActionRecord() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ActionRecord::generation(unsigned n) const {
    return path_ + "." + std::to_string(n);
}

bool ActionRecord::mayRecordRefusal(std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - refusalsAt_).count();
    refusalsAt_ = now;
    // Refills by the time passed, up to the burst. With a burst of 20 and 1 a second, 20 refusals
    // at once use it up; 2.5 seconds later 2.5 are held, so two more are recorded and 0.5 stays.
    refusalsHeld_ = std::min(std::max(1.0, limits_.refusalBurst),
                             refusalsHeld_ + std::max(0.0, elapsed) * limits_.refusalsPerSecond);
    if (refusalsHeld_ < 1.0) return false;
    refusalsHeld_ -= 1.0;
    return true;
}

void ActionRecord::append(const Action& action) {
    std::lock_guard lock(mutex_);
    // Accepted actions skip the pace and use none of the allowance.
    if (!action.accepted && !mayRecordRefusal(std::chrono::steady_clock::now())) {
        ++unrecorded_;
        return;
    }
    const std::string line = actionLine(action, unrecorded_);
    // With a limit of 100 bytes and 90 in the file, a line of 20 rotates, while one of 10 still
    // fits. An empty file takes a line of whatever length, since rotating would make no more room.
    if (size_ > 0 && size_ + line.size() > limits_.fileBytes) rotate();
    if (fd_ < 0) fd_ = openForAppend(path_);  // after a rotation that could not open it
    if (fd_ < 0 || !writeLine(fd_, line)) {
        problem_ = "cannot write the record " + path_ + ": " + std::strerror(errno);
        ++unrecorded_;
        return;
    }
    // Cleared only once the line that carries the count is written, so a failed write does not
    // lose it.
    unrecorded_ = 0;
    size_ += line.size();
}

// FILE.N-1 to FILE.N, ..., FILE to FILE.1; the oldest is replaced. With no generations kept the
// file begins anew.
void ActionRecord::rotate() {
    ::close(fd_);
    // Marks the descriptor as gone, so that the destructor cannot close it twice if something
    // below throws.
    fd_ = -1;
    std::error_code ignored;
    if (limits_.generations == 0) {
        std::filesystem::remove(path_, ignored);
    } else {
        // Goes from the oldest down so that each name is free before it is needed: with 3 kept, .2
        // moves to .3, then .1 to .2. The other way round would overwrite files not yet moved. A
        // generation that does not exist yet only gives an ignored error.
        for (unsigned n = limits_.generations; n > 1; --n)
            std::filesystem::rename(generation(n - 1), generation(n), ignored);
        std::filesystem::rename(path_, generation(1), ignored);
    }
    fd_ = openForAppend(path_);
    // Measured rather than set to 0: if the rename failed, the old content is still there and must
    // count towards the limit.
    size_ = fd_ >= 0 ? sizeOf(fd_) : 0;
}

std::string ActionRecord::takeProblem() {
    std::lock_guard lock(mutex_);
    // Hands the text out and empties it under the lock, so a failure is told once and one noted by
    // a concurrent append() is not lost.
    return std::exchange(problem_, {});
}

}  // namespace tarsen::panel
