#include "ads/detail/NotificationQueue.h"

#include <algorithm>
#include <cstring>

namespace tarsen::ads {

NotificationQueue::NotificationQueue(std::size_t arenaBytes, std::size_t maxSamples)
    : arena_(std::max<std::size_t>(arenaBytes, 1)), ring_(std::max<std::size_t>(maxSamples, 1)) {}

void NotificationQueue::add(std::uint32_t handle, NotificationSink sink, std::uint32_t length) {
    remove(handle);
    Registration registration{handle, sink, length, std::vector<std::uint8_t>(length)};
    if (delivering_ != Delivering::Slot && delivered_.size() < length) delivered_.resize(length);
    registrations_.push_back(std::move(registration));
}

bool NotificationQueue::remove(std::uint32_t handle) noexcept {
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](const Registration& r) { return r.handle == handle; });
    if (it == registrations_.end()) return false;
    forgetSlot(*it);
    registrations_.erase(it);
    for (std::size_t i = 0; i < count_; ++i) {
        Entry& entry = ring_[(head_ + i) % ring_.size()];
        if (entry.handle == handle) entry.alive = false;
    }
    return true;
}

bool NotificationQueue::registered(std::uint32_t handle) const noexcept {
    return std::any_of(registrations_.begin(), registrations_.end(),
                       [&](const Registration& r) { return r.handle == handle; });
}

std::uint64_t NotificationQueue::oversizedOf(std::uint32_t handle) const noexcept {
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](const Registration& r) { return r.handle == handle; });
    return it == registrations_.end() ? 0 : it->oversized;
}

void NotificationQueue::clear() noexcept {
    registrations_.clear();
    pendingSlots_ = 0;
    for (std::size_t i = 0; i < count_; ++i) ring_[(head_ + i) % ring_.size()].alive = false;
}

bool NotificationQueue::push(std::uint32_t handle, std::uint64_t filetime,
                             frame::Bytes data) noexcept {
    Registration* registration = find(handle);
    if (registration == nullptr) return false;
    if (data.size() > registration->length) {
        ++dropped_;
        ++oversized_;
        ++registration->oversized;
        return true;
    }
    // An older sample waits in the slot: it goes first, into the ring if there is room now.
    if (registration->slotPending &&
        append(*registration, registration->slotFiletime,
               frame::Bytes(registration->slot).first(registration->slotSize))) {
        forgetSlot(*registration);
    }
    if (!registration->slotPending && append(*registration, filetime, data)) return true;
    if (registration->slotPending) {
        ++dropped_;  // the older sample in the slot gives way to this one
    } else {
        registration->slotPending = true;
        ++pendingSlots_;
    }
    if (!data.empty()) std::memcpy(registration->slot.data(), data.data(), data.size());
    registration->slotSize = data.size();
    registration->slotFiletime = filetime;
    registration->slotOrder = ++slotOrder_;
    return true;
}

std::optional<NotificationQueue::Item> NotificationQueue::next() {
    if (delivering_ != Delivering::Nothing) return std::nullopt;
    while (count_ > 0 && !ring_[head_].alive) releaseHead();
    if (count_ > 0) {
        const Entry& entry = ring_[head_];
        delivering_ = Delivering::Entry;
        return Item{
            entry.sink,
            {entry.handle, entry.filetime, frame::Bytes(arena_).subspan(entry.offset, entry.size)}};
    }
    Registration* oldest = nullptr;
    for (Registration& r : registrations_) {
        if (r.slotPending && (oldest == nullptr || r.slotOrder < oldest->slotOrder)) oldest = &r;
    }
    if (oldest == nullptr) return std::nullopt;
    if (delivered_.size() < oldest->slotSize) delivered_.resize(oldest->length);
    if (oldest->slotSize != 0)
        std::memcpy(delivered_.data(), oldest->slot.data(), oldest->slotSize);
    forgetSlot(*oldest);
    delivering_ = Delivering::Slot;
    return Item{
        oldest->sink,
        {oldest->handle, oldest->slotFiletime, frame::Bytes(delivered_).first(oldest->slotSize)}};
}

void NotificationQueue::pop() noexcept {
    if (delivering_ == Delivering::Entry) releaseHead();
    delivering_ = Delivering::Nothing;
}

NotificationQueue::Registration* NotificationQueue::find(std::uint32_t handle) noexcept {
    for (Registration& r : registrations_) {
        if (r.handle == handle) return &r;
    }
    return nullptr;
}

// Puts a sample at the end of the ring, its bytes in one piece in the arena (skipping the end of
// the arena when it would not fit there); false when either is full.
bool NotificationQueue::append(const Registration& registration, std::uint64_t filetime,
                               frame::Bytes data) noexcept {
    const std::size_t n = data.size();
    if (count_ == ring_.size() || n > arena_.size()) return false;
    const std::size_t at = static_cast<std::size_t>(write_ % arena_.size());
    const std::size_t skipped = arena_.size() - at < n ? arena_.size() - at : 0;
    if (write_ - read_ + skipped + n > arena_.size()) return false;
    write_ += skipped;
    const auto offset = static_cast<std::size_t>(write_ % arena_.size());
    if (n != 0) std::memcpy(arena_.data() + offset, data.data(), n);
    write_ += n;
    ring_[(head_ + count_) % ring_.size()] =
        Entry{registration.handle, filetime, registration.sink, offset, n, write_, true};
    ++count_;
    return true;
}

void NotificationQueue::releaseHead() noexcept {
    read_ = ring_[head_].end;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (count_ == 0) write_ = read_ = 0;  // empty: the next sample starts at the front
}

void NotificationQueue::forgetSlot(Registration& registration) noexcept {
    if (!registration.slotPending) return;
    registration.slotPending = false;
    --pendingSlots_;
}

}  // namespace tarsen::ads
