// Reads an ADS state on a thread of its own, one read at a time, so that the supervisor's prober
// never waits in a request that may get no reply: over a silent line a read waits out the whole
// time-out, and the prober must be free meanwhile to act on a sign that the line speaks again.
// The prober asks, goes on, and takes the answer when it comes. At rest it may ask for a read by
// one of the link's handles too: a runtime restarted without a word still says RUN, but its old
// handles answer 1809.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "ads/Ams.h"
#include "link/detail/SupervisedClient.h"

namespace tarsen::detail {

// A handle of the link to read by after a state read (value by handle, `width` bytes, at most 8).
struct HandleRead {
    std::uint32_t handle = 0;
    std::uint32_t width = 0;
    // Where the symbol version is read after a stale handle: the connection that follows it.
    ads::RouterClient* versionClient = nullptr;
};

class StateReader {
  public:
    using Clock = std::chrono::steady_clock;
    struct Result {
        std::uint64_t ticket = 0;  // as asked
        Clock::time_point sentAt;
        std::int32_t status = 0;
        std::uint16_t adsState = 0;
        // The read by the handle asked for, after a state of RUN; 0 when none was asked or sent.
        std::int32_t handleStatus = 0;
        // After a stale handle (1809): the program's symbol version, when the PLC gives it, so
        // that a program loaded again is told as such.
        std::optional<std::uint8_t> version;
    };
    using HandleRead = detail::HandleRead;
    // Told of each result on the reader's thread.
    using Done = std::function<void(const Result&)>;

    // `client` must outlive this object.
    StateReader(SupervisedClient& client, Done done);
    ~StateReader();
    StateReader(const StateReader&) = delete;
    StateReader& operator=(const StateReader&) = delete;

    // Reads the state of `target`: through the link's client (its failures fail fast and count as
    // the link's), or `beside` it, past a fail-fast. False, and nothing asked, while one runs.
    // With `handle`, a state of RUN is followed by a read by it, beside the link, so that its
    // failure is judged by the prober rather than counted as the link's at once; not after a
    // state read that was answered slowly (0.1 s).
    bool ask(std::uint64_t ticket, const ads::AmsAddr& target, bool beside,
             std::optional<HandleRead> handle = std::nullopt);
    // Ends the thread after the read that runs.
    void stop();

  private:
    struct Ask {
        std::uint64_t ticket;
        ads::AmsAddr target;
        bool beside;
        std::optional<HandleRead> handle;
    };
    void loop();
    Result read(const Ask& ask);

    SupervisedClient& client_;
    const Done done_;
    std::mutex lock_;  // guards what follows
    std::condition_variable wake_;
    std::optional<Ask> asked_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarsen::detail
