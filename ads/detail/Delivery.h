// The router client's delivering thread. The samples that the reading side queues and the news of
// a lost connection go out from here to the notification sinks and the connection listeners,
// with no lock of the client held: a slow sink never delays a reply, and a sink may call the
// client, its own delete or removal included.
//
// Its locks: `mutex_` (the queue and the thread's state) and the lock of `listeners_` (the list
// of listeners, copied on write: ads/SubscriberList.h), never one inside the other. A caller may
// hold the client's connection lock when it calls in here, never the other way round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ads/RouterClient.h"
#include "ads/SubscriberList.h"
#include "ads/detail/ClientMutex.h"
#include "ads/detail/NotificationQueue.h"
#include "wire/Frame.h"

namespace tarsen::ads {

class Delivery {
  public:
    // A queue of `queueBytes` bytes of samples and `queueSamples` samples at most.
    Delivery(std::size_t queueBytes, std::size_t queueSamples);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Starts the thread unless it runs; false when it could not be started.
    bool start();
    // Ends the thread once the sink it runs has returned; what is queued is not delivered.
    void stop() noexcept;

    // ---- Notifications: their registrations and samples (see NotificationQueue) ------------
    void add(std::uint32_t handle, NotificationSink sink, std::uint32_t length);
    // No sample of the handle is queued from now on; false when it was not registered.
    bool remove(std::uint32_t handle) noexcept;
    // Forgets every registration and every sample not yet delivered.
    void clear() noexcept;
    // Queues the samples of a notification's stream for their sinks.
    void queueSamples(frame::Bytes stream);
    std::uint64_t dropped() const;
    std::uint64_t oversized() const;
    std::uint64_t oversizedOf(std::uint32_t handle) const;

    // ---- The connection's listeners --------------------------------------------------------
    // Each listener is told, from a snapshot of the list, that the connection was lost.
    void tellLoss(std::int32_t code);
    // Adding one that is listed already changes nothing.
    void addListener(const ConnectionSink& sink);
    // False when it was not listed. Once it returns, the listener is not called, also not from a
    // snapshot taken before (unless called from a listener).
    bool removeListener(const ConnectionSink& sink);

    // ---- Waiting for sinks (returns at once on the delivering thread) ------------------------
    // Returns once no sink of `handle` runs.
    void waitForSinkOf(std::uint32_t handle);
    // Returns once no notification sink runs.
    void waitForSamples();

  private:
    enum class Busy { Nothing, Sample, Loss };

    void run();
    void deliverSample(std::unique_lock<ClientMutex>& lock, const NotificationQueue::Item& item);
    void deliverLoss(std::unique_lock<ClientMutex>& lock);
    template <typename Running>
    void waitWhile(Running running);

    mutable ClientMutex mutex_;
    std::condition_variable_any work_;  // something to deliver, or stop
    std::condition_variable_any done_;  // a sink returned
    NotificationQueue queue_;
    int lossesToTell_ = 0;
    std::int32_t lossStatus_ = 0;
    Busy busy_ = Busy::Nothing;
    std::uint32_t busyHandle_ = 0;
    bool stopping_ = false;
    std::thread::id threadId_;

    SubscriberList<ConnectionSink, ClientMutex> listeners_;

    std::thread thread_;
};

}  // namespace tarsen::ads
