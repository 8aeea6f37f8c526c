// The samples of device notifications between the thread that reads them off the connection and
// the thread that delivers them to their sinks. Bounded in memory whatever the server sends: the
// bytes of queued samples live in one arena and their headers in one ring, both sized at
// construction, and each registration holds one more sample of at most the length it asked for.
//
// When a sample finds no room (the sinks are slower than the server), it goes to its
// registration's own slot instead; a later sample of that handle replaces it there, and the one
// replaced is counted as dropped. So the latest sample of each handle is always kept, and the
// samples of one handle are delivered in the order they came.
//
// Not thread-safe: the router client's delivery lock covers it. The data of the item next()
// gives stays valid until pop(), whatever else is called meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ads/RouterClient.h"
#include "wire/Frame.h"

namespace tarsen::ads {

class NotificationQueue {
  public:
    NotificationQueue(std::size_t arenaBytes, std::size_t maxSamples);

    // Takes samples of `handle` of up to `length` bytes for `sink`, in place of an earlier
    // registration of the same handle. Allocates the registration's slot.
    void add(std::uint32_t handle, NotificationSink sink, std::uint32_t length);
    // Forgets the handle and every sample of it not yet delivered; false when it was not
    // registered.
    bool remove(std::uint32_t handle) noexcept;
    bool registered(std::uint32_t handle) const noexcept;
    // Forgets every registration and every sample not yet delivered.
    void clear() noexcept;

    // Queues a sample; false (keeping nothing) when its handle is not registered. A sample longer
    // than its registration's length is dropped.
    bool push(std::uint32_t handle, std::uint64_t filetime, frame::Bytes data) noexcept;

    struct Item {
        NotificationSink sink;
        Notification notification;
    };
    // The next sample to deliver, oldest first, or nothing. One at a time: call pop() when done
    // with it. May allocate only the first time a sample of a new, longer registration comes
    // from its slot.
    std::optional<Item> next();
    void pop() noexcept;

    // Whether next() may give something.
    bool hasWork() const noexcept { return count_ > 0 || pendingSlots_ > 0; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    // Of those, the samples longer than their registration's length.
    std::uint64_t oversized() const noexcept { return oversized_; }
    // Of those, the ones of `handle` since it was registered; 0 when it is not registered.
    std::uint64_t oversizedOf(std::uint32_t handle) const noexcept;

  private:
    struct Entry {
        std::uint32_t handle;
        std::uint64_t filetime;
        NotificationSink sink;
        std::size_t offset;  // of its bytes in the arena
        std::size_t size;
        std::uint64_t end;  // the arena's write count after it: where reading goes on
        bool alive;
    };
    struct Registration {
        std::uint32_t handle;
        NotificationSink sink;
        std::uint32_t length;
        std::vector<std::uint8_t> slot;  // `length` bytes
        std::size_t slotSize = 0;
        std::uint64_t slotFiletime = 0;
        std::uint64_t slotOrder = 0;  // when the slot was filled: slots go out oldest first
        bool slotPending = false;
        std::uint64_t oversized = 0;  // its samples longer than `length`
    };
    enum class Delivering { Nothing, Entry, Slot };

    Registration* find(std::uint32_t handle) noexcept;
    bool append(const Registration& registration, std::uint64_t filetime,
                frame::Bytes data) noexcept;
    void releaseHead() noexcept;
    void forgetSlot(Registration& registration) noexcept;

    std::vector<std::uint8_t> arena_;
    // Bytes written to and read from the arena over its life; unread bytes, with what was
    // skipped at its end to keep each sample whole, are write_ - read_.
    std::uint64_t write_ = 0;
    std::uint64_t read_ = 0;
    std::vector<Entry> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::vector<Registration> registrations_;
    std::size_t pendingSlots_ = 0;
    std::uint64_t slotOrder_ = 0;
    std::vector<std::uint8_t> delivered_;  // a slot's sample while it is delivered
    Delivering delivering_ = Delivering::Nothing;
    std::uint64_t dropped_ = 0;
    std::uint64_t oversized_ = 0;
};

}  // namespace tarsen::ads
