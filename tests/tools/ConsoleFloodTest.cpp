// `tarsen console` against a router that floods it: the router answers port connect and then
// sends frames that answer nothing, as fast as loopback carries them. The console must still
// end, with exit 1, within the time-outs of its requests added up, plus one second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ads/Frame.h"
#include "tests/ads/ScriptedAmsServer.h"
#include "tests/tools/Process.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::ScriptedAmsServer;
using ::testing::HasSubstr;
using testing::Process;

const std::string kTarsen = TARSEN_BINARY;

ByteVector routerNote() {
    ByteVector note(ads::frame::kRouterNoteSize);
    ads::frame::encodeRouterNote(note, 1);
    return note;
}

ByteVector replyToNoRequest() {
    const ads::AmsAddr client{ScriptedAmsServer::kNetId, ScriptedAmsServer::kFirstPort};
    const ads::AmsAddr plc{ScriptedAmsServer::kNetId, 851};
    const ByteVector value{0, 0, 0x48, 0x41};
    ByteVector out(ads::frame::frameSizeForAmsData(8 + value.size()));
    out.resize(ads::frame::encodeReadResponse(out, {client, plc, 0x7777}, 0, value));
    return out;
}

class ConsoleFlood : public ::testing::TestWithParam<ByteVector (*)()> {};

TEST_P(ConsoleFlood, EndsWithExitOneWithinItsTimeouts) {
    const ByteVector flood = GetParam()();  // outlives the router, whose thread sends it
    ScriptedAmsServer router;
    router.onRouterCommand([&](auto& peer, auto bytes) {
        ScriptedAmsServer::answerRouterCommand(peer, bytes);
        if (ads::frame::decodePortConnectRequest(bytes)) peer.flood(flood, 60s);
    });
    // The requests of the session: Open 12 (port connect, 11 handles), target 1, right 2,
    // pin1 3, close 12 (11 releases, port close); 500 ms each at most.
    constexpr auto kTimeouts = 30 * 500ms;
    const auto start = std::chrono::steady_clock::now();
    Process console(
        kTarsen, {"console", "--router", "127.0.0.1:" + std::to_string(router.port()), "--timeout",
                  "500", "open", "target", "12.5", "right", "pin1", "close"});
    EXPECT_EQ(console.finish(kTimeouts + 10s), 1) << console.err();
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "console_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(took, kTimeouts + 1s);
    // The first handle request loses the stream at its deadline; the batch text gives the code
    // of the last request, which found the connection dropped.
    EXPECT_THAT(console.out(), HasSubstr("Not able to create at least one handle , ErrorID 1864"));
}

INSTANTIATE_TEST_SUITE_P(Floods, ConsoleFlood, ::testing::Values(&routerNote, &replyToNoRequest),
                         [](const auto& param) {
                             return std::string(param.index == 0 ? "RouterNotes"
                                                                 : "RepliesToNoRequest");
                         });

}  // namespace
}  // namespace tarsen
