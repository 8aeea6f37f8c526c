/*
 * Accepts clients on a loopback port and gives each its own connection to the server, with four
 * threads to carry the bytes between the two. In each direction a reader queues what it receives
 * with the time it may leave, and a writer sleeps until then and sends it, so the order is kept
 * and the delays of successive chunks overlap. A relay stays in memory until the DelayLine is
 * destroyed, even if its connection ended earlier.
 */
#include "bench/DelayLine.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>

namespace tarsen::bench {

namespace net = ads::net;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kPoll = std::chrono::milliseconds(20);  // how often a waiting thread looks up
constexpr auto kSendBound = std::chrono::seconds(5);
}  // namespace

// One connection: the client's socket and the server's, and for each direction a thread that
// reads and stamps each chunk and one that sends it when its time has come.
class DelayLine::Relay {
  public:
    Relay(net::Socket client, net::Socket server, std::chrono::milliseconds oneWay)
        : client_(std::move(client)), server_(std::move(server)), oneWay_(oneWay) {
        // Started in the body, once stopping_ and both directions exist, because the threads use
        // them at once.
        up_.start(*this, client_, server_);
        down_.start(*this, server_, client_);
    }
    ~Relay() {
        // Set before the shutdowns, so that a thread they wake finds it true. Chunks still waiting
        // for their time are dropped.
        stopping_ = true;
        client_.shutdown();
        server_.shutdown();
        up_.join();
        down_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

  private:
    struct Chunk {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    struct Direction {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<Chunk> queue;
        bool ended = false;
        std::thread reader, writer;

        void start(Relay& relay, net::Socket& from, net::Socket& to) {
            reader = std::thread([&relay, &from, this] { relay.read(*this, from); });
            writer = std::thread([&relay, &to, this] { relay.write(*this, to); });
        }
        void join() {
            {
                // Taking the lock after stopping_ is set means the writer is either asleep or yet
                // to test its condition, so it can't miss the wake-up below.
                std::lock_guard guard(lock);
                ended = true;
            }
            ready.notify_all();
            if (reader.joinable()) reader.join();
            if (writer.joinable()) writer.join();
        }
    };

    void read(Direction& d, net::Socket& from) {
        std::array<std::uint8_t, 16384> chunk{};
        while (!stopping_) {
            const net::IoResult got = from.receive(chunk, Clock::now() + kPoll);
            if (got.status == net::IoStatus::Timeout) continue;
            std::lock_guard guard(d.lock);
            if (got.status != net::IoStatus::Ok) {
                d.ended = true;
                d.ready.notify_all();
                return;
            }
            // With oneWay_ at 10 ms, chunks read at 100 and 103 ms fall due at 110 and 113 ms. One
            // reader stamps them all, so the front of the queue is due first.
            d.queue.push_back({Clock::now() + oneWay_, {chunk.begin(), chunk.begin() + got.bytes}});
            d.ready.notify_all();
        }
    }

    void write(Direction& d, net::Socket& to) {
        std::unique_lock guard(d.lock);
        for (;;) {
            d.ready.wait(guard, [&] { return !d.queue.empty() || d.ended || stopping_; });
            if (d.queue.empty() || stopping_) break;  // ended, and all was passed on
            if (Clock::now() < d.queue.front().due) {
                // A newly queued chunk also notifies, but only stopping_ ends this wait early,
                // since the front chunk stays the next to go.
                d.ready.wait_until(guard, d.queue.front().due, [&] { return stopping_.load(); });
                continue;
            }
            Chunk chunk = std::move(d.queue.front());
            d.queue.pop_front();
            // Unlocked while sending, so that the reader can go on stamping chunks as they arrive,
            // even if the send blocks.
            guard.unlock();
            const bool sent =
                to.sendAll(chunk.bytes, Clock::now() + kSendBound).status == net::IoStatus::Ok;
            guard.lock();
            if (!sent) break;
        }
        // The line ends as a whole when either side ends.
        client_.shutdown();
        server_.shutdown();
    }

    net::Socket client_;
    net::Socket server_;
    const std::chrono::milliseconds oneWay_;
    std::atomic<bool> stopping_{false};
    Direction up_, down_;
};

DelayLine::DelayLine(std::uint16_t serverPort, std::chrono::milliseconds oneWay)
    : serverPort_(serverPort), oneWay_(oneWay), listener_(net::Listener::listen("127.0.0.1", 0)) {
    if (listener_.valid()) acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayLine::~DelayLine() {
    stopping_ = true;
    listener_.shutdown();
    // Joined before the relays are cleared, so that no new one can be added afterwards.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard guard(lock_);
    relays_.clear();
}

void DelayLine::acceptLoop() {
    while (!stopping_) {
        net::Socket client = listener_.accept(kPoll * 10);
        if (!client) continue;
        net::Socket server =
            net::Socket::connect("127.0.0.1", serverPort_, std::chrono::milliseconds(2000));
        if (!server) continue;
        std::lock_guard guard(lock_);
        relays_.push_back(std::make_unique<Relay>(std::move(client), std::move(server), oneWay_));
    }
}

}  // namespace tarsen::bench
