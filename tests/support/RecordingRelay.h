// A TCP relay on loopback that records every byte it passes on, each way, connection by
// connection: what went over the wire between a client and its server, to hold a capture
// against. It can also cut every connection at once (a lost line), and pass the server's bytes
// on in pieces of a fixed size whatever the frames (held until a piece is full, or until nothing
// more came for 3 ms), so that the client's receives split and join frames as a slow network
// does. Each connection it accepts is relayed to the server's port on loopback; all is stopped
// and joined by the destructor.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/Socket.h"

namespace tarsen::test {

class RecordingRelay {
  public:
    struct Recording {
        std::vector<std::uint8_t> toServer;
        std::vector<std::uint8_t> toClient;
        std::vector<std::size_t> toClientSends;  // where in toClient each send to the client ended
    };

    // `pieceToClient`: the server's bytes go on in sends of this many bytes, 1 ms apart (0: as
    // they came).
    explicit RecordingRelay(std::uint16_t serverPort, std::size_t pieceToClient = 0)
        : serverPort_(serverPort),
          piece_(pieceToClient),
          listener_(ads::net::Listener::listen("127.0.0.1", 0)) {
        if (listener_.valid()) acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~RecordingRelay() {
        stopping_ = true;
        listener_.shutdown();
        if (acceptor_.joinable()) acceptor_.join();
        cutAll();
        for (Pipe& pipe : pipes_) {
            pipe.up.join();
            pipe.down.join();
        }
    }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    std::uint16_t port() const noexcept { return listener_.port(); }

    // One recording per connection accepted, in the order they were accepted.
    std::vector<Recording> recordings() const {
        std::lock_guard lock(mutex_);
        std::vector<Recording> all;
        for (const Pipe& pipe : pipes_) all.push_back(pipe.recording);
        return all;
    }

    // Ends every connection now, both ways, as a line that is lost.
    void cutAll() {
        std::lock_guard lock(mutex_);
        for (Pipe& pipe : pipes_) {
            pipe.client.shutdown();
            pipe.server.shutdown();
        }
    }

  private:
    struct Pipe {
        ads::net::Socket client;
        ads::net::Socket server;
        Recording recording;
        std::thread up;
        std::thread down;
    };

    void acceptLoop() {
        while (!stopping_) {
            ads::net::Socket client = listener_.accept(std::chrono::milliseconds(50));
            if (!client) continue;
            ads::net::Socket server = ads::net::Socket::connect("127.0.0.1", serverPort_,
                                                                std::chrono::milliseconds(2000));
            std::lock_guard lock(mutex_);
            Pipe& pipe = pipes_.emplace_back();
            pipe.client = std::move(client);
            pipe.server = std::move(server);
            pipe.up = std::thread([this, &pipe] { pass(pipe, pipe.client, pipe.server, true); });
            pipe.down = std::thread([this, &pipe] { pass(pipe, pipe.server, pipe.client, false); });
        }
    }

    // Takes what `from` sends and hands it to `to`; at the end of either, ends both.
    void pass(Pipe& pipe, ads::net::Socket& from, ads::net::Socket& to, bool toServer) {
        using ads::net::Clock;
        const bool inPieces = !toServer && piece_ != 0;
        std::vector<std::uint8_t> chunk(65536);
        std::vector<std::uint8_t> held;
        for (;;) {
            const auto wait = std::chrono::milliseconds(inPieces && !held.empty() ? 3 : 50);
            const auto got = from.receive(chunk, Clock::now() + wait);
            if (got.status == ads::net::IoStatus::Timeout) {
                if (!held.empty() && !forward(pipe, to, held, held.size(), toServer)) break;
                if (stopping_) break;
                continue;
            }
            if (got.status != ads::net::IoStatus::Ok) break;
            held.insert(held.end(), chunk.begin(), chunk.begin() + got.bytes);
            const std::size_t ready = inPieces ? held.size() / piece_ * piece_ : held.size();
            if (!forward(pipe, to, held, ready, toServer)) break;
        }
        from.shutdown();
        to.shutdown();
    }

    // Sends the first `size` bytes of `held` (in pieces, 1 ms apart, to the client when asked
    // for), records what was sent, and drops it from `held`.
    bool forward(Pipe& pipe, ads::net::Socket& to, std::vector<std::uint8_t>& held,
                 std::size_t size, bool toServer) {
        const std::size_t piece = toServer || piece_ == 0 ? size : piece_;
        for (std::size_t at = 0; at < size; at += piece) {
            if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto part = std::span(held).subspan(at, std::min(piece, size - at));
            const auto deadline = ads::net::Clock::now() + std::chrono::seconds(2);
            if (to.sendAll(part, deadline).status != ads::net::IoStatus::Ok) return false;
            std::lock_guard lock(mutex_);
            auto& into = toServer ? pipe.recording.toServer : pipe.recording.toClient;
            into.insert(into.end(), part.begin(), part.end());
            if (!toServer) pipe.recording.toClientSends.push_back(into.size());
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(size));
        return true;
    }

    const std::uint16_t serverPort_;
    const std::size_t piece_;
    ads::net::Listener listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::list<Pipe> pipes_;  // a list: the threads hold their pipe's address
    std::thread acceptor_;
};

}  // namespace tarsen::test
