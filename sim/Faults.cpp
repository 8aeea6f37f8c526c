#include "sim/Faults.h"

namespace tarsen::sim {

bool Faults::hideSymbol(std::string_view name) {
    auto id = findSymbol(name);
    if (!id) return false;
    std::lock_guard lock(mutex_);
    hidden_[static_cast<std::size_t>(*id)] = true;
    return true;
}

bool Faults::hidden(VarId id) const {
    std::lock_guard lock(mutex_);
    return hidden_[static_cast<std::size_t>(id)];
}

bool Faults::forceStatus(std::string_view symbol, std::int32_t code) {
    auto id = findSymbol(symbol);
    if (!id) return false;
    std::lock_guard lock(mutex_);
    bySymbol_[static_cast<std::size_t>(*id)] = code;
    return true;
}

void Faults::forceStatus(RequestKind kind, std::int32_t code) {
    std::lock_guard lock(mutex_);
    byKind_[static_cast<std::size_t>(kind)] = code;
}

std::optional<std::int32_t> Faults::forcedStatus(RequestKind kind,
                                                 std::optional<VarId> symbol) const {
    std::lock_guard lock(mutex_);
    if (auto code = byKind_[static_cast<std::size_t>(kind)]) return code;
    if (symbol) return bySymbol_[static_cast<std::size_t>(*symbol)];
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

void Faults::clear() {
    std::lock_guard lock(mutex_);
    hidden_ = {};
    bySymbol_ = {};
    byKind_ = {};
    replyDelay_ = std::chrono::milliseconds(0);
    closeAfter_.reset();
    stalled_ = false;
}

}  // namespace tarsen::sim
