/*
 * Maps each handle number to its variable and the generation it was made in, which lookups compare
 * with the caller's. A stale entry stays, and counts toward the limit, until release() or clear()
 * removes it.
 */
#include "sim/detail/HandleTable.h"

#include "ads/Status.h"
#include "sim/detail/Runtime.h"

namespace tarsen::sim {

namespace status = ads::status;

std::int32_t HandleTable::make(VarId id, std::uint64_t generation, Runtime& runtime,
                               std::uint32_t& handle) {
    // Checked first, so that a full table uses up no number of the runtime.
    if (handles_.size() >= kMaxHandlesPerConnection) return status::NoMoreHandles;
    const auto fresh = runtime.newHandle();
    if (!fresh) return status::NoMoreHandles;
    handles_.emplace(*fresh, Held{id, generation});
    // count() reads this copy of the size, so other threads never touch the map.
    count_.store(handles_.size());
    handle = *fresh;
    return status::NoError;
}

std::optional<VarId> HandleTable::find(std::uint32_t handle, std::uint64_t generation) const {
    const auto found = handles_.find(handle);
    if (found == handles_.end() || found->second.generation != generation) return std::nullopt;
    return found->second.id;
}

std::int32_t HandleTable::missing(std::uint32_t handle) const {
    return handles_.contains(handle) ? status::SymbolVersionInvalid : status::SymbolNotFound;
}

bool HandleTable::release(std::uint32_t handle) {
    const bool held = handles_.erase(handle) != 0;
    count_.store(handles_.size());
    return held;
}

void HandleTable::clear() {
    handles_.clear();
    count_.store(0);
}

}  // namespace tarsen::sim
