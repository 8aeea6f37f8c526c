/*
 * Checks how a simulated connection answers ADS requests and router commands: the result code, the
 * AMS error in the header and the step the stream is left in. Requests are built as bytes, run
 * through a StreamProcessor and parsed back from the reply. Handles and the assigned AMS port
 * belong to the session inside one StreamProcessor, while runtime, faults and port pool are shared
 * through the SessionContext, so a second StreamProcessor on the same context acts as a second
 * connection. Values are reached by a handle, which a lookup by name has to give first. Tests that
 * need a log sink or routes build their own context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ads/Status.h"
#include "tests/sim/SessionFixture.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;

TEST_F(SessionFixture, HandleByNameIgnoresCaseAndStopsAtTheFirstNul) {
    const std::uint32_t exact = handleOf("GVL_VISU.gbMoveY_FW");
    const std::uint32_t lower = handleOf("gvl_visu.gbmovey_fw");
    // The explicit length 24 covers 19 characters of name, the NUL and the 4 bytes behind it.
    // Without it the view would end at the NUL, and the request would be the same as the first
    // one.
    const std::uint32_t terminated = handleOf(std::string_view("GVL_VISU.gbMoveY_FW\0junk", 24));
    EXPECT_NE(exact, 0U);
    // Each lookup gives a handle of its own, even for the same variable, so each counts separately
    // and is released separately.
    EXPECT_EQ(stream.session().handleCount(), 3U);

    // All three name the same variable.
    ASSERT_EQ(writeByHandle(lower, {1}), 0U);
    EXPECT_EQ(readByHandle(exact, 1).data, ByteVector{1});
    EXPECT_EQ(readByHandle(terminated, 1).data, ByteVector{1});
}

TEST_F(SessionFixture, HandleByNameAnswersFourBytesOrRefuses) {
    struct Case {
        std::string_view name;
        std::uint32_t readLength;
        std::uint32_t result;
        std::size_t dataSize;
    };
    // The read length is the room offered for the four-byte handle: 64 is accepted and still
    // returns 4 bytes, while 3 is too small. The prefix alone and an empty name are looked up like
    // other names and match no symbol.
    for (const Case& c :
         {Case{"GVL_VISU.grTargetPosition", 4, 0, 4}, Case{"GVL_VISU.grTargetPosition", 64, 0, 4},
          Case{"GVL_VISU.grTargetPosition", 3, st::InvalidSize, 0},
          Case{"GVL_VISU.grNoSuchThing", 4, st::SymbolNotFound, 0},
          Case{"GVL_VISU", 4, st::SymbolNotFound, 0}, Case{"", 4, st::SymbolNotFound, 0}}) {
        const Reply reply = ask(handleRequest(c.name, c.readLength));
        EXPECT_EQ(reply.header.commandId, fr::cmd::ReadWrite);
        EXPECT_EQ(reply.result, c.result) << c.name << " read length " << c.readLength;
        EXPECT_EQ(reply.data.size(), c.dataSize) << c.name;
    }
}

TEST_F(SessionFixture, ValuesByHandleTakeExactlyTheVariablesWidth) {
    const std::uint32_t flag = handleOf("GVL_VISU.gbSavePosAsPin1");
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    // A BOOL takes exactly 1 byte and a REAL exactly 4, with no cutting or filling, so a REAL
    // cannot end up with some bytes new and some old. Reads are just as strict, unlike the lookup
    // of a handle, which accepts more room than it needs.
    EXPECT_EQ(writeByHandle(flag, {1, 0}), std::uint32_t{st::InvalidSize});
    EXPECT_EQ(writeByHandle(target, {0, 0, 0x48}), std::uint32_t{st::InvalidSize});
    EXPECT_EQ(readByHandle(flag, 4).result, std::uint32_t{st::InvalidSize});
    EXPECT_EQ(readByHandle(target, 1).result, std::uint32_t{st::InvalidSize});

    EXPECT_EQ(writeByHandle(target, floatBytes(12.5F)), 0U);
    const Reply read = readByHandle(target, 4);
    EXPECT_EQ(read.result, 0U);
    // 12.5 is 1.5625 times 2 to the power 3, which is 0x41480000 as a single-precision float. With
    // the low byte first that gives 00 00 48 41.
    EXPECT_EQ(read.data, (ByteVector{0x00, 0x00, 0x48, 0x41}));
}

TEST_F(SessionFixture, PositionVariablesShowTheLivePosition) {
    // The expected position comes from the runtime and not from a constant, so the test holds for
    // whatever start it has. No movement flag is set in between, and the cast brings the value to
    // the four-byte REAL that the variable has on the wire.
    const Position start = runtime.position();
    const std::uint32_t x = handleOf("GVL_VISU.grPosPin1X");
    const std::uint32_t y = handleOf("GVL_VISU.grPosOpoPin1Y");
    EXPECT_FLOAT_EQ(floatOf(readByHandle(x, 4).data), static_cast<float>(start.x));
    EXPECT_FLOAT_EQ(floatOf(readByHandle(y, 4).data), static_cast<float>(start.y));
}

TEST_F(SessionFixture, UnknownAndReleasedHandlesAreNotFound) {
    const std::uint32_t handle = handleOf("GVL_VISU.gbMoveX_BW");
    EXPECT_EQ(readByHandle(0, 1).result, std::uint32_t{st::SymbolNotFound});
    EXPECT_EQ(readByHandle(handle + 1000, 1).result, std::uint32_t{st::SymbolNotFound});
    // After its release a handle behaves like a number that was not given out: read, write and a
    // second release all end in SymbolNotFound.
    EXPECT_EQ(ask(releaseRequest(handle)).result, 0U);
    EXPECT_EQ(stream.session().handleCount(), 0U);
    EXPECT_EQ(readByHandle(handle, 1).result, std::uint32_t{st::SymbolNotFound});
    EXPECT_EQ(writeByHandle(handle, {1}), std::uint32_t{st::SymbolNotFound});
    EXPECT_EQ(ask(releaseRequest(handle)).result, std::uint32_t{st::SymbolNotFound});
    // A release carries the handle as four data bytes. Two bytes are refused for their size,
    // whatever handle they might begin.
    EXPECT_EQ(ask(writeRequest(ads::ADSIGRP_SYM_RELEASEHND, 0, {1, 0})).result,
              std::uint32_t{st::InvalidSize});
}

TEST_F(SessionFixture, HandlesAreNeverZeroNorReusedAndBelongToTheirConnection) {
    // Each round releases its handle before the next lookup, so numbers that went back into use
    // after a release would fail at the insert in the second round.
    std::set<std::uint32_t> seen;
    for (int round = 0; round < 3; ++round) {
        const std::uint32_t handle = handleOf("GVL_VISU.gbMoveY_BW");
        EXPECT_NE(handle, 0U);
        EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given out twice";
        ASSERT_EQ(ask(releaseRequest(handle)).result, 0U);
    }
    StreamProcessor other(context);
    ByteVector reply;
    other.process(handleRequest("GVL_VISU.gbMoveY_BW"), reply);
    const std::uint32_t othersHandle = fromLe32(parseReply(reply).data);
    // The other connection's number is not one this session gave out, so a handle used on the
    // wrong connection is refused and cannot hit a variable by chance.
    EXPECT_FALSE(seen.contains(othersHandle));
    EXPECT_EQ(readByHandle(othersHandle, 1).result, std::uint32_t{st::SymbolNotFound})
        << "a handle of another connection";
}

TEST_F(SessionFixture, AConnectionHoldsAtMostTheCapOfHandles) {
    // Repeating one name is enough to fill the session, since each lookup takes another handle.
    for (std::size_t i = 0; i < kMaxHandlesPerConnection; ++i) {
        ByteVector reply;
        stream.process(handleRequest("GVL_VISU.gbMoveX_FW"), reply);
        ASSERT_EQ(parseReply(reply).result, 0U) << "handle " << i;
    }
    const Reply refused = ask(handleRequest("GVL_VISU.gbMoveX_FW"));
    EXPECT_EQ(refused.result, std::uint32_t{st::NoMoreHandles});
    EXPECT_TRUE(refused.data.empty());
    EXPECT_EQ(stream.session().handleCount(), kMaxHandlesPerConnection);
    // This relies on 1 being among the numbers given out in a fresh fixture. The release makes
    // room for one more, so the session is full again when end() drops its handles.
    ASSERT_EQ(ask(releaseRequest(1)).result, 0U);
    EXPECT_EQ(ask(handleRequest("GVL_VISU.gbMoveX_FW")).result, 0U);
    stream.session().end();
    EXPECT_EQ(stream.session().handleCount(), 0U);
}

TEST_F(SessionFixture, RoutesOnlyToItsNetIdOrTheLocalAliasAndToItsPorts851And10000) {
    struct Case {
        ads::AmsNetId netId;
        std::uint16_t port;
        std::uint32_t amsError;
    };
    // The requests read handle 0, which is no valid handle, so even a routed one need not succeed
    // as an ADS read. Only the AMS error in the header is judged, and it is 0 once net id and port
    // were found.
    for (const Case& c : {Case{kDefaultNetId, 851, 0}, Case{kLocalAliasNetId, 851, 0},
                          Case{{{5, 21, 69, 109, 1, 2}}, 851, st::TargetMachineNotFound},
                          Case{kDefaultNetId, 852, st::TargetPortNotFound},
                          Case{kDefaultNetId, 10000, 0},  // the system service
                          Case{kDefaultNetId, 10001, st::TargetPortNotFound}}) {
        const Reply reply =
            ask(readRequest(ads::ADSIGRP_SYM_VALBYHND, 0, 1, toPlc(77, c.port, c.netId)));
        EXPECT_EQ(reply.header.errorCode, c.amsError) << "port " << c.port;
        EXPECT_EQ(reply.header.invokeId, 77U);
        // Source and target change places in the reply, in an error reply too: a request to port
        // 852 is answered with 852 as the source although nothing is served there.
        EXPECT_EQ(reply.header.target.port, kClient.port) << "the reply goes back to the client";
        EXPECT_EQ(reply.header.source.port, c.port);
        if (c.amsError != 0) {
            EXPECT_FALSE(reply.result) << "an AMS error carries no ADS data";
        }
    }
}

TEST_F(SessionFixture, RefusesServicesAndIndexGroupsItDoesNotServe) {
    EXPECT_EQ(ask(readRequest(0x4020, 0, 4)).result, std::uint32_t{st::InvalidIndexGroup});
    // A known index group is refused like an unknown one when it comes with the wrong command.
    // Handles by name are served through ReadWrite and not through Read, and values by handle
    // through Read and Write but not through ReadWrite.
    EXPECT_EQ(ask(readRequest(ads::ADSIGRP_SYM_HNDBYNAME, 0, 4)).result,
              std::uint32_t{st::InvalidIndexGroup});
    EXPECT_EQ(ask(writeRequest(0x4020, 0, {1})).result, std::uint32_t{st::InvalidIndexGroup});
    const ByteVector name = bytesOf("GVL_VISU.gbMoveY_FW");
    EXPECT_EQ(ask(encoded([&](fr::Buffer out) {
                  return fr::encodeReadWriteRequest(out, toPlc(),
                                                    {ads::ADSIGRP_SYM_VALBYHND, 0, 4, name});
              })).result,
              std::uint32_t{st::InvalidIndexGroup});

    // Write control (5) is a command this PLC does not serve.
    ByteVector writeControl =
        encoded([](fr::Buffer out) { return fr::encodeReadStateRequest(out, toPlc(9)); });
    // The command id stands at byte 16 of the AMS header, behind two addresses of 6 + 2 bytes
    // each. Only the id changes and the lengths stay right, so the frame gets as far as the choice
    // of the service.
    writeControl[fr::kTcpHeaderSize + 16] = 5;
    const Reply reply = ask(writeControl);
    EXPECT_EQ(reply.header.commandId, 5U);
    EXPECT_EQ(reply.header.invokeId, 9U);
    EXPECT_EQ(reply.result, std::uint32_t{st::ServiceNotSupported});
}

TEST_F(SessionFixture, AnswersMalformedFramesWithAnIntactHeader) {
    // ADS data length in the AMS header disagrees with the frame.
    ByteVector wrongLength = readRequest(ads::ADSIGRP_SYM_VALBYHND, 1, 1);
    // A read request carries three four-byte fields, 12 bytes, so 11 contradicts the frame. The
    // AMS/TCP length is left correct, so the frame is still cut at its true end and the stream
    // stays in step. The refusal is an AMS error in the header.
    wrongLength[fr::kTcpHeaderSize + 20] = 11;
    const Reply reply = ask(wrongLength);
    EXPECT_EQ(reply.header.errorCode, std::uint32_t{st::InvalidAmsLength});

    // A Write whose own length field disagrees with its data.
    ByteVector badWrite = writeRequest(ads::ADSIGRP_SYM_VALBYHND, 1, {1});
    // The data of a Write begins with group, offset and length, so the length is at byte 8. It now
    // says 2 where a single byte follows. The AMS header is right this time, so the refusal comes
    // as an ADS result.
    badWrite[fr::kTcpHeaderSize + fr::kAmsHeaderSize + 8] = 2;
    EXPECT_EQ(ask(badWrite).result, std::uint32_t{st::InvalidSize});

    // Still in step: the next request is answered.
    EXPECT_NE(handleOf("GVL_VISU.gbMoveY_FW"), 0U);
}

TEST_F(SessionFixture, ReportsRunStateAndDeviceInfo) {
    ByteVector reply =
        exchange(encoded([](fr::Buffer out) { return fr::encodeReadStateRequest(out, toPlc()); }));
    auto state = fr::decodeReadStateResponse(fr::decodeAmsPacket(reply)->data);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->result, 0U);
    // State 5 is Run, which a fresh runtime reports without being started first.
    EXPECT_EQ(state->adsState, 5U);

    reply = exchange(
        encoded([](fr::Buffer out) { return fr::encodeReadDeviceInfoRequest(out, toPlc()); }));
    auto info = fr::decodeReadDeviceInfoResponse(fr::decodeAmsPacket(reply)->data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->result, 0U);
    EXPECT_NE(info->name[0], '\0');
}

TEST_F(SessionFixture, RouterCommandsConnectNameTheNetIdAndClose) {
    ByteVector reply =
        exchange(encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); }));
    auto assigned = fr::decodePortConnectReply(reply);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->port, AmsPortPool::kFirst);
    EXPECT_EQ(std::memcmp(assigned->netId.b, kDefaultNetId.b, 6), 0);
    // The session remembers the port it handed out. The second connect can therefore be answered
    // with the same port instead of taking another from the pool.
    EXPECT_EQ(stream.session().amsPort(), AmsPortPool::kFirst);

    // A second connect on the same connection keeps its port; another connection gets the next.
    reply = exchange(encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); }));
    EXPECT_EQ(fr::decodePortConnectReply(reply)->port, AmsPortPool::kFirst);
    {
        // This connection draws from the same pool through the shared context, and the first
        // session still holds kFirst, so the next port is kFirst + 1.
        StreamProcessor other(context);
        ByteVector otherReply;
        other.process(encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); }),
                      otherReply);
        EXPECT_EQ(fr::decodePortConnectReply(otherReply)->port, AmsPortPool::kFirst + 1);
    }

    reply = exchange(encoded([](fr::Buffer out) { return fr::encodeGetLocalNetIdRequest(out); }));
    auto netId = fr::decodeGetLocalNetIdReply(reply);
    ASSERT_TRUE(netId);
    EXPECT_EQ(std::memcmp(netId->b, kDefaultNetId.b, 6), 0);

    // A router note from a client is not answered.
    EXPECT_TRUE(
        exchange(encoded([](fr::Buffer out) { return fr::encodeRouterNote(out, 0); })).empty());

    // A port close gives reply bytes and Step::Close from the same call, so whoever drives the
    // stream has to send the reply before closing the connection.
    reply = exchange(encoded([](fr::Buffer out) {
                         return fr::encodePortCloseRequest(out, AmsPortPool::kFirst);
                     }),
                     StreamProcessor::Step::Close);
    EXPECT_TRUE(fr::decodePortCloseReply(reply));
}

TEST_F(SessionFixture, PortConnectWithNoPortLeftClosesTheConnectionUnanswered) {
    // Empties the pool that the session draws from; acquire returns an empty optional once no port
    // is left. The connect then has no port to name in a reply, and amsPort() stays at 0, meaning
    // none.
    while (ports.acquire()) {
    }
    EXPECT_TRUE(
        exchange(encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); }),
                 StreamProcessor::Step::Close)
            .empty());
    EXPECT_EQ(stream.session().amsPort(), 0U);
}

TEST(AmsPortPool, GivesEachPortOnceAndReusesOnlyAfterTheRange) {
    AmsPortPool pool;
    std::set<std::uint16_t> seen;
    // The ports run from kFirst to 65535, which makes 65536 - kFirst of them. The set shows that
    // none comes twice, and the acquire after the loop that none is left.
    for (int i = 0; i < 65536 - AmsPortPool::kFirst; ++i) {
        auto port = pool.acquire();
        ASSERT_TRUE(port);
        ASSERT_TRUE(seen.insert(*port).second);
        if (i == 0) {
            EXPECT_EQ(*port, AmsPortPool::kFirst);
        }
    }
    EXPECT_FALSE(pool.acquire());
    EXPECT_EQ(pool.inUse(), seen.size());
    // With the whole range in use, this becomes the only free port, so the next acquire has to
    // return it. If the second release counted again, inUse() would be two below the full number
    // instead of one.
    pool.release(40000);
    pool.release(40000);  // a second release of a free port counts once
    EXPECT_EQ(pool.inUse(), seen.size() - 1);
    EXPECT_EQ(pool.acquire(), 40000);
}

TEST_F(SessionFixture, CutsAStreamIntoFramesWhateverTheChunks) {
    ByteVector stream2;
    for (std::uint32_t invoke = 1; invoke <= 3; ++invoke) {
        const ByteVector frame = handleRequest("GVL_VISU.grPosPin1Y", 4, toPlc(invoke));
        stream2.insert(stream2.end(), frame.begin(), frame.end());
    }
    ByteVector replies;
    // Feeding single bytes splits headers and payloads at each possible place. The step is
    // NeedMore even for the byte that completes a frame, and the replies are appended to one
    // buffer.
    for (std::uint8_t byte : stream2) {
        ASSERT_EQ(stream.process(ByteVector{byte}, replies), StreamProcessor::Step::NeedMore);
    }
    EXPECT_FALSE(stream.midFrame());
    // Three replies of equal size, in order.
    ASSERT_EQ(replies.size() % 3, 0U);
    const std::size_t size = replies.size() / 3;
    // The three requests differ only in their invoke id, so their replies are equally long and the
    // buffer can be divided by size. The ids 1, 2, 3 then prove the order.
    for (std::uint32_t i = 0; i < 3; ++i) {
        const ByteVector one(replies.begin() + static_cast<std::ptrdiff_t>(i * size),
                             replies.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
        EXPECT_EQ(parseReply(one).header.invokeId, i + 1);
    }
    // Half a frame is buffered, not answered.
    const ByteVector frame = handleRequest("GVL_VISU.grPosPin1Y");
    // Ten bytes are the 6-byte AMS/TCP header and the first 4 bytes of the payload: the length is
    // known, but the frame is not complete.
    EXPECT_TRUE(exchange(ByteVector(frame.begin(), frame.begin() + 10)).empty());
    EXPECT_TRUE(stream.midFrame());
}

TEST_F(SessionFixture, ALengthBeyondTheLimitBreaksTheStream) {
    ByteVector header = {0, 0, 0, 0, 0, 0};
    // The length is the little-endian field in bytes 2 to 5, and kMaxPayloadLength + 1 is the
    // smallest value refused. The header alone breaks the stream, without waiting for a payload.
    const ByteVector length = le32(kMaxPayloadLength + 1);
    std::copy(length.begin(), length.end(), header.begin() + 2);
    EXPECT_TRUE(exchange(header, StreamProcessor::Step::Broken).empty());
}

TEST_F(SessionFixture, FaultsHideSymbolsForceCodesStallAndCloseAfterNFrames) {
    // Names are matched without regard to case. An unknown name returns false, so a misspelled one
    // does not pass for a fault that was set.
    ASSERT_TRUE(faults.hideSymbol("gvl_visu.grposopopin1x"));
    EXPECT_FALSE(faults.hideSymbol("GVL_VISU.nothing"));
    EXPECT_EQ(ask(handleRequest("GVL_VISU.grPosOpoPin1X")).result,
              std::uint32_t{st::SymbolNotFound});

    // Both handles have to be taken before the status is forced, because a forced status answers
    // the lookup of that symbol too, as the last check of this block shows.
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t flag = handleOf("GVL_VISU.gbMoveY_FW");
    ASSERT_TRUE(faults.forceStatus("GVL_VISU.grTargetPosition", st::InvalidData));
    EXPECT_EQ(writeByHandle(target, floatBytes(1.0F)), std::uint32_t{st::InvalidData});
    EXPECT_EQ(readByHandle(target, 4).result, std::uint32_t{st::InvalidData});
    EXPECT_EQ(writeByHandle(flag, {1}), 0U) << "another symbol is not affected";
    EXPECT_EQ(ask(handleRequest("GVL_VISU.grTargetPosition")).result,
              std::uint32_t{st::InvalidData});

    // This form goes by the kind of request and not by symbol, so it reaches the flag, which has
    // no status of its own forced on it.
    faults.forceStatus(RequestKind::WriteValue, st::PortDisabled);
    EXPECT_EQ(writeByHandle(flag, {1}), std::uint32_t{st::PortDisabled});
    EXPECT_EQ(readByHandle(flag, 1).result, 0U) << "reads are another kind";

    faults.stallRuntime(true);
    // The symbol still has a forced status, yet no reply comes: the stall holds back even
    // refusals.
    EXPECT_TRUE(exchange(readRequest(ads::ADSIGRP_SYM_VALBYHND, target, 4)).empty());
    EXPECT_FALSE(exchange(encoded([](fr::Buffer out) {
                     return fr::encodeGetLocalNetIdRequest(out);
                 })).empty())
        << "the router still answers";

    // One call lifts the hidden symbol, both forced codes and the stall. It is no restart, so the
    // handle taken earlier still works.
    faults.clear();
    EXPECT_EQ(writeByHandle(target, floatBytes(1.0F)), 0U);
    EXPECT_NE(handleOf("GVL_VISU.grPosOpoPin1X"), 0U);

    faults.closeConnectionsAfter(0);  // this session has seen frames already: the next closes
    EXPECT_TRUE(
        exchange(handleRequest("GVL_VISU.gbMoveY_FW"), StreamProcessor::Step::Close).empty());
}

}  // namespace
}  // namespace tarsen::sim

namespace tarsen::sim {
namespace {

TEST(SessionLog, WritesOneLinePerRequestWithNamesMadePrintable) {
    using namespace test;  // NOLINT
    Runtime runtime;
    Faults faults;
    AmsPortPool ports;
    // The sink keeps a reference to this vector, so it is declared before the context and the
    // stream and outlives both.
    std::vector<std::string> lines;
    SessionContext context{kDefaultNetId, runtime, faults, ports,
                           [&](std::string_view line) { lines.emplace_back(line); }};
    StreamProcessor stream(context);
    ByteVector reply;
    stream.process(handleRequest("GVL_VISU.gbMoveY_FW"), reply);
    // 0x1b starts a terminal control sequence, and this one would clear the screen of whoever
    // prints the log. The log shows the byte as a question mark and keeps the printable rest. The
    // name matches no symbol, and 1808 is that refusal's code in decimal.
    stream.process(handleRequest("bad\x1b[2Jname"), reply);
    // Handle 1 is the one the first request was given, so this read succeeds. The replies pile up
    // in one buffer, which does no harm as only the log lines are examined.
    stream.process(readRequest(ads::ADSIGRP_SYM_VALBYHND, 1, 1), reply);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("GVL_VISU.gbMoveY_FW' -> 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("bad?[2Jname' -> 1808"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("-> 0"), std::string::npos) << lines[2];
}

TEST(SessionRoutes, AnAddressBeyondLoopbackGetsNoPortConnectOnceRoutesAreSet) {
    using namespace test;  // NOLINT
    Runtime runtime;
    Faults faults;
    AmsPortPool ports;
    const Ipv4Address remote{10, 0, 0, 5};
    const std::vector<Route> routes{{kClient.netId, remote}};
    const ByteVector portConnect =
        encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); });
    for (const bool withRoutes : {false, true}) {
        SessionContext context{kDefaultNetId, runtime, faults, ports, {}};
        if (withRoutes) context.routes = routes;
        StreamProcessor stream(context);
        stream.session().setPeerAddress(remote);
        ByteVector reply;
        EXPECT_EQ(stream.process(portConnect, reply),
                  withRoutes ? StreamProcessor::Step::Close : StreamProcessor::Step::NeedMore);
        EXPECT_EQ(reply.empty(), withRoutes);
        // The pass without routes leaves one port in use. Its session ends with the loop body and
        // gives the port back, otherwise the second pass would count 1 instead of 0.
        EXPECT_EQ(ports.inUse(), withRoutes ? 0U : 1U);
    }
    // The routed sender at that address is served by its direct frames.
    SessionContext context{kDefaultNetId, runtime, faults, ports, {}, routes};
    StreamProcessor stream(context);
    stream.session().setPeerAddress(remote);
    ByteVector reply;
    EXPECT_EQ(stream.process(handleRequest("GVL_VISU.gbMoveY_FW"), reply),
              StreamProcessor::Step::NeedMore);
    EXPECT_EQ(parseReply(reply).result, 0U);
}

}  // namespace
}  // namespace tarsen::sim
