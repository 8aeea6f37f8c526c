// The virtual PLC under abuse: well-behaved clients keep working while another client opens
// hundreds of bad connections, and the server holds nothing of them afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualPlc.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/StreamProcessor.h"
#include "tests/sim/RawClient.h"
#include "tests/support/Eventually.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
using std::chrono::milliseconds;

ByteVector portConnect() {
    return encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); });
}

using Clock = std::chrono::steady_clock;

// A client that makes port connect and then writes and reads back grTargetPosition through its
// own handle, kValues times. All clients share the one variable (as on a real PLC), so another
// client's write may come between a write and its read; each value is unique (client c writes
// c * kValues + n + 1 as its n-th value), and every request is timed, so that each value read can
// be checked against the writes that may have been the last before it.
class WritingClient {
  public:
    static constexpr int kValues = 1000;

    struct Timed {
        Clock::time_point sent;  // taken before the request was sent
        Clock::time_point done;  // taken after its reply came
    };
    struct Read : Timed {
        long value = 0;  // the whole number read back
    };

    WritingClient(std::uint16_t port, int id) : client_(port), id_(id) {}

    // Port connect and the handle, taken before the abuse begins. A connection that has sent a
    // whole frame is no longer half-open, so the server's limit on those cannot close it however
    // slowly the client's thread gets going; one that holds a handle is never closed to make
    // room when the abuse fills the server. Empty on success, else what went wrong.
    std::string connect() {
        if (!client_.send(portConnect())) return "port connect not sent";
        const auto connectReply = client_.receiveFrame();
        if (!connectReply) return "no port connect reply";
        const auto assigned = fr::decodePortConnectReply(*connectReply);
        if (!assigned) return "bad port connect reply";
        self_ = *assigned;
        Timed handleTime;
        const auto handleReply =
            ask([](fr::AmsRoute r) { return handleRequest("GVL_VISU.grTargetPosition", 4, r); },
                handleTime);
        if (!handleReply) return "handle request failed";
        handle_ = fromLe32(handleReply->data);
        return "";
    }

    // Empty when every request was answered with success, else what went wrong first.
    std::string run() {
        if (self_.port == 0 || handle_ == 0) return "no port connect or no handle";
        const std::uint32_t handle = handle_;
        writes.resize(kValues);
        reads.resize(kValues);
        for (int n = 0; n < kValues; ++n) {
            const auto i = static_cast<std::size_t>(n);
            const ByteVector value = floatBytes(static_cast<float>(valueOf(id_, n)));
            if (!ask(
                    [&](fr::AmsRoute r) {
                        return writeRequest(ads::ADSIGRP_SYM_VALBYHND, handle, value, r);
                    },
                    writes[i]))
                return "write " + std::to_string(n) + " failed";
            const auto read = ask(
                [&](fr::AmsRoute r) {
                    return readRequest(ads::ADSIGRP_SYM_VALBYHND, handle, 4, r);
                },
                reads[i]);
            if (!read || read->data.size() != 4) return "read " + std::to_string(n) + " failed";
            const float got = floatOf(read->data);
            reads[i].value = static_cast<long>(got);
            if (static_cast<float>(reads[i].value) != got) return "read back a fraction";
        }
        return {};
    }

    static long valueOf(int client, int n) { return long{client} * kValues + n + 1; }

    void vanish() { client_.close(); }  // no port close, no release: the server must clean up

    std::vector<Timed> writes;  // by n
    std::vector<Read> reads;    // the read after each write

  private:
    // A reply must carry this request's invoke id, come to this client's port and succeed.
    template <class MakeRequest>
    std::optional<Reply> ask(MakeRequest makeRequest, Timed& timed) {
        ++invokeId_;
        const ads::AmsAddr plc{self_.netId, 851};
        const ByteVector request = makeRequest(fr::AmsRoute{plc, self_, invokeId_});
        timed.sent = Clock::now();
        if (!client_.send(request)) return std::nullopt;
        const auto frame = client_.receiveFrame();
        timed.done = Clock::now();
        if (!frame) return std::nullopt;
        Reply reply = parseReply(*frame);
        if (reply.header.invokeId != invokeId_ || reply.header.target.port != self_.port ||
            !reply.result || *reply.result != 0)
            return std::nullopt;
        return reply;
    }

    RawClient client_;
    int id_;
    ads::AmsAddr self_{};
    std::uint32_t invokeId_ = 0;
    std::uint32_t handle_ = 0;
};

// Checks every read of every client against the writes: the value read was written by someone,
// that write began before the read ended, and it had not ended before the reader's own write
// began (then the reader's write would have overwritten it). A lost write, a stale value or a
// reply of another client breaks one of these. Returns the faults found, and counts the reads
// that gave back the reader's own value.
std::vector<std::string> checkReads(const std::vector<std::unique_ptr<WritingClient>>& clients,
                                    int& ownReadBacks) {
    std::vector<std::string> faults;
    const auto count = static_cast<long>(clients.size());
    for (std::size_t c = 0; c < clients.size(); ++c) {
        const WritingClient& reader = *clients[c];
        for (std::size_t n = 0; n < reader.reads.size(); ++n) {
            const long value = reader.reads[n].value;
            const std::string where =
                "client " + std::to_string(c) + " read " + std::to_string(n) + ": ";
            if (value < 1 || value > count * WritingClient::kValues) {
                faults.push_back(where + std::to_string(value) + ", a value nobody wrote");
                continue;
            }
            const auto writer = static_cast<std::size_t>((value - 1) / WritingClient::kValues);
            const auto m = static_cast<std::size_t>((value - 1) % WritingClient::kValues);
            const WritingClient::Timed& write = clients[writer]->writes[m];
            if (write.sent > reader.reads[n].done)
                faults.push_back(where + "a value written after the read");
            if (write.done < reader.writes[n].sent)
                faults.push_back(where + "a value overwritten by its own write");
            ownReadBacks += writer == c && m == n ? 1 : 0;
        }
    }
    return faults;
}

// The bad connections, by what they send.
enum class Bad { Garbage, HugeLength, HalfFrame, Nothing, HandleThenVanish, Hog };

struct Abused {
    int opened = 0;
    int notClosed = 0;  // connections the server should have closed and did not
};

// Opens `count` bad connections at once, of `kind` or round all kinds, and waits until the server
// has closed those it must close.
Abused abuse(std::uint16_t port, int count, std::mt19937& random,
             std::optional<Bad> only = std::nullopt) {
    struct Open {
        Bad kind;
        std::unique_ptr<RawClient> client;
    };
    std::vector<Open> open;
    for (int i = 0; i < count; ++i) {
        const Bad kind = only ? *only : static_cast<Bad>(i % 5);
        auto client = std::make_unique<RawClient>(port, milliseconds(5000));
        if (!client->connected()) continue;
        switch (kind) {
            case Bad::Garbage: {
                ByteVector bytes(1 + random() % 300);
                for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
                client->send(bytes);
                break;
            }
            case Bad::HugeLength: {
                ByteVector header = {0, 0};
                const ByteVector length = le32(i % 2 ? 0xFFFFFFFFU : kMaxPayloadLength + 1);
                header.insert(header.end(), length.begin(), length.end());
                client->send(header);
                break;
            }
            case Bad::HalfFrame: {
                const ByteVector request = handleRequest("GVL_VISU.gbMoveX_FW");
                client->send(ByteVector(request.begin(), request.begin() + 1 + i % 40));
                break;
            }
            case Bad::Nothing:
                break;
            case Bad::HandleThenVanish:
                client->send(portConnect());
                client->send(handleRequest("GVL_VISU.gbMoveX_FW"));
                break;
            case Bad::Hog:  // a whole frame, then it holds the connection: no time limit applies
                client->send(handleRequest("GVL_VISU.gbMoveX_FW"));
                break;
        }
        open.push_back({kind, std::move(client)});
    }
    Abused result;
    result.opened = static_cast<int>(open.size());
    // Every hog is held until the server has answered it or closed it on accept, so that they
    // are all open at once as far as the server can see.
    for (auto& [kind, client] : open)
        if (kind == Bad::Hog) client->receiveFrame();
    for (auto& [kind, client] : open) {
        if (kind == Bad::Garbage || kind == Bad::HandleThenVanish || kind == Bad::Hog) {
            // The client goes away without a port close; random bytes may leave any state.
            if (kind == Bad::HandleThenVanish) client->receiveFrame();
            client->close();
        } else if (!client->closedByServer()) {
            ++result.notClosed;
        }
    }
    return result;
}

TEST(VirtualPlcUnderAbuse, GoodClientsLoseNothingAndBadConnectionsLeaveNothingBehind) {
    ServerOptions options;
    options.frameTimeout = milliseconds(1000);  // the half-open limit, shorter for the test
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());

    constexpr int kClients = 64;
    std::vector<std::unique_ptr<WritingClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<WritingClient>(plc.port(), i));
        ASSERT_EQ(clients.back()->connect(), "") << "client " << i;
    }
    // They are all served before the abuse begins, so that the cap counts them first.
    ASSERT_TRUE(eventually([&] { return plc.connectionCount() == kClients; }));
    std::vector<std::string> outcomes(kClients);
    std::atomic<int> running{kClients};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            outcomes[static_cast<std::size_t>(i)] = clients[static_cast<std::size_t>(i)]->run();
            --running;
        });
    }

    // While they run: as many connections that hold on as the cap allows, so that with the 64
    // the cap refuses some; then rounds of 100 of the other kinds, 400 to 1000 in all.
    std::mt19937 random(7);
    const Abused hogs =
        abuse(plc.port(), static_cast<int>(options.maxConnections), random, Bad::Hog);
    Abused total = hogs;
    for (int round = 0; round < 4 || (running > 0 && round < 10); ++round) {
        const Abused some = abuse(plc.port(), 100, random);
        total.opened += some.opened;
        total.notClosed += some.notClosed;
    }
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(outcomes[static_cast<std::size_t>(i)], "") << "client " << i;
    EXPECT_EQ(total.notClosed, 0) << "half frames, silence and huge lengths are closed";
    // A hog whose frame its thread has not read yet counts as idle without handles: on a busy
    // machine the cap may close one to admit the next rather than refuse that.
    const ServerStats stats = plc.stats();
    EXPECT_GE(stats.refused + stats.evicted,
              static_cast<std::uint64_t>(kClients + hogs.opened) - options.maxConnections)
        << "the cap refused every connection beyond it, or made room for it";
    int ownReadBacks = 0;
    const std::vector<std::string> faults = checkReads(clients, ownReadBacks);
    EXPECT_TRUE(faults.empty()) << faults.size() << " reads wrong, the first: " << faults[0];
    RecordProperty("bad_connections", total.opened);
    RecordProperty("refused_by_the_cap", static_cast<int>(plc.stats().refused));
    RecordProperty("own_values_read_back", ownReadBacks);

    // The PLC still answers, and the good clients' handles are there until they go.
    RawClient probe(plc.port());
    EXPECT_EQ(probe.ask(handleRequest("GVL_VISU.grTargetPosition")).result, 0U);
    EXPECT_TRUE(eventually([&] { return plc.stats().handles == kClients + 1; }))
        << plc.stats().handles << " handles held";
    for (auto& client : clients) client->vanish();
    probe.close();

    // Every connection was seen, and nothing of the closed ones is left: no record, no handle,
    // no AMS port.
    const auto expectedConnections = static_cast<std::uint64_t>(total.opened + kClients + 1);
    EXPECT_TRUE(eventually([&] {
        const ServerStats now = plc.stats();
        return now.accepted + now.refused == expectedConnections && now.connections == 0 &&
               now.connectionRecords == 0 && now.handles == 0 && now.amsPorts == 0;
    })) << "seen "
        << plc.stats().accepted + plc.stats().refused << " of " << expectedConnections
        << ", records " << plc.stats().connectionRecords << ", handles " << plc.stats().handles
        << ", ports " << plc.stats().amsPorts;
    RawClient after(plc.port());
    EXPECT_EQ(after.ask(handleRequest("GVL_VISU.gbMoveY_FW")).result, 0U);
}

// Connections that hoard the server: each sends one 6-byte frame (an AMS packet with no
// payload, which the server ignores) or nothing, and stays silent. A full server makes room for
// a new client by closing the one idle the longest, but never one that holds a handle.
TEST(VirtualPlcUnderAbuse, IdleHoardersMakeRoomForGoodClientsAndHoldersOfHandlesAreKept) {
    const ServerOptions options;  // the cap of 256, the half-open limit of 10 s
    VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());

    constexpr int kHolders = 4;
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<RawClient>(plc.port()));
        ASSERT_EQ(holders.back()->ask(handleRequest("GVL_VISU.grPosPin1X")).result, 0U);
    }
    constexpr int kHoarders = 300;
    const ByteVector emptyPacket = {0, 0, 0, 0, 0, 0};
    std::vector<std::unique_ptr<RawClient>> hoarders;
    for (int i = 0; i < kHoarders; ++i) {
        hoarders.push_back(std::make_unique<RawClient>(plc.port()));
        if (i % 2 == 0) hoarders.back()->send(emptyPacket);
    }
    ASSERT_TRUE(eventually([&] { return plc.connectionCount() == options.maxConnections; }));
    std::this_thread::sleep_for(milliseconds(200));  // the hoarders have sat idle a while

    // Each good client stays, so that each needs a place of its own.
    std::vector<std::unique_ptr<RawClient>> goodClients;
    for (int n = 0; n < 3; ++n) {
        const auto began = Clock::now();
        goodClients.push_back(std::make_unique<RawClient>(plc.port(), milliseconds(1000)));
        RawClient& good = *goodClients.back();
        ASSERT_TRUE(good.connectPort()) << "good client " << n;
        const Reply handle = good.ask(handleRequest("GVL_VISU.grTargetPosition"));
        ASSERT_EQ(handle.result, 0U);
        EXPECT_EQ(good.ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, fromLe32(handle.data), 4)).result,
                  0U);
        EXPECT_LT(Clock::now() - began, milliseconds(1000)) << "good client " << n;
    }
    EXPECT_GE(plc.stats().evicted, 3U);
    EXPECT_LE(plc.connectionCount(), options.maxConnections);

    for (auto& holder : holders)
        EXPECT_EQ(holder->ask(handleRequest("GVL_VISU.grPosPin1Y")).result, 0U)
            << "a client holding a handle is never closed to make room";
    EXPECT_EQ(plc.handleCount(), std::size_t{kHolders * 2} + goodClients.size());
}

}  // namespace
}  // namespace tarsen::sim
