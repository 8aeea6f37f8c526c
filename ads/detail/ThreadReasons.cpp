#include "ads/detail/ThreadReasons.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace tarsen::ads {

namespace {

std::atomic<std::uint64_t> nextClientId{1};  // 0 marks a free entry

struct Entry {
    std::uint64_t client = 0;
    std::string why;         // empty: its last call succeeded
    std::uint64_t used = 0;  // when this thread last recorded into it, in records of this thread
};

// Touched by its own thread alone: no lock.
struct ThisThreadsReasons {
    std::array<Entry, ThreadReasons::kClientsPerThread> entries{};
    std::uint64_t records = 0;

    Entry* find(std::uint64_t client) noexcept {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const Entry& entry) { return entry.client == client; });
        return found == entries.end() ? nullptr : &*found;
    }

    // The client's entry, taken for it when it has none: a free one, else the least recently
    // used, whose client is then forgotten.
    Entry& take(std::uint64_t client) noexcept {
        Entry* entry = find(client);
        if (entry == nullptr) entry = find(0);
        if (entry == nullptr) {
            entry =
                &*std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
        }
        if (entry->client != client) {
            entry->client = client;
            entry->why.clear();
        }
        entry->used = ++records;
        return *entry;
    }
};

ThisThreadsReasons& thisThread() noexcept {
    thread_local ThisThreadsReasons reasons;
    return reasons;
}

}  // namespace

ThreadReasons::ThreadReasons() noexcept : id_(nextClientId.fetch_add(1)) {}

void ThreadReasons::record(std::string why) {
    thisThread().take(id_).why = std::move(why);
}

void ThreadReasons::clear() noexcept {
    // A thread with no entry reads none already; the entry keeps its capacity for the next reason.
    if (Entry* entry = thisThread().find(id_)) entry->why.clear();
}

std::string ThreadReasons::current() const {
    const Entry* entry = thisThread().find(id_);
    return entry == nullptr ? std::string() : entry->why;
}

}  // namespace tarsen::ads
