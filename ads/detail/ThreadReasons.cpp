#include "ads/detail/ThreadReasons.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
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

// Each thread's reasons, made on its first failure and freed at its end. A client may still be
// called on a thread after that thread's storage went (a client destroyed at the process's end,
// after the main thread's storage): the flag, which has no destructor, says so, and the thread
// then keeps and reads none.
thread_local bool storageEnded = false;

struct ThreadStorage {
    std::unique_ptr<ThisThreadsReasons> reasons;
    ThreadStorage() = default;
    ThreadStorage(const ThreadStorage&) = delete;
    ThreadStorage& operator=(const ThreadStorage&) = delete;
    ~ThreadStorage() { storageEnded = true; }
};

ThreadStorage* storageOfThisThread() noexcept {
    if (storageEnded) return nullptr;
    thread_local ThreadStorage storage;
    return &storage;
}

// The calling thread's reasons; null when it has none (yet, or any more).
ThisThreadsReasons* existingReasons() noexcept {
    ThreadStorage* storage = storageOfThisThread();
    return storage == nullptr ? nullptr : storage->reasons.get();
}

ThisThreadsReasons* reasonsMadeIfNeeded() {
    ThreadStorage* storage = storageOfThisThread();
    if (storage == nullptr) return nullptr;
    if (!storage->reasons) storage->reasons = std::make_unique<ThisThreadsReasons>();
    return storage->reasons.get();
}

}  // namespace

ThreadReasons::ThreadReasons() noexcept : id_(nextClientId.fetch_add(1)) {}

void ThreadReasons::record(std::string why) {
    if (ThisThreadsReasons* reasons = reasonsMadeIfNeeded())
        reasons->take(id_).why = std::move(why);
}

void ThreadReasons::clear() noexcept {
    // A thread with no entry reads none already; the entry keeps its capacity for the next reason.
    if (ThisThreadsReasons* reasons = existingReasons()) {
        if (Entry* entry = reasons->find(id_)) entry->why.clear();
    }
}

std::string ThreadReasons::current() const {
    ThisThreadsReasons* reasons = existingReasons();
    const Entry* entry = reasons == nullptr ? nullptr : reasons->find(id_);
    return entry == nullptr ? std::string() : entry->why;
}

}  // namespace tarsen::ads
