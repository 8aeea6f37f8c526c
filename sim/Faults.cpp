/*
 * Keeps the faults and life events of the virtual PLC as plain state behind one mutex, for other
 * code to query. Hooks that take a variable's name first resolve it to a VarId, which indexes the
 * per-variable arrays; an empty entry there means the declaration holds. Config mode, STOP and the
 * silent line are stored as end times and compared with the steady clock at each query, so nothing
 * has to run when they expire. Restarts, downloads and config mode switches are counters that
 * clear() leaves alone.
 */
#include "sim/Faults.h"

#include <algorithm>

namespace tarsen::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A time span from now, saturated so that a huge one cannot overflow the clock.
Clock::time_point fromNow(std::chrono::milliseconds duration) {
    const auto now = Clock::now();
    // The end is then already reached, as before() compares strictly: config mode for 0 ms is
    // never seen as on, yet still counts as a switch.
    if (duration.count() <= 0) return now;
    // Compared in milliseconds because the sum below is made in the clock's finer ticks, where a
    // huge span would overflow.
    if (duration >=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + duration;
}

bool before(const std::optional<Clock::time_point>& until) {
    return until && Clock::now() < *until;
}

// Serves as an unchecked array index, so the VarId values must stay below kVariableCount.
std::size_t indexOf(VarId id) noexcept {
    return static_cast<std::size_t>(id);
}

// A name a variable may be given: printable, no space, not too long.
bool validName(std::string_view name) noexcept {
    // Bytes outside ASCII fail whether char is signed (they are negative) or not (they are above
    // 0x7F).
    return !name.empty() && name.size() <= kMaxSymbolNameLength &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

// Takes no lock itself: the callers hold mutex_, which is not recursive.
std::optional<VarId> Faults::currentlyNamed(std::string_view name) const {
    for (const Symbol& symbol : symbols()) {
        const std::string& renamed = names_[indexOf(symbol.id)];
        if (sameSymbolName(renamed.empty() ? symbol.name : renamed, name)) return symbol.id;
    }
    return std::nullopt;
}

std::optional<VarId> Faults::named(std::string_view name) const {
    // The present name wins over a declared one. If B was renamed to C and then A to B, "B" means
    // A here, and the declared name is tried only when no variable bears the name now.
    if (auto id = currentlyNamed(name)) return id;
    return findSymbol(name);
}

bool Faults::hideSymbol(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto id = named(name);
    if (!id) return false;
    hidden_[indexOf(*id)] = true;
    return true;
}

bool Faults::hidden(VarId id) const {
    std::lock_guard lock(mutex_);
    return hidden_[indexOf(id)];
}

bool Faults::setSymbolType(std::string_view symbol, PlcType type) {
    std::lock_guard lock(mutex_);
    auto id = named(symbol);
    if (!id) return false;
    types_[indexOf(*id)] = type;
    return true;
}

PlcType Faults::symbolType(VarId id) const {
    std::lock_guard lock(mutex_);
    return types_[indexOf(id)].value_or(symbolOf(id).type);
}

// One lock for the whole array, so that the types belong to the same moment.
std::array<PlcType, kVariableCount> Faults::symbolTypes() const {
    std::lock_guard lock(mutex_);
    std::array<PlcType, kVariableCount> types{};
    for (const Symbol& symbol : symbols())
        types[indexOf(symbol.id)] = types_[indexOf(symbol.id)].value_or(symbol.type);
    return types;
}

bool Faults::renameSymbol(std::string_view symbol, std::string_view newName) {
    std::lock_guard lock(mutex_);
    auto id = named(symbol);
    if (!id || !validName(newName)) return false;
    // A match with the variable itself passes, so a change of case alone is allowed. Its declared
    // name is refused while another variable bears it. The checks all precede the write, so a
    // refused rename changes nothing.
    if (auto other = currentlyNamed(newName); other && other != id) return false;
    // Its declared name again is no rename.
    names_[indexOf(*id)] = newName == symbolOf(*id).name ? std::string() : std::string(newName);
    return true;
}

std::string Faults::symbolName(VarId id) const {
    std::lock_guard lock(mutex_);
    const std::string& renamed = names_[indexOf(id)];
    return renamed.empty() ? std::string(symbolOf(id).name) : renamed;
}

std::optional<VarId> Faults::findByName(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return currentlyNamed(name);
}

ProgramShape Faults::program() const {
    std::lock_guard lock(mutex_);
    ProgramShape shape;
    for (const Symbol& symbol : symbols()) {
        const std::size_t i = indexOf(symbol.id);
        shape.names[i] = names_[i].empty() ? std::string(symbol.name) : names_[i];
        shape.types[i] = types_[i].value_or(symbol.type);
        shape.hidden[i] = hidden_[i];
    }
    return shape;
}

bool Faults::forceStatus(std::string_view symbol, std::int32_t code) {
    std::lock_guard lock(mutex_);
    auto id = named(symbol);
    if (!id) return false;
    bySymbol_[indexOf(*id)] = code;
    return true;
}

void Faults::forceStatus(RequestKind kind, std::int32_t code) {
    std::lock_guard lock(mutex_);
    // The kind is the index: a new RequestKind needs kRequestKindCount raised with it.
    byKind_[static_cast<std::size_t>(kind)] = code;
}

std::optional<std::int32_t> Faults::forcedStatus(RequestKind kind,
                                                 std::optional<VarId> symbol) const {
    std::lock_guard lock(mutex_);
    // Tests whether a code is set, not its value, so a forced 0 is returned too. With 1808 on
    // ReadValue and 1797 on a symbol, reading that symbol gives 1808 and writing it 1797.
    if (auto code = byKind_[static_cast<std::size_t>(kind)]) return code;
    if (symbol) return bySymbol_[indexOf(*symbol)];
    return std::nullopt;
}

void Faults::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    replyDelay_ = delay;
}

std::chrono::milliseconds Faults::replyDelay() const {
    std::lock_guard lock(mutex_);
    return replyDelay_;
}

bool Faults::setRealSampleWidth(std::optional<std::uint32_t> bytes) {
    // No width passes the check and switches the fault off.
    if (bytes && (*bytes == 0 || *bytes > kMaxValueSize)) return false;
    std::lock_guard lock(mutex_);
    realSampleWidth_ = bytes;
    return true;
}

std::optional<std::uint32_t> Faults::realSampleWidth() const {
    std::lock_guard lock(mutex_);
    return realSampleWidth_;
}

void Faults::closeConnectionsAfter(std::optional<std::size_t> frames) {
    std::lock_guard lock(mutex_);
    closeAfter_ = frames;
}

std::optional<std::size_t> Faults::closeAfter() const {
    std::lock_guard lock(mutex_);
    return closeAfter_;
}

void Faults::stallRuntime(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
}

bool Faults::runtimeStalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

void Faults::restartRuntime() {
    std::lock_guard lock(mutex_);
    ++restarts_;
}

void Faults::downloadProgram() {
    std::lock_guard lock(mutex_);
    ++downloads_;
}

std::uint8_t Faults::symbolVersion() const {
    std::lock_guard lock(mutex_);
    // Added in 64 bits, then cut to the low eight: 254 downloads give 255, and one more gives 0.
    return static_cast<std::uint8_t>(kFirstSymbolVersion + downloads_);
}

std::uint64_t Faults::runtimeGeneration() const {
    std::lock_guard lock(mutex_);
    // The runtime starts anew when the system leaves config mode.
    return restarts_ + downloads_ + configModes_;
}

std::uint64_t Faults::restartCount() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::uint64_t Faults::downloadCount() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

void Faults::enterConfigMode(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    // A second call replaces the end instead of adding to it, and counts as another switch.
    configUntil_ = fromNow(duration);
    ++configModes_;
}

bool Faults::inConfigMode() const {
    std::lock_guard lock(mutex_);
    return before(configUntil_);
}

std::uint64_t Faults::configModeCount() const {
    std::lock_guard lock(mutex_);
    return configModes_;
}

void Faults::stopRuntime(std::optional<std::chrono::milliseconds> duration) {
    std::lock_guard lock(mutex_);
    // An empty end time means "not stopped", so a STOP without end needs the clock's maximum. STOP
    // leaves runtimeGeneration() as it is.
    stoppedUntil_ = duration ? fromNow(*duration) : Clock::time_point::max();
}

void Faults::resumeRuntime() {
    std::lock_guard lock(mutex_);
    stoppedUntil_.reset();
}

bool Faults::runtimeStopped() const {
    std::lock_guard lock(mutex_);
    return before(stoppedUntil_);
}

void Faults::silenceLine(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    silentUntil_ = fromNow(duration);
}

bool Faults::lineSilent() const {
    std::lock_guard lock(mutex_);
    return before(silentUntil_);
}

// The counters stay because a generation set back to 0 could equal that of a handle made long
// before, which would then pass as current.
void Faults::clear() {
    std::lock_guard lock(mutex_);
    hidden_ = {};
    types_ = {};
    names_ = {};
    bySymbol_ = {};
    byKind_ = {};
    replyDelay_ = std::chrono::milliseconds(0);
    realSampleWidth_.reset();
    closeAfter_.reset();
    stalled_ = false;
    configUntil_.reset();
    stoppedUntil_.reset();
    silentUntil_.reset();
}

}  // namespace tarsen::sim
