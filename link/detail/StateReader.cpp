/*
 * Hands one question at a time to a worker thread, which makes the requests and gives the result
 * to a callback. The question passes through a single slot under the lock; the requests and the
 * callback run without it, so asking and signalling a stop need not wait for a reply. Each result
 * carries its question's ticket.
 */
#include "link/detail/StateReader.h"

#include <algorithm>
#include <utility>

#include "ads/Status.h"

namespace tarsen::detail {

namespace {
// A state read answered later than this is not followed by the read by handle.
constexpr auto kSlowAnswer = std::chrono::milliseconds(100);
}  // namespace

StateReader::StateReader(SupervisedClient& client, Done done)
    : client_(client), done_(std::move(done)) {
    thread_ = std::thread([this] { loop(); });
}

StateReader::~StateReader() {
    stop();
}

bool StateReader::ask(std::uint64_t ticket, const ads::AmsAddr& target, bool beside,
                      std::optional<HandleRead> handle) {
    {
        std::lock_guard guard(lock_);
        // Busy lasts until the callback has returned, so a question asked from inside the callback
        // is refused.
        if (busy_ || stopping_) return false;
        busy_ = true;
        asked_ = Ask{ticket, target, beside, handle};
    }
    wake_.notify_all();
    return true;
}

void StateReader::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a read in progress and its callback to finish. A thread cannot join itself, hence
    // the comparison of ids.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StateReader::loop() {
    // Made known to the client before the first question is taken, so that no read goes out from
    // an unannounced thread.
    client_.setReader(std::this_thread::get_id());
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || asked_.has_value(); });
        // Checked before the slot is emptied: a question accepted but not yet taken is dropped at
        // a stop, and its callback never comes.
        if (stopping_) return;
        const Ask ask = *std::exchange(asked_, std::nullopt);
        lock.unlock();
        const Result result = read(ask);
        done_(result);
        lock.lock();
        busy_ = false;
    }
}

StateReader::Result StateReader::read(const Ask& ask) {
    Result result;
    result.ticket = ask.ticket;
    result.sentAt = Clock::now();
    std::uint16_t deviceState = 0;
    ads::RouterClient& client = ask.beside ? client_.beside() : client_;
    result.status = client.AdsSyncReadStateReq(&ask.target, &result.adsState, &deviceState);
    // A target that does not support the state read counts as running as well, so its handle is
    // still tried.
    const bool running =
        result.status == ads::status::ServiceNotSupported ||
        (result.status == ads::status::NoError && result.adsState == ads::adsstate::Run);
    // Over a line that answers slowly a second request at once would keep the link's connection
    // busy for the host's commands, which wait behind it: not this time.
    const bool slow = Clock::now() - result.sentAt > kSlowAnswer;
    if (ask.handle && running && !slow) {
        std::uint8_t value[8] = {};
        // Keeps the read within the buffer: a width of 4 stays 4, one of 12 becomes 8. The value
        // itself is discarded, as only the status matters.
        const std::uint32_t width = std::min<std::uint32_t>(ask.handle->width, sizeof value);
        result.handleStatus = client_.beside().AdsSyncReadReq(
            &ask.target, ads::ADSIGRP_SYM_VALBYHND, ask.handle->handle, width, value);
    }
    std::uint8_t version = 0;
    // The stale status can only come from the read by handle above, so ask.handle is set whenever
    // it is dereferenced here. If this read fails, the result simply carries no version.
    if (result.handleStatus == ads::status::SymbolVersionInvalid && ask.handle->versionClient &&
        ask.handle->versionClient->AdsSyncReadReq(&ask.target, ads::ADSIGRP_SYM_VERSION, 0, 1,
                                                  &version) == ads::status::NoError)
        result.version = version;
    return result;
}

}  // namespace tarsen::detail
