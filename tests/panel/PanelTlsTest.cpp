// The panel over TLS: its page and WebSocket served only so, every limit of the plain server
// holding over TLS (the handshake's time among them), the certificate that the panel makes and
// keeps for itself, and the gate's origin over HTTPS.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "panel/Beast.h"
#include "panel/Controls.h"
#include "panel/EventHub.h"
#include "panel/Gate.h"
#include "panel/Server.h"
#include "panel/StateFolder.h"
#include "panel/TlsIdentity.h"
#include "panel/TlsSelfSigned.h"
#include "tests/support/Eventually.h"

#if TARSEN_PANEL_TLS

#include <openssl/pem.h>

namespace tarsen::panel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using test::eventually;

// The server is started with this token, the pages show it as their first message, and the gate
// test passes it too, so one constant keeps both ends in step.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A folder of the test's own, gone at its end.
struct Scratch {
    // mkdtemp writes the unique ending over the six X's in place, so the pattern has to be a
    // writable string and not a literal.
    fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "panel-tls-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    ~Scratch() {
        std::error_code ignored;
        // The overload with an error code does not throw for a file system error, which matters
        // here because an exception leaving a destructor would end the whole test run.
        fs::remove_all(root, ignored);
    }
};

// Controls that refuse every command as a closed link would: the server is what is tested.
class ClosedControls final : public Controls {
  public:
    Outcome submit(const Command&, const Caller&) override {
        // The cap test looks for this text in a reply: finding it proves that a command went from
        // the page through the server to these controls and back.
        return refused("Close", "the link is closed");
    }
    EventHub& events() override { return hub_; }
    void shutdown() override {}

  private:
    // The server and the tests share this one hub: what a test publishes through events() is what
    // the server sends to its pages.
    EventHub hub_{R"({"travel":{"min":0,"max":100}})"};
};

// What a client got: all it read until the panel closed the connection or the limit passed,
// counted from the connection.
struct Exchange {
    bool handshaken = false;
    std::string received;
    // False when the limit passed first. A failed handshake also counts as closed, so a test that
    // cares about TLS looks at `handshaken` as well.
    bool closedByPanel = false;
    // Stays zero when the limit passes, since finish() has not run then. A lower bound on it
    // therefore fails as well for a connection that was left open.
    milliseconds elapsed{0};
};

// A client of its own thread-free io_context: plain TCP, or TLS trusting `authority` alone.
class Client {
  public:
    // The context is borrowed and must outlive the client; null means plain TCP. Use a client for
    // one exchange only: the io_context is not restarted after it runs out of work, and the result
    // is not cleared.
    Client(std::uint16_t port, ssl::context* tls) : port_(port), tls_(tls) {}

    // Connects, shakes hands over TLS when it has a context (unless `handshake` is false: then
    // it sends `bytes` raw), sends `bytes` and reads until the panel closes or `limit` passes.
    Exchange exchange(const std::string& bytes, milliseconds limit, bool handshake = true) {
        tcp::socket socket(io_);
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        // The clock starts once the connection stands. The panel's own timer may start a moment
        // earlier or later, so the tests allow 50 ms of slack below its limits.
        start_ = std::chrono::steady_clock::now();
        if (tls_ == nullptr || !handshake) {
            // The write and the read run side by side, so an answer sent before all the bytes are
            // taken, such as a 413, is still read. A write error is ignored because the read sees
            // the connection end. With empty `bytes` nothing is sent and the connection is simply
            // silent.
            asio::async_write(socket, asio::buffer(bytes), [](auto, auto) {});
            readAll(socket);
            // Returns as soon as the connection has ended, as no work is left then, or at the
            // limit with the read still pending.
            io_.run_for(limit);
            return result_;
        }
        // The stream only refers to the socket, so the socket must be declared before it and
        // outlive it.
        ssl::stream<tcp::socket&> stream(socket, *tls_);
        // This only tells the panel which name is wanted. Checking the certificate's name is the
        // work of the verify callback set in trusting().
        SSL_set_tlsext_host_name(stream.native_handle(), "127.0.0.1");
        // The request is sent only from here, after a good handshake. A refused version or an
        // untrusted certificate goes straight to finish() and leaves `handshaken` false.
        stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code error) {
            if (error) return finish(error);
            result_.handshaken = true;
            asio::async_write(stream, asio::buffer(bytes), [](auto, auto) {});
            readAll(stream);
        });
        io_.run_for(limit);
        return result_;
    }

  private:
    template <class Stream>
    void readAll(Stream& stream) {
        stream.async_read_some(asio::buffer(chunk_),
                               [&](boost::system::error_code error, std::size_t n) {
                                   // Append before looking at the error: a read may bring its last
                                   // bytes together with it, and they belong to the answer.
                                   result_.received.append(chunk_.data(), n);
                                   if (error) return finish(error);
                                   // The next read starts only when this one is done, so the
                                   // single chunk is never filled by two reads at once.
                                   readAll(stream);
                               });
    }
    void finish(boost::system::error_code error) {
        // An aborted operation would be this side's own cancelling. Other errors count as the
        // panel's closing, whether it ended in an orderly way, by a reset or without TLS's closing
        // message.
        result_.closedByPanel = error != asio::error::operation_aborted;
        result_.elapsed =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_);
    }

    std::uint16_t port_;
    ssl::context* tls_;
    asio::io_context io_;
    std::array<char, 4096> chunk_{};
    Exchange result_;
    std::chrono::steady_clock::time_point start_;
};

// A client context that trusts `identity`'s certificate only, and checks the name in it.
ssl::context trusting(const TlsIdentity& identity, int maxVersion = 0) {
    ssl::context context(ssl::context::tls_client);
    // The certificate is self-signed, so it serves as its own authority and no other issuer is
    // accepted.
    context.add_certificate_authority(asio::buffer(identity.certificatePem));
    context.set_verify_mode(ssl::verify_peer);
    context.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    // Zero leaves the library's usual version range. Any other value is the newest version that
    // the client offers.
    if (maxVersion != 0) {
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
        // OpenSSL's default security level can rule out TLS 1.0 and 1.1 on the client itself. The
        // handshake would then fail whatever the panel did, and the test of old versions would
        // prove nothing.
        SSL_CTX_set_security_level(context.native_handle(), 0);
    }
    return context;
}

// The order of the fields matters. The identity needs the folder, and the client context needs the
// identity. Fields are destroyed in reverse, so the server goes before the controls that it was
// given and before the folder.
struct PanelOverTls : ::testing::Test {
    Scratch scratch;
    ClosedControls controls;
    TlsIdentity identity = [this] {
        SelfSigned made = selfSignedIdentity(scratch.root, {});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
        // return an identity.
        EXPECT_TRUE(made.identity) << made.problem;
        return made.identity.value_or(TlsIdentity{});
    }();
    ssl::context client = trusting(identity);
    std::unique_ptr<Server> server;
    std::string host;

    void serve(ServerLimits limits = {}, bool hsts = false) {
        server = std::make_unique<Server>(controls, limits);
        // Port 0 lets the system choose a free one, so tests can run side by side. The real port
        // is known only after start(), which is why `host` is set below it and why every request
        // must come after serve().
        ASSERT_TRUE(server->start("127.0.0.1", 0, kToken, {identity, hsts}).ok);
        host = "127.0.0.1:" + std::to_string(server->port());
    }
    // `extra` holds whole header lines, each with its own CRLF. "Connection: close" makes the
    // panel end the connection after its answer; otherwise the exchange would wait for the idle
    // time or its 5 s limit. The result is the status line, headers and body in one string.
    std::string get(const std::string& target, const std::string& extra = {}) {
        return Client(server->port(), &client)
            .exchange("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                          "Connection: close\r\n\r\n",
                      milliseconds(5000))
            .received;
    }
    // A WebSocket over TLS: the handshake's answer and the first message after the token.
    std::string firstEvent(const std::string& origin) {
        asio::io_context io;
        websocket::stream<ssl::stream<tcp::socket>> ws(io, client);
        beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), server->port()});
        ws.next_layer().handshake(ssl::stream_base::client);
        // The decorator adds the Origin header to the upgrade request, so it has to be set before
        // the WebSocket handshake.
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set("Origin", origin); }));
        // Only this step reports through an error code, since a refusal here is a result to be
        // tested. A failure in the other steps throws and fails the test.
        boost::system::error_code error;
        ws.handshake(host, "/ws", error);
        if (error) return "refused: " + error.message();
        ws.write(asio::buffer(Json{{"token", kToken}}.dump()));
        beast::flat_buffer buffer;
        ws.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()))["event"];
    }
};

TEST_F(PanelOverTls, ServesThePageAndItsWebSocketOverTlsOnly) {
    serve();
    EXPECT_EQ(server->address(), "https://" + host + "/?token=" + kToken);
    const std::string page = get("/");
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK")
        << "trusted by its certificate, 127.0.0.1 named";
    EXPECT_EQ(page.find("Strict-Transport-Security"), std::string::npos) << "only when asked";
    EXPECT_NE(get("/state").find("(<code>panel at https://&hellip;"), std::string::npos)
        << "the page without the token names the scheme it is served over";
    EXPECT_EQ(firstEvent("https://" + host), "hello");
    // The host and port are the same as in the accepted case, so the scheme alone makes this
    // origin a different one.
    EXPECT_EQ(firstEvent("http://" + host).substr(0, 8), "refused:") << "another origin";

    // A null context makes the client speak plain HTTP to the TLS port.
    const Exchange plain =
        Client(server->port(), nullptr)
            .exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", milliseconds(5000));
    EXPECT_TRUE(plain.closedByPanel);
    EXPECT_EQ(plain.received.find("200 OK"), std::string::npos) << "nothing served in the clear";

    for (const int old : {TLS1_VERSION, TLS1_1_VERSION}) {
        ssl::context oldClient = trusting(identity, old);
        // The request has no Host header, which does not matter: it would be sent only after a
        // handshake, and none may succeed here.
        const Exchange refused = Client(server->port(), &oldClient)
                                     .exchange("GET / HTTP/1.1\r\n\r\n", milliseconds(5000));
        EXPECT_FALSE(refused.handshaken) << "TLS below 1.2: " << old;
    }
}

TEST_F(PanelOverTls, HstsIsSentWhenAsked) {
    serve({}, true);
    // The value is 365 days in seconds: 365 x 86400 = 31536000. The CRLF in the search makes sure
    // that no further directive follows it.
    EXPECT_NE(get("/").find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
}

// SetUp() has already started the server with the short limits, so tests of this fixture do not
// call serve() themselves.
struct PanelOverTlsLimits : PanelOverTls {
    static ServerLimits shortLimits() {
        ServerLimits limits;
        limits.headerTime = milliseconds(300);
        // Twice the header time, so the moment of closing tells which limit ended a connection:
        // about 300 ms for headers, about 600 ms for idling.
        limits.idleTime = milliseconds(600);
        limits.tokenTime = milliseconds(300);
        limits.maxConnections = 6;
        return limits;
    }
    void SetUp() override { serve(shortLimits()); }
};

TEST_F(PanelOverTlsLimits, EveryRequestIsBoundedInSizeAndTimeTheHandshakeIncluded) {
    // Ends after the Host line, without the empty line that closes the headers. Alone it is a
    // request that never completes; a case that wants a whole one adds the rest.
    const std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
    // A ClientHello's record header that promises more than ever comes.
    const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    struct Case {
        std::string what;
        bool handshake;
        std::string bytes;
        std::string status;     // the answer's status line begins so; empty: no answer
        // Set 50 ms below the limit at work: 250 for the 300 ms header time, 550 for the 600 ms
        // idle time. Zero means that the panel may close at once.
        milliseconds closedAt;  // closed no sooner than this, from the connection
    };
    // Cases with `handshake` false send their bytes raw to the TLS port. The oversized header and
    // body meet the default size limits, as shortLimits() changes only times and the connection
    // cap.
    const std::vector<Case> cases = {
        {"a connection that never begins its handshake", false, "", "", milliseconds(250)},
        {"a handshake that never ends", false, halfHello, "", milliseconds(250)},
        {"garbage instead of a ClientHello", false, std::string(4096, '\x07'), "", milliseconds(0)},
        {"plain HTTP", false, start + "\r\n", "", milliseconds(0)},
        {"a header that never ends", true, start, "", milliseconds(250)},
        {"a header of 9 KiB", true, start + "X-Fill: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431", milliseconds(0)},
        {"a body of 5000 bytes", true,
         "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5000\r\n\r\n" +
             std::string(5000, 'b'),
         "HTTP/1.1 413", milliseconds(0)},
        {"a connection idle after its answer", true, start + "\r\n", "HTTP/1.1 200",
         milliseconds(550)},
    };
    for (const Case& c : cases) {
        const Exchange got =
            Client(server->port(), &client).exchange(c.bytes, milliseconds(5000), c.handshake);
        EXPECT_TRUE(got.closedByPanel) << c.what;
        EXPECT_GE(got.elapsed, c.closedAt) << c.what;
        EXPECT_EQ(got.handshaken, c.handshake) << c.what;
        // With no answer expected, the text is searched for HTTP and not required to be empty,
        // because a raw client may have received a TLS alert.
        if (c.status.empty())
            EXPECT_EQ(got.received.find("HTTP/1.1"), std::string::npos) << c.what;
        else
            EXPECT_EQ(got.received.substr(0, c.status.size()), c.status) << c.what;
    }
}

TEST_F(PanelOverTls, TheHeadersTimeRunsFromTheConnectionThroughTheHandshake) {
    // The handshake and the request's headers together get the headers' time, not each of them.
    ServerLimits limits;
    limits.headerTime = milliseconds(1000);
    serve(limits);
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, client);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
    const auto start = std::chrono::steady_clock::now();
    // Uses up 600 of the 1000 ms before the handshake begins, leaving about 400 ms for the
    // handshake and the headers together.
    std::this_thread::sleep_for(milliseconds(600));
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::client, error);
    ASSERT_FALSE(error) << error.message();
    // A request line without the closing empty line, so the panel goes on waiting for headers
    // until their time runs out.
    asio::write(stream, asio::buffer(std::string("GET / HTTP/1.1\r\n")), error);
    std::array<char, 256> chunk{};
    // Blocks until the panel acts. Any answer would be read without an error, so the error
    // expected next shows that the connection was closed unanswered.
    stream.read_some(asio::buffer(chunk), error);
    EXPECT_TRUE(error) << "closed, with no answer";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(950));
    // Had the time started again at the handshake's end, it would have ended 1.6 s in at least.
    EXPECT_LT(elapsed, milliseconds(1600)) << "the headers' time started again after the handshake";
}

TEST_F(PanelOverTlsLimits, AtTheCapHandshakesThatNeverEndMakeRoomAndThePageStays) {
    asio::io_context io;
    websocket::stream<ssl::stream<tcp::socket>> page(io, client);
    beast::get_lowest_layer(page).connect({asio::ip::make_address("127.0.0.1"), server->port()});
    page.next_layer().handshake(ssl::stream_base::client);
    page.handshake(host, "/ws");
    page.write(asio::buffer(Json{{"token", kToken}}.dump()));
    beast::flat_buffer buffer;
    page.read(buffer);  // hello
    // Held to the end of the test: sockets closed by the client would free their places by
    // themselves, and the cap would not be tested.
    std::vector<std::unique_ptr<tcp::socket>> silent;
    // Twenty silent connections and the page make 21, far above the cap of 6, so the panel has to
    // let connections go.
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<tcp::socket>(io));
        silent.back()->connect({asio::ip::make_address("127.0.0.1"), server->port()});
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() <= 6; }))
        << "never more than the cap";
    page.write(asio::buffer(Json{{"command", "close"}, {"id", 1}}.dump()));
    std::string reply;
    // Other events may arrive before the reply, so messages are read until it comes. If the panel
    // had dropped the page, read() would throw and the test would fail.
    while (reply.find("\"reply\"") == std::string::npos) {
        // read() appends to the buffer, so the previous message must be taken out first or the two
        // would be parsed as one text.
        buffer.consume(buffer.size());
        page.read(buffer);
        reply = beast::buffers_to_string(buffer.data());
    }
    EXPECT_NE(reply.find("the link is closed"), std::string::npos)
        << "the page with the token is still served over TLS";
    EXPECT_EQ(get("/").substr(0, 15), "HTTP/1.1 200 OK") << "and a new client gets in";
}

// A page over TLS that shows the token (unless it is empty) and then never reads.
struct SilentPage {
    // Declared before `ws`, which is built on it and must be destroyed first.
    asio::io_context io;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    SilentPage(std::uint16_t port, ssl::context& client, const std::string& token)
        : ws(io, client) {
        tcp::socket& socket = beast::get_lowest_layer(ws);
        socket.open(tcp::v4());
        // Set between open() and connect(), so that the small buffer already holds when TCP agrees
        // on its window. The less the client's kernel takes in, the sooner the panel's writes get
        // stuck.
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        // With an empty token nothing is sent, and the panel is left waiting for the first
        // message.
        if (!token.empty()) ws.write(asio::buffer(Json{{"token", token}}.dump()));
    }
};

TEST_F(PanelOverTlsLimits, AWebSocketWithoutTheTokenOrThatDoesNotReadIsLetGo) {
    {
        SilentPage noToken(server->port(), client, "");
        // The count is checked while the page is still in scope, so it is the panel that ended the
        // connection and not the client's destructor.
        EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }))
            << "no token within the token time";
    }
    SilentPage stuck(server->port(), client, kToken);
    // The page must be counted before anything is published; otherwise the loop below would see
    // zero connections and stop at once.
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    // Far more than the kernel's buffers, the TLS stream's and the hub's ring hold.
    const std::string filler(4000, 'f');
    // Up to 6000 messages of 4000 characters, about 24 MB in all. The loop stops early once the
    // page has been let go.
    for (int i = 0; i < 6000 && server->connectionCount() > 0; ++i) {
        controls.events().publish("text", Json{{"kind", "message"}, {"text", filler}}.dump(),
                                  EventHub::Keep::History);
        // A pause after every 100 messages, about 400 kB, gives the server time to write and to
        // notice that the page is stuck.
        if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }))
        << "the page over TLS that does not read is let go";
}

// ---- the certificate it makes --------------------------------------------------------------

fs::perms modeOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

TEST(PanelSelfSigned, IsKeptAndUsedAgainWhileItNamesWhatIsAskedAndLasts) {
    Scratch scratch;
    // One fixed moment for the whole test, so that the cases' offsets count exactly from the time
    // the first certificate was made.
    const auto now = std::chrono::system_clock::now();
    const SelfSigned first = selfSignedIdentity(scratch.root, {"plc-pc", "10.0.0.5"}, now);
    ASSERT_TRUE(first.identity) << first.problem;
    EXPECT_TRUE(first.made);
    EXPECT_EQ(first.certificateFile, scratch.root / "tls-certificate.pem");
    for (const char* file : {"tls-certificate.pem", "tls-key.pem"})
        EXPECT_EQ(modeOf(scratch.root / file), fs::perms::owner_read | fs::perms::owner_write)
            << file;
    auto names = certificateNames(first.identity->certificatePem);
    // Sorted because the order of the names in the certificate does not matter. The two names
    // asked for are joined by three loopback names that were not.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1", "localhost", "plc-pc"}));
    // 32 bytes at two characters each, with a separator between neighbours: 64 + 31 = 95.
    EXPECT_EQ(first.identity->fingerprint.size(), 32 * 3 - 1);

    struct Case {
        std::string what;
        std::vector<std::string> names;
        std::chrono::system_clock::duration later;
        bool madeAgain;
    };
    // "PLC-PC" must match "plc-pc", and "[::1]" must match "::1", so case and brackets make no
    // difference. Reuse at 730 days and renewal at 800, with the 30 days' margin, place the
    // certificate's end between 760 and 830 days after it was made.
    const std::vector<Case> cases = {
        {"the same names", {"10.0.0.5", "PLC-PC"}, {}, false},
        {"fewer names", {"[::1]"}, {}, false},
        {"two years on", {}, std::chrono::hours(24 * 730), false},
        {"within 30 days of its end", {}, std::chrono::hours(24 * 800), true},
        {"a name it lacks", {"tablet.plant"}, {}, true},
    };
    for (const Case& c : cases) {
        // Each case against the first certificate.
        writePrivateFile(scratch.root / "tls-certificate.pem", first.identity->certificatePem);
        // Both files go back together. A certificate left with another key is made anew, as shown
        // further down, and that would hide what the case is about.
        writePrivateFile(scratch.root / "tls-key.pem", first.identity->keyPem);
        const SelfSigned again = selfSignedIdentity(scratch.root, c.names, now + c.later);
        ASSERT_TRUE(again.identity) << c.what << ": " << again.problem;
        EXPECT_EQ(again.made, c.madeAgain) << c.what;
        // Compares the certificates themselves, so `made` cannot claim reuse while a new one was
        // written, or the reverse.
        EXPECT_EQ(again.identity->fingerprint == first.identity->fingerprint, !c.madeAgain)
            << c.what;
    }

    // A key that is not the certificate's (a crash between the two files): made anew.
    const SelfSigned other = selfSignedIdentity(stateFolder(scratch.root / "other").path, {});
    ASSERT_TRUE(other.identity);
    // A valid key, but of the other folder's certificate: only a check that the two belong
    // together can notice it.
    writePrivateFile(scratch.root / "tls-key.pem", other.identity->keyPem);
    EXPECT_TRUE(selfSignedIdentity(scratch.root, {}).made);

    // In turn a space, an underscore, a leading hyphen and an address with a port. Each must give
    // a problem text and not a certificate with an unusable name.
    for (const std::string bad : {"a b", "plc_pc", "-x", "10.0.0.5:8443"})
        EXPECT_NE(selfSignedIdentity(scratch.root, {bad}).problem, "") << bad;
}

TEST(PanelTlsIdentity, TheFilesGivenMustHoldACertificateAndItsKey) {
    Scratch scratch;
    // Two complete pairs in folders of their own, so that a key can be swapped for one that is
    // valid in itself.
    const SelfSigned one = selfSignedIdentity(stateFolder(scratch.root / "one").path, {});
    const SelfSigned two = selfSignedIdentity(stateFolder(scratch.root / "two").path, {});
    ASSERT_TRUE(one.identity && two.identity);
    const fs::path certificate = scratch.root / "one" / "tls-certificate.pem";
    const TlsLoaded good = loadTlsIdentity(certificate, scratch.root / "one" / "tls-key.pem");
    ASSERT_TRUE(good.identity) << good.problem;
    EXPECT_EQ(good.identity->fingerprint, one.identity->fingerprint);
    // Base64 writes each group of three bytes, the last one padded, as four characters: 32 bytes
    // make 11 groups, hence 44.
    EXPECT_EQ(good.identity->publicKeyPin.size(), 44u) << "base64 of 32 bytes";

    std::ofstream(scratch.root / "garbage.pem") << "not PEM";
    {  // the key of "one", encrypted with a passphrase
        const auto pem = readWholeFile(scratch.root / "one" / "tls-key.pem").value_or("");
        // The BIO reads straight from the string's memory without copying it, so `pem` must stay
        // alive and unchanged until the BIO is freed.
        BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        char passphrase[] = "secret";
        // The 6 is the length of the passphrase without its terminating zero.
        ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase, 6, nullptr,
                                                nullptr),
                  1);
        char* data = nullptr;
        // `data` points into memory that the BIO owns, so the file has to be written before
        // BIO_free(out).
        const long size = BIO_get_mem_data(out, &data);
        std::ofstream(scratch.root / "encrypted.pem")
            << std::string(data, static_cast<std::size_t>(size));
        BIO_free(out);
        EVP_PKEY_free(key);
        BIO_free(in);
    }
    struct Case {
        fs::path certificate;
        fs::path key;
        std::string problem;
    };
    // Each case has one thing wrong and is matched by a fragment of its problem text, so a refusal
    // for some other reason does not pass.
    for (const Case& c : {
             Case{certificate, scratch.root / "two" / "tls-key.pem",
                  "the key is not the certificate's"},
             Case{scratch.root / "garbage.pem", scratch.root / "one" / "tls-key.pem",
                  "no PEM certificate"},
             Case{certificate, scratch.root / "garbage.pem", "no PEM private key"},
             Case{certificate, scratch.root / "encrypted.pem", "(unencrypted)"},
             Case{scratch.root / "none.pem", scratch.root / "one" / "tls-key.pem", "cannot read"},
         }) {
        const TlsLoaded loaded = loadTlsIdentity(c.certificate, c.key);
        EXPECT_FALSE(loaded.identity);
        EXPECT_NE(loaded.problem.find(c.problem), std::string::npos) << loaded.problem;
    }
}

TEST(PanelGateOverTls, TheOriginIsHttpsAndTheDefaultPort443) {
    // The gate is told its name, its port and that it is served over TLS. The last two decide
    // which origins count as its own.
    const Gate gate(PanelTokens{kToken, std::string(32, 'b')}, "plc-pc", 443, true);
    struct Case {
        std::string host;
        std::string origin;
        int status;
    };
    for (const Case& c :
         {Case{"plc-pc", "https://plc-pc", 0}, Case{"plc-pc:443", "https://plc-pc", 0},
          Case{"plc-pc", "http://plc-pc", 403}, Case{"plc-pc:80", "", 403},
          Case{"10.0.0.5", "https://10.0.0.5:443", 0}}) {
        // The token is right in every case, so a 403 can come only from the host or the origin.
        const Verdict verdict = gate.check({"GET", "/ws", c.host, c.origin, kToken, false});
        EXPECT_EQ(verdict.status, c.status) << c.host << " " << c.origin;
    }
}

}  // namespace
}  // namespace tarsen::panel

#endif
