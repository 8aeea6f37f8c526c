// The panel's server over loopback, against the in-process virtual PLC: its limits, who gets in
// (token, Host, Origin), how commands are taken or refused, and what the pages are told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "ads/TcpRouterClient.h"
#include "link/LinkSupervisor.h"
#include "panel/ActionRecord.h"
#include "panel/Beast.h"
#include "panel/ControlDesk.h"
#include "panel/EventHub.h"
#include "panel/Server.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Eventually.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/ScopedLocale.h"

namespace tarsen::panel {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using test::eventually;
using ::testing::HasSubstr;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kViewerToken = "fedcba9876543210fedcba9876543210";

// One message from the panel, {"event": name, "data": ...}, taken apart by Page::read. What `data`
// holds depends on the name: a "text" has a kind and a text, a "state" the link's phase, a "reply"
// the fate of a command.
struct Event {
    std::string name;
    Json data;
};

// What a plain TCP client got for the bytes it sent: all it read until the panel closed the
// connection or `limit` passed.
struct Exchange {
    std::string received;
    // Stays false when `limit` ends the exchange, as then no handler runs to set it; an end of
    // stream and a reset both count as a close.
    bool closedByPanel = false;
    // Time from sending to the close, and 0 when the panel did not close in time. A test that
    // compares it with a lower bound above 0 therefore fails too if the connection outlived the
    // limit.
    milliseconds elapsed{0};
};

// Runs on the calling thread: the connect blocks, then run_for drives the write and the reads
// until the panel closes or `limit` is over. On the limit the pending read is simply destroyed
// with its context. The request is sent byte for byte, so it may be half a header, not HTTP, or
// nothing at all.
Exchange exchange(std::uint16_t port, const std::string& request, milliseconds limit) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    Exchange result;
    const auto start = std::chrono::steady_clock::now();
    // Written asynchronously so that reading goes on meanwhile: the panel may refuse a long
    // request and close before it has taken all of it. The write's error is dropped for the same
    // reason; what was received decides.
    asio::async_write(socket, asio::buffer(request), [](boost::system::error_code, std::size_t) {});
    std::array<char, 4096> chunk{};
    std::function<void()> readMore = [&] {
        socket.async_read_some(
            asio::buffer(chunk), [&](boost::system::error_code error, std::size_t n) {
                result.received.append(chunk.data(), n);
                if (error) {
                    result.closedByPanel = error != asio::error::operation_aborted;
                    result.elapsed = std::chrono::duration_cast<milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    return;
                }
                readMore();
            });
    };
    readMore();
    io.run_for(limit);
    return result;
}

// The opcodes of the frames that the panel sent (unmasked, as a server's are), in order.
std::vector<int> opcodesOf(const std::string& bytes) {
    std::vector<int> opcodes;
    std::size_t at = 0;
    // Walks from one frame header to the next; each step moves by the header and the payload,
    // whose content is not looked at. A payload cut off at the end still has its opcode counted, a
    // header cut off does not.
    while (at + 2 <= bytes.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::size_t length = byte(at + 1) & 0x7f;
        std::size_t header = 2;
        // A length of 126 says that the real one is in the next two bytes, 127 in the next eight,
        // high byte first. The bytes 0x01 0x2C give 1 << 8 | 0x2C, which is 300, behind a header
        // of 4 bytes.
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (at + header > bytes.size()) break;
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = length << 8 | byte(at + i);
        }
        // The low four bits: 0x81, a whole text frame, gives 1, and 0x89, a ping, gives 9.
        opcodes.push_back(byte(at) & 0x0f);
        at += header + length;
    }
    return opcodes;
}

// A page that shows the token and reads all that comes, but never writes again: it answers no
// ping. What it got until the panel closed the connection or `limit` passed.
Exchange silentAfterToken(std::uint16_t port, milliseconds limit) {
    // Speaks the protocol by hand on a bare socket, because the WebSocket client that Page uses
    // answers pings by itself whenever it reads. This one reads the pings as bytes and leaves them
    // unanswered.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n\r\n");
    const std::string token = Json{{"token", kToken}}.dump();
    // One final text frame. A client must mask its frames; with a mask of zeros the payload goes
    // out unchanged. The token message is 10 + 32 + 2 = 44 bytes, below 126, so its length fits in
    // the second byte: 0x80 | 44 is 0xAC. A longer message would need the extended length.
    std::string frame{'\x81', static_cast<char>(0x80 | token.size()), 0, 0, 0, 0};  // mask 0
    asio::write(socket, asio::buffer(frame + token));
    Exchange result;
    result.received.assign(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    // read_until may take in more than it was asked for. What follows the blank line belongs to
    // the frames and is kept; the 4 is the length of the characters that end the header.
    result.received.erase(0, result.received.find("\r\n\r\n") + 4);
    const auto start = std::chrono::steady_clock::now();
    std::array<char, 4096> chunk{};
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code error,
                                                        std::size_t n) {
            result.received.append(chunk.data(), n);
            if (!error) return readMore();
            result.closedByPanel = error != asio::error::operation_aborted;
            result.elapsed =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        });
    };
    readMore();
    io.run_for(limit);
    return result;
}

// One page on the panel's WebSocket, served on a thread of its own. It sends `token` as its
// first message unless that is empty; a page made with `reads` false never reads.
class Page {
  public:
    // The handshake and the token are sent synchronously, before the thread exists, so the token
    // is sure to be the first message and the constructor may touch the stream without a lock.
    // From the thread's start on, the stream belongs to that thread.
    Page(std::uint16_t port, const std::string& token, const std::string& origin = {},
         bool reads = true)
        : ws_(io_) {
        tcp::socket& socket = ws_.next_layer();
        socket.open(tcp::v4());
        // Set after open, which creates the socket, and before connect, so that the small buffer
        // holds from the start of the connection: what the panel sends soon has nowhere to go.
        if (!reads) socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        if (!origin.empty())
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) { request.set("Origin", origin); }));
        websocket::response_type response;
        boost::system::error_code error;
        // With an error code, a refused handshake is no exception: the status can be read, the
        // page counts as closed at once, and no thread is started.
        ws_.handshake(response, "127.0.0.1:" + std::to_string(port), "/ws", error);
        handshakeStatus_ = response.result_int();
        if (error) {
            closed_ = true;
            return;
        }
        if (!token.empty()) ws_.write(asio::buffer(Json{{"token", token}}.dump()));
        if (reads) read();
        // run ends when no work is left. A page that does not read has none, so its thread ends at
        // once and the open socket just stands there until the page is destroyed. For a reading
        // page the pending read keeps it going.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The close is posted because the stream is used on the page's thread. It breaks off the
    // pending read, whose handler starts no other, so run returns and the join ends. The members
    // that the handlers use are destroyed after that.
    ~Page() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            ws_.next_layer().close(ignored);
        });
        if (thread_.joinable()) thread_.join();
    }

    int handshakeStatus() const { return handshakeStatus_; }

    // Returns before anything is sent. The outbox is used on the page's thread alone, so it needs
    // no lock, and a size of 1 after the push means that no write was running; otherwise the
    // running one goes on to this text when it is done.
    void send(const std::string& text) {
        asio::post(io_, [this, text] {
            outbox_.push_back(text);
            if (outbox_.size() == 1) writeNext();
        });
    }
    void send(const Json& message) { send(message.dump()); }

    // The condition runs under the mutex, on the calling thread, once at the start and again on
    // each wake, with all events since the page opened. It must look at its argument alone:
    // calling events() or closed() inside would lock the same mutex twice. After the timeout the
    // result is the condition's last answer.
    template <class Condition>
    bool waitFor(Condition condition, milliseconds timeout = milliseconds(10'000)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return condition(events_); });
    }
    // A copy, so a test can walk through it while the page's thread adds more. Its size serves the
    // tests as a mark: what is at or after that index came later.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // True at once for a page whose handshake failed. The close is noticed by the pending read, so
    // for a page made with `reads` false this would wait out its timeout.
    bool waitForClose(milliseconds timeout = milliseconds(10'000)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return closed_; });
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Meaningful after waitForClose: the reason is stored under the same lock as closed_, before
    // the waiters are woken. A page whose handshake failed has none to tell.
    websocket::close_reason closeReason() {
        std::lock_guard lock(mutex_);
        return reason_;
    }

  private:
    // Each handler takes one message and then starts the next read, so there is one read at a
    // time, as the stream requires. Starting it under the mutex is no deadlock: its handler runs
    // later from run, not inside the call.
    void read() {
        ws_.async_read(buffer_, [this](boost::system::error_code error, std::size_t) {
            std::lock_guard lock(mutex_);
            if (error) {
                closed_ = true;
                reason_ = ws_.reason();
                arrived_.notify_all();
                return;
            }
            // A message that is not JSON would throw on this thread and end the program, so a
            // malformed event cannot pass unseen.
            const Json message = Json::parse(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            events_.push_back({message["event"], message["data"]});
            arrived_.notify_all();
            read();
        });
    }
    void writeNext() {
        // The buffer refers to the string in the outbox, which must stay where it is until the
        // handler pops it; push_back on a deque leaves references to its elements valid. The
        // stream allows one write at a time, hence the queue.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [this](boost::system::error_code error, std::size_t) {
                            // After a failed write its text stays in the outbox, so later sends
                            // find the size above 1 and start nothing. The close is reported by
                            // the read.
                            if (error) return;
                            outbox_.pop_front();
                            if (!outbox_.empty()) writeNext();
                        });
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    int handshakeStatus_ = 0;
    // Guards events_, closed_ and reason_, which the page's thread writes and the test's thread
    // reads.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
    bool closed_ = false;
    websocket::close_reason reason_;
    std::thread thread_;
};

// Keeps the order of arrival. The kinds used below are "command" for a command that was taken,
// "message", "error" and "reason" for what the link says, and "recovery", "recovered" and
// "shutdown" for texts that belong to those events.
std::vector<std::string> textsOf(const std::vector<Event>& events, const std::string& kind) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (e.name == "text" && e.data["kind"] == kind) out.push_back(e.data["text"]);
    return out;
}

// States come on joining as well as on a change, so the first entry is the phase the page found
// and the last the newest it was told.
std::vector<std::string> statesOf(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (e.name == "state") out.push_back(e.data["link"]);
    return out;
}

std::vector<Json> repliesOf(const std::vector<Event>& events) {
    std::vector<Json> out;
    for (const Event& e : events)
        if (e.name == "reply") out.push_back(e.data);
    return out;
}

// The lines a page shows for its refused commands, in the order of the replies.
std::vector<std::string> refusalsOf(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Json& reply : repliesOf(events))
        if (reply["accepted"] == false) out.push_back(reply["text"]);
    return out;
}

// No event, of any name or kind, tells of a refusal: a refused command is its own page's only.
void expectNoRefusalIn(const std::vector<Event>& events) {
    for (const Event& e : events)
        EXPECT_THAT(e.data.dump(), ::testing::Not(HasSubstr("refused"))) << e.name;
}

// hello is the first event of a page that was let in. One turned away gets "refused" in that
// place, so this stays false for it.
bool hasHello(const std::vector<Event>& events) {
    return !events.empty() && events.front().name == "hello";
}

// The whole panel in one process: a virtual PLC, router clients over loopback, the supervisor with
// its link, the desk that takes commands, and the server. build() makes them in the order in which
// they use one another, and TearDown ends the server, the desk and the supervisor in the opposite
// order.
struct PanelServer : ::testing::Test {
    sim::VirtualPlc plc{[] {
        sim::ServerOptions options;
        // At 100 units a second the way from 10 to 100 takes 0.9 s, long enough to send a command
        // while the stage moves.
        options.stage.speed = 100.0;
        return options;
    }()};
    std::unique_ptr<ads::TcpRouterClient> linkRouter;
    std::unique_ptr<ads::TcpRouterClient> watchRouter;
    std::unique_ptr<EventHub> hub;
    std::unique_ptr<LinkSupervisor> supervisor;
    // Owned by the supervisor; a plain pointer noted when the link is made, and not valid once the
    // supervisor is gone.
    PanelLink* link = nullptr;
    std::unique_ptr<ControlDesk> desk;
    std::unique_ptr<Server> server;
    std::string host;                // the Host header of the panel's own requests
    ActionRecord* record = nullptr;  // given to the desk by build()

    void SetUp() override { build(false); }
    // `sharedWatch`: the watch reads through the link's router client, as over the direct link,
    // which `direct` chooses.
    void build(bool sharedWatch, bool direct = false, ServerLimits limits = {},
               std::size_t ringLimit = 4096, SupervisorOptions options = {}) {
        ASSERT_TRUE(plc.running() || plc.start());
        ads::TcpRouterClient::Direct toPlc;
        toPlc.host = "127.0.0.1";
        toPlc.port = plc.port();
        toPlc.plcNetId = sim::kDefaultNetId;
        toPlc.timeout = milliseconds(1000);
        linkRouter = direct ? std::make_unique<ads::TcpRouterClient>(toPlc)
                            : std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port(),
                                                                     milliseconds(1000));
        if (!sharedWatch)
            watchRouter =
                std::make_unique<ads::TcpRouterClient>("127.0.0.1", plc.port(), milliseconds(1000));
        hub = std::make_unique<EventHub>(R"({"travel":{"min":0,"max":100}})", 1000, ringLimit);
        options.watch = sharedWatch ? PortUse::Shared : PortUse::Own;
        options.watchRouter = watchRouter.get();
        // The factory must have run by the time the desk is made from *link below, as it is what
        // sets that pointer. The hub has to exist before it, because the link is built on it.
        supervisor = std::make_unique<LinkSupervisor>(
            *linkRouter,
            [this](ads::RouterClient& router) {
                auto made = std::make_unique<PanelLink>(router, *hub);
                link = made.get();
                return made;
            },
            options);
        ControlDeskOptions deskOptions;
        deskOptions.watchOwnsPort = !sharedWatch;
        // Null unless a derived fixture has set it before calling build(); set later it would not
        // reach the desk.
        deskOptions.record = record;
        desk = std::make_unique<ControlDesk>(*supervisor, *link, *hub, deskOptions);
        server = std::make_unique<Server>(*desk, limits);
        // Port 0 lets the system pick a free one, so runs side by side do not collide. The real
        // number is asked for afterwards and goes into the Host header, which the gate compares
        // with it.
        ASSERT_TRUE(server->start("127.0.0.1", 0, PanelTokens{kToken, kViewerToken}).ok);
        host = "127.0.0.1:" + std::to_string(server->port());
    }
    void TearDown() override {
        // desk is null when SetUp was skipped or failed early. Otherwise the link is closed first,
        // while the server and the routers still stand; then the server goes, which was built on
        // the desk.
        if (desk) desk->shutdown();
        server.reset();
        desk.reset();  // before the supervisor and the routers it uses
        supervisor.reset();
    }

    // Returns once hello has come, so the token was accepted by then. Tests that expect a page to
    // be turned away construct Page directly instead.
    std::unique_ptr<Page> page(const std::string& token = kToken) {
        auto p = std::make_unique<Page>(server->port(), token);
        EXPECT_TRUE(p->waitFor(hasHello));
        return p;
    }
    // Sends a command from `p` and waits for its reply.
    Json command(Page& p, Json message) {
        // The reply is known by number, not by id: one more than before the sending. That holds as
        // long as the page has no other command waiting for its answer. On a timeout the check
        // fails and the result is null.
        const std::size_t before = repliesOf(p.events()).size();
        p.send(message);
        Json reply;
        EXPECT_TRUE(p.waitFor([&](const auto& events) {
            const auto replies = repliesOf(events);
            if (replies.size() <= before) return false;
            reply = replies.back();
            return true;
        })) << message.dump();
        return reply;
    }
    // Open, and a live reading of the position: a jog needs one.
    void openLink(Page& p) {
        // "accepted" comes as soon as Open is taken, long before the link is open, so the state
        // and a live position are waited for as well. A failed ASSERT in a helper ends the helper;
        // the test itself goes on.
        ASSERT_EQ(command(p, {{"command", "open"}})["accepted"], true);
        ASSERT_TRUE(p.waitFor([](const auto& events) {
            const auto states = statesOf(events);
            return !states.empty() && states.back() == "open" &&
                   lastPosition(events)["live"] == true;
        }));
    }
    // The newest event of its name, found from the end. An empty object when there is none yet, so
    // that a condition can ask for a key and simply find it missing.
    static Json lastState(const std::vector<Event>& events) {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "state") return it->data;
        return Json::object();
    }
    static Json lastPosition(const std::vector<Event>& events) {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "position") return it->data;
        return Json::object();
    }
    // Judged by the newest position alone: the loop returns at the first one from the end, so an
    // earlier stop at x does not count. x is compared exactly, which suits targets such as 30 or
    // 60.5 that a REAL holds without rounding.
    bool atRestAt(Page& p, double x) {
        return p.waitFor([x](const std::vector<Event>& events) {
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (it->name == "position")
                    return it->data["ok"] == true && it->data["moving"] == false &&
                           it->data["x"] == x;
            return false;
        });
    }
    // Connection: close makes the server end the connection after its answer, so exchange returns
    // then and not after the 5 s.
    std::string get(const std::string& target, const std::string& hostHeader) {
        return exchange(server->port(),
                        "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                            "\r\nConnection: close\r\n\r\n",
                        milliseconds(5000))
            .received;
    }
};

// ---- the limits -----------------------------------------------------------------------------

struct PanelServerLimits : PanelServer {
    // Short enough to run out within a test, with the token time well below the idle time so that
    // the two can be told apart. Six connections, and ten commands at once then twenty a second,
    // are the figures the tests below calculate with.
    static ServerLimits shortLimits() {
        ServerLimits limits;
        limits.headerTime = milliseconds(300);
        limits.idleTime = milliseconds(600);
        limits.tokenTime = milliseconds(300);
        limits.maxConnections = 6;
        limits.maxQueuedBytes = 64 * 1024;
        limits.writeTime = milliseconds(2000);
        limits.commandBurst = 10;
        limits.commandsPerSecond = 20;
        return limits;
    }
    // A small ring, so that a page that does not read falls behind it soon.
    void SetUp() override { build(false, false, shortLimits(), 256); }
};

TEST_F(PanelServerLimits, EveryRequestIsBoundedInSizeAndTime) {
    const std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string post = "POST / HTTP/1.1\r\nHost: " + host + "\r\n";
    // 0x7d0 is 2000, so three chunks make a body of 6000 bytes whose total no header announces;
    // the bound has to be applied while the chunks arrive.
    std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "7d0\r\n" + std::string(2000, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        std::string what;
        std::string request;
        std::string status;     // the answer's status line begins so; empty: no answer
        // Set 50 ms under the limit that applies: 250 for the header time of 300, 550 for the idle
        // time of 600. For the answers that refuse at once it is 0.
        milliseconds closedAt;  // closed no sooner than this
    };
    const std::vector<Case> cases = {
        {"a header of 9 KiB", start + "X-Fill: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431", milliseconds(0)},
        {"header lines without end",
         start +
             [] {
                 std::string lines;
                 for (int i = 0; i < 2000; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
                 return lines;
             }(),
         "HTTP/1.1 431", milliseconds(0)},
        {"a body of 5000 bytes", post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
         "HTTP/1.1 413", milliseconds(0)},
        {"a chunked body of 6000 bytes", chunked, "HTTP/1.1 413", milliseconds(0)},
        {"a chunk line that never ends",
         post + "Transfer-Encoding: chunked\r\n\r\n10;" + std::string(20'000, 'e'), "HTTP/1.1 413",
         milliseconds(0)},
        {"a header that never ends", start, "", milliseconds(250)},
        {"a connection that says nothing", "", "", milliseconds(250)},
        {"a connection idle after its answer", start + "\r\n", "HTTP/1.1 200", milliseconds(550)},
        {"not HTTP", "\x16\x03\x01\x02\x00\r\n\r\n", "HTTP/1.1 400", milliseconds(0)},
    };
    for (const Case& c : cases) {
        const Exchange got = exchange(server->port(), c.request, milliseconds(5000));
        EXPECT_TRUE(got.closedByPanel) << c.what;
        EXPECT_GE(got.elapsed, c.closedAt) << c.what;
        if (c.status.empty())
            EXPECT_EQ(got.received, "") << c.what;
        else
            EXPECT_EQ(got.received.substr(0, c.status.size()), c.status) << c.what;
    }
}

TEST_F(PanelServerLimits, AWebSocketIsBoundedInMessageSizeAndWaitForItsToken) {
    Page silent(server->port(), "");
    EXPECT_TRUE(silent.waitForClose()) << "no token within the token time";
    EXPECT_FALSE(hasHello(silent.events()));

    Page big(server->port(), kToken);
    ASSERT_TRUE(big.waitFor(hasHello));
    big.send(std::string(5000, ' '));
    EXPECT_TRUE(big.waitForClose());
    EXPECT_EQ(big.closeReason().code, websocket::close_code::too_big);
}

TEST_F(PanelServerLimits, APageThatAnswersNoPingIsDroppedAfterTheIdleTimeAndOneThatDoesStays) {
    const milliseconds idle = shortLimits().idleTime;
    auto answering = page();  // its client answers the pings as it reads
    const Exchange silent = silentAfterToken(server->port(), milliseconds(5000));
    EXPECT_TRUE(silent.closedByPanel);
    // The ping goes out when half the idle time has passed without a word, so at 300 of the 600
    // ms; a close before that could not follow an unanswered ping.
    EXPECT_GE(silent.elapsed, idle / 2) << "not before it was pinged";
    const std::vector<int> opcodes = opcodesOf(silent.received);
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.front(), 0x1) << "it had the token: hello came first";
    EXPECT_THAT(opcodes, ::testing::Contains(0x9)) << "it was pinged before it was let go";

    // Fills up to three idle times, 1800 ms, since the silent page showed its token. By then the
    // answering page, opened before it, has outlived the limit several times over.
    std::this_thread::sleep_for(3 * idle - silent.elapsed);
    EXPECT_FALSE(answering->closed()) << "a page that answers stays past the idle time";
    // Closing a closed link changes nothing and still needs a reply, which makes it a handy proof,
    // here and below, that a page is being served.
    EXPECT_EQ(command(*answering, {{"command", "close"}})["reason"], "the link is closed");
}

TEST_F(PanelServerLimits, AtTheCapConnectionsWithoutTheTokenMakeRoomAndPagesStay) {
    auto operatorPage = page();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<tcp::socket>> silent;
    const auto connectSilent = [&] {
        contexts.push_back(std::make_unique<asio::io_context>());
        silent.push_back(std::make_unique<tcp::socket>(*contexts.back()));
        silent.back()->connect({asio::ip::make_address("127.0.0.1"), server->port()});
    };
    // Twenty silent connections and the page make 21 against a cap of 6. connect can succeed even
    // for one that the panel drops right after, so it tells nothing about the cap; the server's
    // own count is waited for.
    for (int i = 0; i < 20; ++i) connectSilent();
    EXPECT_TRUE(eventually([&] { return server->connectionCount() <= 6; }))
        << "never more than the cap";
    const Json reply = command(*operatorPage, {{"command", "close"}});
    EXPECT_EQ(reply["reason"], "the link is closed") << "the page with the token is still served";
    auto another = page();  // and a new one takes the place of a silent one
    EXPECT_FALSE(operatorPage->closed());
}

TEST_F(PanelServerLimits, APageThatDoesNotReadIsDroppedAndTheOthersAreNot) {
#ifdef _WIN32
    // Under wine every write to the page that does not read completes at once, whatever it
    // holds, so the panel never sees it stall. Not seen on Windows itself yet.
    GTEST_SKIP() << "the sockets under wine never hold a write back";
#endif
    auto reader = page();
    Page stuck(server->port(), kToken, {}, false);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    // Far more than the kernel's buffers and the hub's ring hold, in steps that a page that
    // reads keeps up with.
    const std::string filler(4000, 'f');
    // 100 steps of 20 texts of 4000 characters are 8 MB for the page that does not read. Within a
    // step the reader can fall some 20 events behind, far from the ring's 256, as the next step
    // waits until it has them all.
    constexpr int kSteps = 100;
    constexpr int kPerStep = 20;
    const std::size_t before = reader->events().size();
    for (int step = 1; step <= kSteps; ++step) {
        for (int i = 0; i < kPerStep; ++i)
            hub->publish("text", Json{{"kind", "message"}, {"text", filler}}.dump(),
                         EventHub::Keep::History);
        ASSERT_TRUE(reader->waitFor([&](const auto& events) {
            std::size_t texts = 0;  // counted from the end: the positions come between them
            for (std::size_t i = before; i < events.size(); ++i) texts += events[i].name == "text";
            return texts == static_cast<std::size_t>(step * kPerStep);
        })) << "the reader lost nothing; step "
            << step << ", reader closed " << reader->closed();
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }))
        << "the page that does not read is let go";
    EXPECT_FALSE(reader->closed());
}

TEST_F(PanelServerLimits, APageThatFloodsCommandsIsSlowedAndTheOthersAreNot) {
    const ServerLimits limits = shortLimits();
    auto flooder = page();
    auto other = page();
    constexpr int kCommands = 50;
    const auto start = std::chrono::steady_clock::now();
    // An unknown name is refused with a reply, which makes the replies a count of the commands
    // read, and leaves the link alone.
    for (int i = 0; i < kCommands; ++i) flooder->send(Json{{"command", "nothing"}, {"id", i}});
    ASSERT_TRUE(flooder->waitFor([](const auto& events) { return repliesOf(events).size() > 0; }));
    const Json answered = command(*other, {{"command", "close"}, {"id", 1}});
    EXPECT_EQ(answered["reason"], "the link is closed");
    EXPECT_LT(repliesOf(flooder->events()).size(), static_cast<std::size_t>(kCommands))
        << "the other page was answered while the flooder still waited";
    ASSERT_TRUE(
        flooder->waitFor([](const auto& events) { return repliesOf(events).size() == kCommands; }));
    // (50 - 10) / 20 = 2 s: the burst goes through at once and the other 40 wait for the pace. A
    // tenth is allowed for the timers, so at least 1.8 s must have passed.
    const double paced = (kCommands - limits.commandBurst) / limits.commandsPerSecond;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(paced * 0.9))
        << "past the burst, the flooder's commands were read at the pace";
    EXPECT_FALSE(flooder->closed()) << "slowed, not dropped, while it reads its replies";
}

// ---- who gets in ----------------------------------------------------------------------------

TEST_F(PanelServer, TheWebSocketNeedsTheWholeTokenFirst) {
    const std::string token = kToken;
    struct Case {
        std::string first;  // the first message
        bool admitted;
    };
    const std::vector<Case> cases = {
        {Json{{"token", token}}.dump(), true},
        {Json{{"token", token.substr(0, token.size() - 1)}}.dump(), false},  // a proper prefix
        {Json{{"token", "0123456789ABCDEF0123456789ABCDEF"}}.dump(), false},
        {Json{{"token", "wrong"}}.dump(), false},
        {Json{{"token", ""}}.dump(), false},
        {R"({"command":"open"})", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        // An empty token keeps the page from sending one by itself, so c.first is really the first
        // message.
        Page p(server->port(), "");
        p.send(c.first);
        if (c.admitted) {
            EXPECT_TRUE(p.waitFor(hasHello)) << c.first;
            continue;
        }
        EXPECT_TRUE(p.waitForClose()) << c.first;
        const auto events = p.events();
        ASSERT_EQ(events.size(), 1U) << c.first;
        EXPECT_EQ(events[0].name, "refused");
        EXPECT_THAT(events[0].data["reason"].get<std::string>(),
                    HasSubstr("open the address that the panel printed on its first line"));
        EXPECT_EQ(p.closeReason().code, websocket::close_code::policy_error);
    }
    // A command that had slipped through would be carried out a little later, so the phase is
    // looked at after a pause.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(supervisor->state().phase, LinkPhase::Closed) << "no command came through";
}

TEST_F(PanelServer, TheHandshakeMustComeFromThePanelsOwnOrigin) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string host;
        std::string origin;
        std::string status;
    };
    const std::vector<Case> cases = {
        {host, "http://" + host, "HTTP/1.1 101"},
        {"localhost:" + port, "http://localhost:" + port, "HTTP/1.1 101"},
        {host, "", "HTTP/1.1 101"},  // not a browser: the token decides
        {host, "http://localhost:" + port, "HTTP/1.1 403"},
        {host, "http://127.0.0.1:1", "HTTP/1.1 403"},  // another page on this machine
        {host, "http://evil.example", "HTTP/1.1 403"},
        {host, "null", "HTTP/1.1 403"},
        {"evil.example:" + port, "http://evil.example:" + port, "HTTP/1.1 403"},
    };
    for (const Case& c : cases) {
        std::string request = "GET /ws HTTP/1.1\r\nHost: " + c.host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        const Exchange got = exchange(server->port(), request + "\r\n", milliseconds(300));
        EXPECT_EQ(got.received.substr(0, c.status.size()), c.status) << c.host << " " << c.origin;
    }
    // A frame sent before the handshake was answered would be lost: refused instead.
    const std::string early = "GET /ws HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n\x81\x80\x01\x02\x03\x04";
    EXPECT_EQ(exchange(server->port(), early, milliseconds(2000)).received.substr(0, 12),
              "HTTP/1.1 400");
}

TEST_F(PanelServer, ThePagesFilesAreServedWithoutTheTokenAndNothingElseIs) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string target;
        std::string host;
        std::string status;
    };
    // A token in the query is weighed even where none is needed: one digit short gives 403 for "/"
    // too. With the right one /state gets past the gate and is then 404, while without it the
    // answer is 403, which does not say whether the path exists.
    const std::vector<Case> cases = {
        {"/", host, "HTTP/1.1 200"},
        {"/panel.js", host, "HTTP/1.1 200"},
        {"/panel.css", "localhost:" + port, "HTTP/1.1 200"},
        {std::string("/?token=") + kToken, host, "HTTP/1.1 200"},
        {"/?token=0123456789abcdef0123456789abcde", host, "HTTP/1.1 403"},
        {"/state", host, "HTTP/1.1 403"},
        {"/events", host, "HTTP/1.1 403"},
        {std::string("/state?token=") + kToken, host, "HTTP/1.1 404"},
        {"/", "evil.example:" + port, "HTTP/1.1 403"},
        {"/ws", host, "HTTP/1.1 400"},  // not a WebSocket handshake
    };
    for (const Case& c : cases) {
        const std::string answer = get(c.target, c.host);
        EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << c.target << " " << c.host;
        EXPECT_THAT(answer, HasSubstr("Content-Security-Policy: default-src 'self'; base-uri "
                                      "'none'; form-action 'none'; frame-ancestors 'none'"))
            << "every answer, refusals too";
        EXPECT_THAT(answer, ::testing::Not(HasSubstr("Set-Cookie"))) << "the token is no cookie";
    }
    EXPECT_THAT(get("/state", host),
                HasSubstr("Open the address that the panel printed on its first line "
                          "(<code>panel at http://&hellip;"));
}

// ---- commands -------------------------------------------------------------------------------

TEST_F(PanelServer, OneCommandAtATimeAndTheRestRefusedToTheirOwnPageOnly) {
    auto p = page();
    auto other = page();
    // The whole reply is compared: the id comes back as sent, and a refusal adds the reason and
    // the line to show. An accepted command, next, has neither.
    EXPECT_EQ(command(*p, {{"command", "right"}, {"target", 30}, {"id", 1}}),
              (Json{{"id", 1},
                    {"accepted", false},
                    {"reason", "open the link first"},
                    {"text", "Right refused: open the link first"}}));
    EXPECT_EQ(command(*p, {{"command", "open"}, {"id", 2}}), (Json{{"id", 2}, {"accepted", true}}));
    EXPECT_EQ(command(*p, {{"command", "right"}, {"target", 30}})["reason"],
              "busy: Open is running")
        << "Open takes about two seconds; a jog is not kept for later";
    EXPECT_EQ(command(*p, {{"command", "pin1"}})["reason"], "busy: Open is running");
    ASSERT_TRUE(p->waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "open" && lastPosition(events)["live"] == true;
    })) << "open, with a live reading for the jog";
    EXPECT_EQ(command(*p, {{"command", "open"}})["reason"], "the link is open already");

    // The whole travel (0.9 s at the stage's speed) so that the teach comes while it moves, however
    // long the jog's own requests took.
    ASSERT_EQ(command(*p, {{"command", "right"}, {"target", 100}})["accepted"], true);
    // The jog's two writes may still run on the desk's worker; once they have, the stage may move
    // although no reading has said so yet.
    Json teachAfterJog;
    // Teaching is tried again for as long as the jog's worker is busy; each such try is refused
    // and adds a line to this page's refusals. The loop ends at the first answer that is not
    // "busy".
    ASSERT_TRUE(eventually([&] {
        teachAfterJog = command(*p, {{"command", "pin1"}});
        return teachAfterJog["reason"] != "busy: Right is running";
    }));
    EXPECT_EQ(teachAfterJog["reason"], "the stage moves; teach at rest")
        << "the jog has just run: the stage may move although no reading has said so yet";
    ASSERT_TRUE(atRestAt(*p, 100.0));
    EXPECT_TRUE(p->waitFor([](const std::vector<Event>& events) {
        return events.back().name == "position" && events.back().data["target"] == 100.0 &&
               events.back().data["targetText"] == "100";
    })) << "the PLC's target comes with the position";
    EXPECT_EQ(command(*p, {{"command", "pin1"}})["accepted"], true);
    ASSERT_TRUE(p->waitFor([](const std::vector<Event>& events) {
        return !events.empty() && events.back().name == "position" &&
               events.back().data["pin1"] == Json{{"x", 100.0}, {"y", 10.0}};
    })) << "the taught position comes from the teach text";
    EXPECT_TRUE(eventually([&] {
        return plc.runtime().taughtPin1() == sim::Position{100.0, 10.0};
    })) << "the PLC saves it in its next cycle";

    // How often the loop above was told "busy" depends on timing, so those lines are taken out
    // before the exact list is compared.
    std::vector<std::string> refusals = refusalsOf(p->events());
    std::erase(refusals, "Pin 1 refused: busy: Right is running");
    EXPECT_THAT(refusals, ::testing::ElementsAre("Right refused: open the link first",
                                                 "Right refused: busy: Open is running",
                                                 "Pin 1 refused: busy: Open is running",
                                                 "Open refused: the link is open already",
                                                 "Pin 1 refused: the stage moves; teach at rest"));
    EXPECT_THAT(textsOf(p->events(), "command"),
                ::testing::ElementsAre("Open", "Right to 100", "Pin 1"));
    // Waiting for the third command text makes the check for silence meaningful: by then the other
    // page has received what went before it.
    ASSERT_TRUE(other->waitFor([](const auto& events) {
        return textsOf(events, "command").size() == 3;
    })) << "every page hears of a command that was taken";
    EXPECT_TRUE(repliesOf(other->events()).empty()) << "and of no other page's refusal";
    expectNoRefusalIn(other->events());
}

TEST_F(PanelServer, WhatIsNotACommandIsRefused) {
    auto p = page();
    openLink(*p);
    // A name is shown up to 40 characters and then cut: "<b>" and 37 of the j. In the row with the
    // ü, that letter is one character though two bytes, so 39 x follow it; counting bytes would
    // show one fewer.
    const std::string longName = "<b>" + std::string(4000, 'j') + "</b>";
    struct Case {
        std::string message;
        std::string text;  // the line the page shows; empty: accepted
    };
    // A REAL is a 32-bit float with a largest value near 3.4e38, so 1e40 is turned down although a
    // double can hold it. null counts as no target, a string as a bad one.
    for (const Case& c :
         {Case{"not json", "A message refused: not a command"},
          Case{"[]", "A message refused: not a command"},
          Case{R"({"command":7})", "A message refused: not a command"},
          Case{R"({"command":"<b>jump</b>"})",
               R"(Command "<b>jump</b>" refused: unknown command)"},  // as the characters came
          Case{Json{{"command", longName}}.dump(),
               "Command \"<b>" + std::string(37, 'j') + "…\" refused: unknown command"},
          Case{Json{{"command", "ü" + std::string(50, 'x')}}.dump(),
               "Command \"ü" + std::string(39, 'x') + "…\" refused: unknown command"},
          Case{R"({"command":"right"})", "Right refused: a jog needs a target"},
          Case{R"({"command":"right","target":null})", "Right refused: a jog needs a target"},
          Case{R"({"command":"right","target":1e40})",
               "Right refused: the target is not a number within the range of a REAL"},
          Case{R"({"command":"right","target":"12"})",
               "Right refused: the target is not a number within the range of a REAL"},
          Case{R"({"command":"right","target":12})", ""}}) {
        // Not command(), since some of these messages are not JSON objects; the raw text is sent
        // and the reply again known by its number.
        const std::size_t before = repliesOf(p->events()).size();
        p->send(c.message);
        Json reply;
        ASSERT_TRUE(p->waitFor([&](const auto& events) {
            const auto replies = repliesOf(events);
            if (replies.size() <= before) return false;
            reply = replies.back();
            return true;
        })) << c.message.substr(0, 80);
        if (c.text.empty())
            EXPECT_EQ(reply["accepted"], true) << c.message;
        else
            EXPECT_EQ(reply.value("text", ""), c.text) << c.message.substr(0, 80);
    }
    // A reply may come before the events that the command caused; they follow.
    ASSERT_TRUE(
        p->waitFor([](const auto& events) { return textsOf(events, "command").size() == 2; }));
    EXPECT_THAT(textsOf(p->events(), "command"), ::testing::ElementsAre("Open", "Right to 12"));
}

// ---- the panel among its own pages ---------------------------------------------------------

// A page's queue smaller than what the hub's history may hold, and commands read as fast as they
// come, so that what one page sends reaches the server's rules at once.
struct PanelServerAmongPages : PanelServer {
    static constexpr std::size_t kHistoryBytes = 64 * 1024;  // the hub's default
    void SetUp() override {
        ServerLimits limits;
        limits.maxQueuedBytes = 32 * 1024;
        limits.commandBurst = 1e6;
        limits.commandsPerSecond = 1e6;
        build(false, false, limits);
    }
    // Counts the texts alone, without the JSON around them, so the result lies somewhat below the
    // bytes that were really sent.
    static std::size_t textBytes(const std::vector<Event>& events) {
        std::size_t bytes = 0;
        for (const Event& e : events)
            if (e.name == "text") bytes += e.data["text"].get<std::string>().size();
        return bytes;
    }
};

TEST_F(PanelServerAmongPages, APageSendingLongUnknownCommandsLocksNoOtherPageOut) {
    auto bystander = page();
    auto flooder = page();
    constexpr int kCommands = 1000;
    // 4 MB of names in all. They are unknown commands, so each must end in a short reply to the
    // sender and in nothing for the other pages.
    for (int i = 0; i < kCommands; ++i)
        flooder->send(Json{{"command", std::string(4000, 'n')}, {"id", i}});
    ASSERT_TRUE(
        flooder->waitFor([](const auto& events) { return repliesOf(events).size() == kCommands; },
                         milliseconds(60'000)));
    for (const std::string& text : refusalsOf(flooder->events()))
        ASSERT_LT(text.size(), 100U) << "the name is repeated cut short";

    auto late = page();
    ASSERT_TRUE(late->waitFor([](const auto& events) { return !statesOf(events).empty(); }));
    EXPECT_EQ(statesOf(late->events()).front(), "closed");
    openLink(*late);
    ASSERT_EQ(command(*late, {{"command", "right"}, {"target", 30}})["accepted"], true);
    EXPECT_TRUE(atRestAt(*late, 30.0)) << "the page that joined after the flood works";
    EXPECT_FALSE(late->closed());
    EXPECT_FALSE(bystander->closed());
    // The bystander did receive the texts of the late page's Open and jog. One long name passed on
    // whole would be 4000 bytes by itself, so the bound tells the two apart.
    EXPECT_LT(textBytes(bystander->events()), 4000U) << "none of the flood reached another page";
}

TEST_F(PanelServerAmongPages, APageIsNeverDroppedForTheHistoryItGetsOnJoining) {
    // Long texts, as a link's errors with their reasons could be, far more than the history
    // keeps, and more bytes than a page's own queue holds.
    for (int i = 0; i < 1000; ++i)
        hub->publish(
            "text",
            Json{{"kind", "error"}, {"text", std::to_string(i) + std::string(4000, 'e')}}.dump(),
            EventHub::Keep::History);
    auto late = page();
    ASSERT_TRUE(late->waitFor([](const auto& events) {
        // Each text begins with its number, so the last one, 999 followed by its filling, shows
        // that the oldest were dropped and not the newest.
        const auto errors = textsOf(events, "error");
        return !errors.empty() && errors.back().substr(0, 4) == "999e";
    })) << "the newest texts, up to the last";
    // About 4 MB went in and at most 64 KiB stay, some 16 texts. That is still about twice the 32
    // KiB a page may have queued, so the frames sent on joining must not be held against that
    // limit.
    const std::size_t joined = textBytes(late->events());
    EXPECT_GT(joined, PanelServerAmongPages::kHistoryBytes / 2);
    EXPECT_LE(joined, PanelServerAmongPages::kHistoryBytes) << "a joining page's share is bounded";
    EXPECT_EQ(command(*late, {{"command", "close"}})["reason"], "the link is closed");
    EXPECT_FALSE(late->closed());
}

// The link writes its numbers with the process's decimal separator; the panel still reads the
// taught position back from the teach text.
struct PanelServerInACommaLocale : PanelServer {
    std::string previous;
    void SetUp() override {
        // Copied at once, because the next setlocale may overwrite the string that the pointer
        // refers to. The locale belongs to the whole process, so it must be put back for the tests
        // that follow.
        previous = std::setlocale(LC_NUMERIC, nullptr);
        if (std::setlocale(LC_NUMERIC, test::kGermanLocale) == nullptr)
            GTEST_SKIP() << "no German locale on this machine";
        // After the locale is set, so that the link writes with a comma from its first text on.
        // When the locale is missing, the skip above leaves the panel unbuilt, which TearDown
        // allows for.
        PanelServer::SetUp();
    }
    void TearDown() override {
        // The panel goes first: its threads may write numbers until they end, and the locale must
        // not change under them.
        PanelServer::TearDown();
        std::setlocale(LC_NUMERIC, previous.c_str());
    }
};

TEST_F(PanelServerInACommaLocale, TheTaughtPositionIsReadFromATextWithADecimalComma) {
    auto p = page();
    openLink(*p);
    ASSERT_EQ(command(*p, {{"command", "right"}, {"target", 60.5}})["accepted"], true);
    ASSERT_TRUE(atRestAt(*p, 60.5));
    ASSERT_EQ(command(*p, {{"command", "pin1"}})["accepted"], true);
    EXPECT_TRUE(p->waitFor([](const std::vector<Event>& events) {
        return !events.empty() && events.back().name == "position" &&
               events.back().data["pin1"] == Json{{"x", 60.5}, {"y", 10.0}};
    }));
    EXPECT_THAT(textsOf(p->events(), "message"), testing::Contains(HasSubstr("X: 60,5")));
}

// ---- events ---------------------------------------------------------------------------------

TEST_F(PanelServer, EveryPageSeesTheTwelveTextsOfOpenArrive150MsApart) {
    auto first = page();
    auto second = page();
    EXPECT_EQ(first->events().front().data["travel"]["max"], 100);

    // Filled inside the condition, which runs as events arrive, so a time is noted when a text is
    // seen. Texts that came between two wakes share nearly the same time. `seen` is kept outside,
    // as the condition is given the events from the first one on each run.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::size_t seen = 0;
    second->send(Json{{"command", "open"}});
    ASSERT_TRUE(first->waitFor([&](const auto& events) {
        const std::size_t now = textsOf(events, "message").size();
        for (; seen < now; ++seen) arrivals.push_back(std::chrono::steady_clock::now());
        return now == test::kOpenMessages;
    }));
    ASSERT_TRUE(second->waitFor([](const auto& events) {
        return textsOf(events, "message").size() == test::kOpenMessages;
    }));
    const auto texts = textsOf(first->events(), "message");
    EXPECT_EQ(texts, textsOf(second->events(), "message"));
    EXPECT_EQ(texts.front(), "Open the communication port for the SPS (Runtime system 1).");
    EXPECT_EQ(texts.back(), "Create handles to PLC variables: \nGVL_VISU.grTargetPosition");
    // Twelve texts have eleven gaps: 11 * 150 = 1650 ms, less 50 for a first text seen late.
    EXPECT_GE(arrivals.back() - arrivals.front(), milliseconds(11 * 150 - 50))
        << "the texts come as the link raises them, not all at the end";
    EXPECT_TRUE(repliesOf(first->events()).empty()) << "a reply goes to its own page only";
    EXPECT_TRUE(first->waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return states.size() >= 3 && states.back() == "open";
    }));
    EXPECT_THAT(statesOf(first->events()), ::testing::IsSupersetOf({"closed", "opening", "open"}));

    // A page that comes later gets the state, the position and the texts so far.
    auto late = page();
    ASSERT_TRUE(late->waitFor([](const auto& events) {
        return textsOf(events, "message").size() == test::kOpenMessages &&
               !statesOf(events).empty();
    }));
    EXPECT_EQ(statesOf(late->events()).front(), "open");
}

TEST_F(PanelServer, ThePositionOnTheWayIsSeenAndShutdownClosesTheLinkFirst) {
    auto p = page();
    openLink(*p);
    ASSERT_EQ(command(*p, {{"command", "up"}, {"target", 20}})["accepted"], true);
    // The way from y 10 to 20 lasts 0.1 s, so the newest event may already show the end; the whole
    // list is searched for one reading strictly in between.
    ASSERT_TRUE(p->waitFor([](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.name == "position" && e.data["ok"] == true && e.data["moving"] == true &&
                e.data["y"] > 10.0 && e.data["y"] < 20.0)
                return true;
        return false;
    })) << "the position on the way is seen";
    EXPECT_EQ(plc.runtime().taughtPin1(), std::nullopt) << "watching teaches nothing";

    // The desk shuts down while the server still runs. That order lets the pages receive the
    // closing of the link and an answer to a late command; stopping the server first would cut
    // them off.
    desk->shutdown();
    EXPECT_TRUE(p->waitFor([](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "closed";
    })) << "the page is told";
    EXPECT_THAT(textsOf(p->events(), "message"),
                ::testing::Contains("Release the handles of the SPS variables."));
    // The PLC's connection threads see the closes on their own time.
    EXPECT_TRUE(eventually([&] { return plc.clientPorts().empty(); }))
        << "the link's and the watch's ports are closed";
    EXPECT_EQ(command(*p, {{"command", "open"}})["reason"], "the panel is shutting down");

    server->stop();
    EXPECT_TRUE(p->waitForClose(milliseconds(5000))) << "the page's socket ends with the server";
    EXPECT_EQ(p->closeReason().code, websocket::close_code::going_away);
}

// Through a router, and over the direct link (where the PLC's router would not take a second
// connection of the same NetId).
struct PanelServerSharingTheLinksClient : PanelServer, ::testing::WithParamInterface<bool> {
    void SetUp() override { build(true, GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(ThroughARouterOrDirect, PanelServerSharingTheLinksClient,
                         ::testing::Values(false, true));

TEST_P(PanelServerSharingTheLinksClient, ThePositionShowsWhileTheLinkIsOpenAndNoHandleIsLeft) {
    auto p = page();
    // Waited for before the count is taken: the event shows that the position has been reported,
    // so 0 connections does not just mean that the panel had yet to start.
    ASSERT_TRUE(p->waitFor([&](const auto& events) {
        return lastPosition(events).value("error", "") == "not read while the link is closed";
    }));
    EXPECT_EQ(plc.connectionCount(), 0U) << "the watch opens no port of its own";

    openLink(*p);
    ASSERT_TRUE(atRestAt(*p, 10.0));
    // One connection for the link and the watch together; with a client of its own the watch would
    // make it two.
    EXPECT_EQ(plc.connectionCount(), 1U);
    ASSERT_EQ(command(*p, {{"command", "close"}})["accepted"], true);
    ASSERT_TRUE(p->waitFor([&](const auto& events) {
        const auto states = statesOf(events);
        return !states.empty() && states.back() == "closed" &&
               lastPosition(events).value("error", "") == "not read while the link is closed";
    }));
    EXPECT_EQ(plc.handleCount(), 0U) << "the watch's handles went before the link's port";
    EXPECT_TRUE(textsOf(p->events(), "error").empty());
}

// ---- a PLC that goes and comes back ---------------------------------------------------------

struct PanelServerRecovering : PanelServer {
    void SetUp() override {
        SupervisorOptions options;
        options.recover = true;
        build(false, false, {}, 4096, options);
    }
    // A virtual PLC in place of the one that went, on the same port.
    std::unique_ptr<sim::VirtualPlc> comeBack(std::uint16_t port) {
        // A new PLC object and not the old one started again, so it knows nothing of earlier
        // handles or taught positions, and its stage starts from its first position. The port must
        // be free, so the old one has to be stopped before.
        sim::ServerOptions options;
        options.port = port;
        options.stage.speed = 100.0;
        auto again = std::make_unique<sim::VirtualPlc>(options);
        EXPECT_TRUE(again->start()) << again->lastError();
        return again;
    }
};

TEST_F(PanelServerRecovering, ALostPlcIsShownAndTheLinkComesBackByItselfUnlessClosed) {
    auto p = page();
    openLink(*p);
    const std::uint16_t port = plc.port();

    plc.stop();
    Json lost;
    ASSERT_TRUE(p->waitFor(
        [&](const auto& events) {
            lost = lastState(events);
            return lost.value("link", "") == "lost";
        },
        milliseconds(5000)))
        << "the badge says lost within 5 s";
    EXPECT_THAT(lost.value("reason", ""), HasSubstr("ErrorID"));
    EXPECT_GE(lost.value("attempt", 0), 1);
    EXPECT_TRUE(lost.contains("nextAttemptMs"));
    EXPECT_EQ(command(*p, {{"command", "right"}, {"target", 30}})["reason"],
              "the link is lost; wait until it is open again");
    // Open is refused too: while the link is lost, opening it is the recovery's business.
    EXPECT_EQ(command(*p, {{"command", "open"}})["accepted"], false);

    auto again = comeBack(port);
    const std::size_t before = p->events().size();
    ASSERT_TRUE(p->waitFor(
        [&](const std::vector<Event>& events) {
            for (std::size_t i = before; i < events.size(); ++i)
                if (events[i].name == "state" && events[i].data["link"] == "open") return true;
            return false;
        },
        milliseconds(15'000)))
        << "open again by itself within 15 s of the PLC coming back";
    // In the texts' order, the errors of the loss came before the link was open again: a page
    // that joins now is told so too.
    auto late = page();
    ASSERT_TRUE(
        late->waitFor([](const auto& events) { return !textsOf(events, "recovered").empty(); }));
    const auto joined = late->events();
    std::optional<std::size_t> lastError;
    std::optional<std::size_t> recovered;
    // Notes where the last text of the recovery's Close and the text of the recovery itself stand,
    // to compare their order. Events that are not texts get an empty kind and match neither.
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const std::string kind = joined[i].name == "text" ? joined[i].data["kind"] : "";
        // The recovery's Close raises them, marked as its own.
        if (kind == "recovery") lastError = i;
        if (kind == "recovered") recovered = i;
    }
    ASSERT_TRUE(lastError.has_value()) << "the loss gave errors";
    EXPECT_TRUE(textsOf(joined, "error").empty()) << "the recovery's texts told as failures";
    EXPECT_LT(*lastError, *recovered);
    ASSERT_TRUE(p->waitFor([](const auto& events) { return lastPosition(events)["live"] == true; }))
        << "a live reading on the new generation, for the jog";
    ASSERT_EQ(command(*p, {{"command", "right"}, {"target", 30}})["accepted"], true);
    EXPECT_TRUE(atRestAt(*p, 30.0)) << "a jog moves the stage after the recovery";
    EXPECT_EQ(again->runtime().position().x, 30.0);

    // Lost again, and closed by the operator: it stays closed when the PLC returns.
    again->stop();
    ASSERT_TRUE(p->waitFor([&](const auto& events) { return lastState(events)["link"] == "lost"; },
                           milliseconds(5000)));
    ASSERT_EQ(command(*p, {{"command", "close"}})["accepted"], true);
    ASSERT_TRUE(
        p->waitFor([&](const auto& events) { return lastState(events)["link"] == "closed"; }));
    const std::size_t closedAt = p->events().size();
    auto third = comeBack(port);
    std::this_thread::sleep_for(milliseconds(2500));  // past several attempts' delays
    const auto events = p->events();
    // An event that is not a state is given a harmless value, so one comparison serves for the
    // whole tail of the list.
    for (std::size_t i = closedAt; i < events.size(); ++i)
        EXPECT_NE(events[i].name == "state" ? events[i].data["link"] : Json("closed"), "open");
    EXPECT_EQ(lastState(events)["link"], "closed");
    EXPECT_EQ(third->clientPorts().size(), 1U)
        << "only the watch, on its own port, reads the PLC; nothing opened the link";
}

// Close is taken while an Open runs, the operator's or a recovery attempt, and ends it: the link
// is closed and stays closed, with the PLC there.
TEST_F(PanelServerRecovering, CloseEndsAnOpenOfEitherKindAndTheLinkStaysClosed) {
    auto p = page();
    // Called twice, for an Open of the operator and for one of the recovery. It returns nothing,
    // which ASSERT needs, and a failed ASSERT in it ends the lambda, not the test.
    const auto closeDuringOpening = [&](const std::string& which, sim::VirtualPlc& at) {
        const std::size_t before = p->events().size();
        ASSERT_TRUE(p->waitFor([&](const std::vector<Event>& events) {
            // Three of Open's twelve texts, 150 ms apart, leave more than a second before it would
            // end by itself, so there is time for the close to fall inside it.
            std::size_t messages = 0;  // the Open is under way against the PLC
            for (std::size_t i = before; i < events.size(); ++i)
                messages += events[i].name == "text" && events[i].data["kind"] == "message";
            return statesOf(events).back() == "opening" && messages >= 3;
        })) << which;
        EXPECT_EQ(command(*p, {{"command", "close"}})["accepted"], true) << which;
        const std::size_t closedAt = p->events().size();
        ASSERT_TRUE(p->waitFor([](const auto& events) {
            return statesOf(events).back() == "closed";
        })) << which;
        std::this_thread::sleep_for(milliseconds(2500));  // past several attempts' delays
        const auto events = p->events();
        for (std::size_t i = closedAt; i < events.size(); ++i)
            EXPECT_NE(events[i].name == "state" ? events[i].data["link"] : Json(), "open") << which;
        EXPECT_EQ(supervisor->state().phase, LinkPhase::Closed) << which;
        EXPECT_EQ(at.clientPorts().size(), 1U) << which << ": only the watch's own port is open";
    };

    ASSERT_EQ(command(*p, {{"command", "open"}})["accepted"], true);
    closeDuringOpening("the operator's Open", plc);

    openLink(*p);
    const std::uint16_t port = plc.port();
    plc.stop();
    ASSERT_TRUE(p->waitFor([](const auto& events) { return statesOf(events).back() == "lost"; }));
    auto again = comeBack(port);
    closeDuringOpening("a recovery attempt", *again);
}

// What a reading is worth follows the PLC's life: in STOP the position stands and is marked so;
// after a restart the positions taught before are forgotten, and the reading of the generation
// before is never live (marked stale, with its age) until the watch reads it again. On the link's
// client, so that the watch reads anew only once the link is open again.
struct PanelServerRecoveringShared : PanelServerRecovering {
    void SetUp() override {
        SupervisorOptions options;
        options.recover = true;
        build(true, false, {}, 4096, options);
    }
};

TEST_F(PanelServerRecoveringShared, AReadingIsLiveInStopOrStaleAndANewProgramForgetsTheTaught) {
    const std::int64_t startMs = EventHub::clockMs(std::chrono::steady_clock::now());
    auto p = page();
    openLink(*p);
    ASSERT_EQ(command(*p, {{"command", "right"}, {"target", 20}})["accepted"], true);
    ASSERT_TRUE(atRestAt(*p, 20.0));
    ASSERT_TRUE(p->waitFor([](const auto& events) {
        return lastPosition(events)["live"] == true && lastPosition(events)["moving"] == false;
    }));
    std::this_thread::sleep_for(milliseconds(400));  // past the jog's settle time
    ASSERT_EQ(command(*p, {{"command", "pin1"}})["accepted"], true);
    ASSERT_TRUE(p->waitFor([](const auto& events) {
        return lastPosition(events)["pin1"] == Json{{"x", 20.0}, {"y", 10.0}};
    }));

    // In STOP the link counts as lost, yet the position is still read; both must hold at the same
    // moment, with x where the jog left it.
    plc.faults().stopRuntime();
    ASSERT_TRUE(p->waitFor([](const auto& events) {
        Json at = lastPosition(events);
        return statesOf(events).back() == "lost" && at["inStop"] == true && at["x"] == 20.0;
    })) << "the position in STOP is shown, marked so";
    EXPECT_EQ(lastPosition(p->events())["pin1"], (Json{{"x", 20.0}, {"y", 10.0}}))
        << "a STOP keeps the program and what it was taught";
    plc.faults().resumeRuntime();
    ASSERT_TRUE(p->waitFor(
        [](const auto& events) {
            Json at = lastPosition(events);
            return statesOf(events).back() == "open" && at["live"] == true &&
                   !at.contains("inStop");
        },
        milliseconds(10'000)));

    // A program loaded again (its handles stale). The watch reads slowly now, so that the link
    // is open again before the watch's first reading on the new generation.
    plc.faults().setReplyDelay(milliseconds(40));
    const std::size_t before = p->events().size();
    plc.faults().downloadProgram();
    ASSERT_TRUE(p->waitFor(
        [&](const std::vector<Event>& events) {
            bool open = false;
            for (std::size_t i = before; i < events.size(); ++i)
                open = open || (events[i].name == "state" && events[i].data["link"] == "open");
            return open && lastPosition(events)["live"] == true;
        },
        milliseconds(15'000)))
        << "open again, and live once read on the new generation";
    const auto told = p->events();
    bool forgotten = false;
    bool staleSeen = false;
    // Goes through the positions in order. Once one of them shows the taught position gone and
    // says so, each later one must show it gone too: it may not come back with an old reading.
    for (std::size_t i = before; i < told.size(); ++i) {
        if (told[i].name != "position") continue;
        const Json& at = told[i].data;
        const bool noPin1 = at.value("pin1", Json()).is_null();
        forgotten = forgotten || (noPin1 && at.contains("taughtNote"));
        if (forgotten) {
            EXPECT_TRUE(noPin1) << at.dump();
        }
        // The fallbacks are chosen to fail: a missing `live` counts as true, a missing age as -1,
        // a missing x as 0. A stale reading must still give the old x of 20.
        if (at.value("stale", false)) {
            staleSeen = true;
            EXPECT_EQ(at.value("live", true), false) << at.dump();
            EXPECT_EQ(at.value("x", 0.0), 20.0) << at.dump();
            EXPECT_GE(at.value("ageMs", -1), 0) << at.dump();
            // When it was read, on the clock a page that joins later counts its age from.
            const auto readAt = at.value("readAtMs", std::int64_t{-1});
            EXPECT_GE(readAt, startMs) << at.dump();
            EXPECT_LE(readAt, EventHub::clockMs(std::chrono::steady_clock::now())) << at.dump();
        }
    }
    EXPECT_TRUE(forgotten) << "the taught position was forgotten with the program";
    EXPECT_TRUE(staleSeen) << "the reading before was shown stale";
    EXPECT_EQ(lastPosition(p->events())["x"], 20.0);
}

// A jog moves from where the stage is: with no live reading of the position (here the PLC's X is
// an LREAL, which the watch cannot read as a REAL) it is refused, with a plain sentence, and the
// program's sentence is on every page.
TEST_F(PanelServer, AJogWithoutALiveReadingIsRefusedAndTheProgramsMismatchIsTold) {
    // An LREAL takes 8 bytes and a REAL 4, so X cannot be read while the link itself still opens:
    // the state can be "open" with no live position.
    plc.faults().setSymbolType("GVL_VISU.grPosPin1X", sim::PlcType::LReal);
    auto p = page();
    ASSERT_EQ(command(*p, {{"command", "open"}})["accepted"], true);
    Json state;
    ASSERT_TRUE(p->waitFor([&](const std::vector<Event>& events) {
        // Looks at the newest state and no other. The mismatch may be told after the link has
        // opened, so both are waited for in one event.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "state") {
                state = it->data;
                return state["link"] == "open" && !state["program"].empty();
            }
        return false;
    }));
    EXPECT_THAT(state["program"].dump(), HasSubstr("GVL_VISU.grPosPin1X is LREAL (8 bytes)"));
    const Json reply = command(*p, {{"command", "right"}, {"target", 30}});
    EXPECT_EQ(reply["accepted"], false);
    EXPECT_EQ(reply["text"],
              "Right refused: no live reading of the stage's position yet; wait until the "
              "position shows");
    EXPECT_EQ(plc.runtime().position().x, 10.0) << "nothing moved";

    // A program that fits says nothing.
    ASSERT_EQ(command(*p, {{"command", "close"}})["accepted"], true);
    ASSERT_TRUE(p->waitFor([](const auto& events) { return statesOf(events).back() == "closed"; }));
    plc.faults().clear();
    openLink(*p);
    EXPECT_TRUE(lastState(p->events())["program"].empty());
}

// A shutdown while the link is lost or a recovery attempt runs tells no error of its own: what
// the link says from then on is the shutdown's, and the link ends closed. Against a PLC that is
// gone (no reply delay: none comes back, and the attempts find no port), and against one that
// comes back listening but answering slowly, so that the attempt's Open runs when the shutdown
// comes (the supervisor lets it end, then closes the link once).
struct PanelServerShutdownInRecovery : PanelServerRecovering,
                                       ::testing::WithParamInterface<milliseconds> {};
INSTANTIATE_TEST_SUITE_P(GoneOrAnsweringSlowly, PanelServerShutdownInRecovery,
                         ::testing::Values(milliseconds(0), milliseconds(60)));

TEST_P(PanelServerShutdownInRecovery, AShutdownDuringARecoveryTellsNoErrorOfItsOwn) {
    auto p = page();
    openLink(*p);
    const std::uint16_t port = plc.port();
    plc.stop();
    ASSERT_TRUE(p->waitFor([](const auto& events) { return statesOf(events).back() == "lost"; },
                           milliseconds(5000)));
    std::unique_ptr<sim::VirtualPlc> slow;
    // In the first variant nothing listens on the port any more and the attempts go on failing. In
    // the second each reply is held back 60 ms, which stretches the Open of the attempt so that
    // the shutdown falls into it.
    if (GetParam() > milliseconds(0)) {
        slow = comeBack(port);
        slow->faults().setReplyDelay(GetParam());
        const std::size_t before = p->events().size();
        ASSERT_TRUE(p->waitFor(
            [&](const std::vector<Event>& events) {
                std::size_t messages = 0;  // the attempt's Open is under way
                for (std::size_t i = before; i < events.size(); ++i)
                    messages += events[i].name == "text" && events[i].data["kind"] == "message";
                return statesOf(events).back() == "opening" && messages >= 3;
            },
            milliseconds(15'000)));
    }
    // What the loss itself brought lies before this index and is left out of the checks; they are
    // about what the shutdown adds.
    const std::size_t shutdownAt = p->events().size();
    desk->shutdown();
    ASSERT_TRUE(p->waitFor([](const auto& events) { return statesOf(events).back() == "closed"; }));
    const auto events = p->events();
    const std::vector<Event> since(events.begin() + static_cast<std::ptrdiff_t>(shutdownAt),
                                   events.end());
    EXPECT_THAT(textsOf(since, "error"), ::testing::IsEmpty()) << "no red text of its own";
    EXPECT_THAT(textsOf(since, "reason"), ::testing::IsEmpty());
    // The texts of the shutdown have a kind of their own, which keeps them apart from errors; the
    // announcement must be the first of them.
    const auto told = textsOf(since, "shutdown");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "The panel is shutting down: the link is closed.");
    if (slow) {
        EXPECT_THAT(textsOf(since, "message"),
                    ::testing::Contains("Release the handles of the SPS variables."))
            << "the link that the attempt opened is closed";
        EXPECT_TRUE(eventually([&] { return slow->clientPorts().empty(); }))
            << "nothing is left open";
    }
}

// ---- viewers, replaced tokens, the record -----------------------------------------------------

Json roleOf(Page& p) {
    // The panel tells a page its role and its short id in one event. The value is null if none
    // came in time, and the check in here has then failed.
    Json role;
    EXPECT_TRUE(p.waitFor([&](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.name == "role") role = e.data;
        return !role.is_null();
    }));
    return role;
}

TEST_F(PanelServer, AViewersPageSeesTheStageAndEveryCommandOfItsIsRefused) {
    auto viewer = page(kViewerToken);
    auto op = page();
    const Json viewerRole = roleOf(*viewer);
    EXPECT_EQ(viewerRole["role"], "viewer");
    EXPECT_EQ(viewerRole["page"].get<std::string>().size(), 8U);
    EXPECT_EQ(roleOf(*op)["role"], "operator");
    EXPECT_NE(roleOf(*op)["page"], viewerRole["page"]) << "each page its own short id";

    // "up" to 5 is the telling one in the second round: the operator's jog has by then brought x
    // to 30 already, but y would leave 10.
    const std::vector<Json> commands = {{{"command", "open"}},
                                        {{"command", "close"}},
                                        {{"command", "right"}, {"target", 30}},
                                        {{"command", "up"}, {"target", 5}},
                                        {{"command", "pin1"}},
                                        {{"command", "opposite"}}};
    // Run twice, with the link closed and again with it open and the stage at rest. The reason is
    // the same both times, so the role is weighed before the state of the link.
    const auto refusedAll = [&] {
        for (const Json& message : commands) {
            const Json reply = command(*viewer, message);
            EXPECT_EQ(reply["accepted"], false) << message.dump();
            EXPECT_EQ(reply["reason"],
                      "this page may only look: it was opened with the viewers' token");
        }
    };
    refusedAll();
    EXPECT_EQ(supervisor->state().phase, LinkPhase::Closed) << "not even Open came through";

    // The operator drives; the viewer's page shows it.
    openLink(*op);
    ASSERT_EQ(command(*op, {{"command", "right"}, {"target", 30}})["accepted"], true);
    ASSERT_TRUE(atRestAt(*viewer, 30.0));
    EXPECT_THAT(textsOf(viewer->events(), "command"),
                ::testing::ElementsAre("Open", "Right to 30"));

    refusedAll();  // with the link open, and the stage at rest, too
    EXPECT_EQ(plc.runtime().position(), (sim::Position{30.0, 10.0})) << "nothing moved";
    EXPECT_FALSE(plc.runtime().taughtPin1()) << "nothing taught";
    EXPECT_EQ(supervisor->state().phase, LinkPhase::Open) << "nor closed";
    expectNoRefusalIn(op->events());
}

TEST_F(PanelServer, ReplacedTokensCloseThePagesThatShowedThemAndNoOther) {
    auto op = page();
    auto viewer = page(kViewerToken);
    const std::string newToken = "00000000000000000000000000000001";
    // Both tokens are given; the viewers' is the same as before, which is what keeps that page
    // open.
    server->replaceTokens({newToken, kViewerToken});

    ASSERT_TRUE(op->waitForClose());
    const auto events = op->events();
    ASSERT_EQ(events.back().name, "refused");
    EXPECT_THAT(events.back().data["reason"].get<std::string>(), HasSubstr("was replaced"));
    EXPECT_EQ(op->closeReason().code, websocket::close_code::policy_error);
    EXPECT_THAT(server->address(), HasSubstr("?token=" + newToken));

    Page stale(server->port(), kToken);
    EXPECT_TRUE(stale.waitForClose()) << "the old token opens no page";
    EXPECT_THAT(get(std::string("/state?token=") + kToken, host), HasSubstr("403"));

    // The viewers' token was kept: its page goes on, and sees the new operator's page at work.
    auto next = page(newToken);
    EXPECT_EQ(command(*next, {{"command", "open"}})["accepted"], true);
    EXPECT_TRUE(
        viewer->waitFor([](const auto& seen) { return !textsOf(seen, "command").empty(); }));
    EXPECT_FALSE(viewer->closed());
}

struct PanelServerRecorded : PanelServer {
    std::filesystem::path folder;
    std::string path;
    // Owns the record that the base keeps a plain pointer to; it outlives the desk, which the
    // TearDown of the base destroys.
    std::unique_ptr<ActionRecord> made;

    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("tarsen-panel-record-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "record.jsonl").string();
        std::string problem;
        made = ActionRecord::open(path, {}, problem);
        ASSERT_TRUE(made) << problem;
        record = made.get();
        build(false);
    }
    void TearDown() override {
        PanelServer::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::vector<Json> lines() const {
        std::ifstream in(path);
        std::vector<Json> read;
        for (std::string line; std::getline(in, line);) read.push_back(Json::parse(line));
        return read;
    }
    // Waits until the record holds `count` lines.
    std::vector<Json> linesWhen(std::size_t count) const {
        std::vector<Json> read;
        // Waits for at least `count`; the result may hold more, so the caller still checks the
        // exact number. `read` is set by the last try.
        EXPECT_TRUE(eventually([&] { return (read = lines()).size() >= count; })) << count;
        return read;
    }
};

TEST_F(PanelServerRecorded, EachCommandOfASessionIsALineAndATeachHoldsWhatItReplaced) {
    auto op = page();
    const std::string id = roleOf(*op)["page"];
    EXPECT_EQ(command(*op, {{"command", "right"}, {"target", 30}})["accepted"], false);
    openLink(*op);
    // Two rounds, so the second teach has something to replace. The refused jog and Open are the
    // first two lines; a round adds a jog and a teach, which makes 4 and then 6. Waiting for the
    // teach's line matters, as the next jog could otherwise be refused as busy.
    for (const double x : {30.0, 60.0}) {
        ASSERT_EQ(command(*op, {{"command", "right"}, {"target", x}})["accepted"], true);
        ASSERT_TRUE(atRestAt(*op, x));
        ASSERT_EQ(command(*op, {{"command", "pin1"}})["accepted"], true);
        linesWhen(x == 30.0 ? 4 : 6);  // the teach has run
    }
    auto viewer = page(kViewerToken);
    EXPECT_EQ(command(*viewer, {{"command", "pin1"}})["accepted"], false);

    const std::vector<Json> got = linesWhen(7);
    ASSERT_EQ(got.size(), 7U);
    std::vector<std::string> commands;
    for (const Json& line : got) commands.push_back(line["command"]);
    EXPECT_THAT(commands,
                ::testing::ElementsAre("right", "open", "right", "pin1", "right", "pin1", "pin1"));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i]["page"], id) << i;
        EXPECT_EQ(got[i]["role"], "operator") << i;
        EXPECT_EQ(got[i]["accepted"], i != 0) << i;
        EXPECT_THAT(
            got[i]["time"].get<std::string>(), ::testing::Truly([](const std::string& time) {
                // std::regex: the Windows build's GoogleTest knows no bracket expressions.
                return std::regex_match(time, std::regex(R"(20[0-9-]{8}T[0-9:]{8}\.[0-9]{3}Z)"));
            }));
    }
    EXPECT_EQ(got[0]["texts"],
              (Json{{{"kind", "refused"}, {"text", "Right refused: open the link first"}}}));
    EXPECT_EQ(got[1]["texts"].size(), 12U) << "Open's twelve texts";
    EXPECT_EQ(got[2]["target"], 30.0);
    EXPECT_EQ(got[3]["taught"], (Json{{"x", 30.0}, {"y", 10.0}}));
    EXPECT_TRUE(got[3]["replaced"].is_null()) << "nothing was known as taught before";
    EXPECT_EQ(got[3]["texts"][0]["text"],
              "Current position\n X: 30\n Y: 10\n will be saved as Pin1 Position");
    EXPECT_EQ(got[5]["taught"], (Json{{"x", 60.0}, {"y", 10.0}}));
    EXPECT_EQ(got[5]["replaced"], (Json{{"x", 30.0}, {"y", 10.0}}));
    EXPECT_EQ(got[6]["role"], "viewer");
    EXPECT_EQ(got[6]["accepted"], false);

    // Every page is told the last teach, with its time and page.
    EXPECT_TRUE(viewer->waitFor([&](const std::vector<Event>& events) {
        // The newest "teaches" event decides. Its time must equal the one in the line of the
        // second teach, so pages and record name the same moment.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "teaches")
                return it->data["pin1"]["x"] == 60.0 && it->data["pin1"]["page"] == id &&
                       it->data["pin1"]["at"] == got[5]["time"] && it->data["opposite"].is_null();
        return false;
    }));
}

}  // namespace
}  // namespace tarsen::panel
