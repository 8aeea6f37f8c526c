// The PLC program's own description of its symbols, as a client asks for it: symbol information
// by name, the symbol upload and its counts, the symbol version and its notifications. Raw frames
// through one connection's request handling; entries read by the layout written in Frames.h.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ads/Status.h"
#include "tests/sim/SessionFixture.h"

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;

// The index group that the entries name and that reads and writes by place use, as opposed to
// access by handle.
constexpr std::uint32_t kDataArea = 0x4040;
// Data type code expected in the entry of a BOOL; the next constant is the one for a REAL.
constexpr std::uint32_t kBit = 33;
constexpr std::uint32_t kReal = 4;

struct SymbolFixture : SessionFixture {
    // The one entry of symbol information by name, or a failure.
    SymbolEntryFields describe(std::string_view name) {
        const Reply reply = ask(symbolInfoRequest(name));
        EXPECT_EQ(reply.header.commandId, fr::cmd::ReadWrite);
        EXPECT_EQ(reply.result, 0U) << name;
        const auto entries = parseSymbolEntries(reply.data);
        EXPECT_EQ(entries.size(), 1U) << name;
        // An empty entry lets the caller's checks go on and fail without indexing an empty list.
        // The checks above are EXPECTs because a gtest ASSERT needs a function that returns void.
        return entries.empty() ? SymbolEntryFields{} : entries[0];
    }
    // Reads by place rather than by handle and leaves the result unchecked, so that tests can also
    // expect refusals.
    Reply read(std::uint32_t group, std::uint32_t offset, std::uint32_t length) {
        return ask(readRequest(group, offset, length));
    }
};

// What the eleven variables are, as a controls engineer declared them.
TEST_F(SymbolFixture, SymbolInformationGivesEachVariableItsTypeSizeAndPlace) {
    for (const Symbol& symbol : symbols()) {
        SCOPED_TRACE(symbol.name);
        // The name's prefix decides the expectation: GVL_VISU.gbMoveX_FW must be a BOOL of 1 byte,
        // GVL_VISU.grPosPin1X a REAL of 4.
        const bool isBool = symbol.name.find(".gb") != std::string_view::npos;
        const SymbolEntryFields entry = describe(symbol.name);
        EXPECT_EQ(entry.name, symbol.name);
        EXPECT_EQ(entry.typeName, isBool ? "BOOL" : "REAL");
        EXPECT_EQ(entry.dataType, isBool ? kBit : kReal);
        EXPECT_EQ(entry.size, isBool ? 1U : 4U);
        EXPECT_EQ(entry.group, kDataArea);
        EXPECT_FALSE(entry.comment.empty());
    }
}

// The place an entry names is where the value lives: a write by handle is read at the place, and
// a write at the place by handle; each variable has a place of its own.
TEST_F(SymbolFixture, TheEntrysPlaceServesTheSameValueAsItsHandle) {
    // Keyed by offset, so emplace reports a second variable at the same place.
    std::map<std::uint32_t, std::string> places;
    std::uint8_t n = 0;
    for (const Symbol& symbol : symbols()) {
        SCOPED_TRACE(symbol.name);
        const SymbolEntryFields entry = describe(symbol.name);
        EXPECT_TRUE(places.emplace(entry.offset, entry.name).second) << "a place given twice";
        const std::uint32_t handle = handleOf(symbol.name);
        ++n;
        // Values differ from variable to variable, so a read that hits the wrong place shows. With
        // n = 3 a REAL gets 3.5 and then -3. A BOOL's byte must come back as it was written, n and
        // not 1.
        const ByteVector first = entry.size == 1 ? ByteVector{n} : floatBytes(n + 0.5F);
        const ByteVector second = entry.size == 1 ? ByteVector{0} : floatBytes(-n * 1.0F);
        write(handle, first);
        EXPECT_EQ(read(kDataArea, entry.offset, entry.size).data, first);
        EXPECT_EQ(ask(writeRequest(kDataArea, entry.offset, second)).result, 0U);
        EXPECT_EQ(readByHandle(handle, entry.size).data, second);
        // A read one byte too long is refused rather than run on into the next variable.
        EXPECT_EQ(read(kDataArea, entry.offset, entry.size + 1).result,
                  std::uint32_t{st::InvalidSize});
    }
    // A REAL at offset p covers p to p + 3, so p + 1 lies within it. The check that the map lacks
    // this offset makes sure the refusal is not about some other variable.
    const std::uint32_t inside = describe("GVL_VISU.grTargetPosition").offset + 1;
    EXPECT_FALSE(places.contains(inside));
    EXPECT_EQ(read(kDataArea, inside, 1).result, std::uint32_t{st::InvalidIndexOffset})
        << "no variable starts inside a REAL";
}

TEST_F(SymbolFixture, SymbolInformationTakesNamesAsHandleByNameAndRefusesWhatItCannotGive) {
    const std::string_view name = "GVL_VISU.grTargetPosition";
    // The length of the whole entry, names and comment included, not the size of the variable's
    // value.
    const std::uint32_t size = describe(name).length;
    EXPECT_EQ(describe("gvl_visu.grtargetposition").name, name);
    // The name has 25 characters; the explicit 26 keeps the terminating zero, which a view made
    // from the plain literal would drop. The request must find the variable with or without it.
    EXPECT_EQ(describe(std::string_view("GVL_VISU.grTargetPosition\0", 26)).name, name);
    ASSERT_TRUE(faults.hideSymbol("GVL_VISU.grPosPin1Y"));
    struct Case {
        const char* what;
        ByteVector request;
        std::uint32_t result;
    };
    // The first two cases fix the boundary: a buffer of exactly the entry's length is enough, one
    // byte less is refused. The unknown name is the beginning of a real one, so a match on a
    // prefix would show. A hidden variable answers just as an unknown one does.
    for (const Case& c : {
             Case{"the entry's length", symbolInfoRequest(name, size), 0},
             Case{"a byte less", symbolInfoRequest(name, size - 1), st::InvalidSize},
             Case{"an unknown name", symbolInfoRequest("GVL_VISU.grTargetPos"), st::SymbolNotFound},
             Case{"a hidden one", symbolInfoRequest("GVL_VISU.grPosPin1Y"), st::SymbolNotFound},
             Case{"offset 1", readWriteRequest(0xF009, 1, 0xFFFF, bytesOf(name)),
                  st::InvalidIndexOffset},
         }) {
        const Reply reply = ask(c.request);
        EXPECT_EQ(reply.result, c.result) << c.what;
        // Data comes exactly when the request succeeds; a refusal carries none.
        EXPECT_EQ(reply.data.empty(), c.result != 0) << c.what;
    }
    // The same request succeeded in the loop above, so the status seen now comes from the forced
    // fault.
    faults.forceStatus(RequestKind::SymbolInfo, st::InvalidIndexGroup);
    EXPECT_EQ(ask(symbolInfoRequest(name)).result, std::uint32_t{st::InvalidIndexGroup})
        << "a PLC that does not describe its symbols";
}

TEST_F(SymbolFixture, TheUploadListsEveryEntryAndItsCountsSayHowMuchToRead) {
    const Reply info = read(0xF00F, 0, 24);
    ASSERT_EQ(info.result, 0U);
    ASSERT_EQ(info.data.size(), 24U);
    // The first four bytes are the number of entries and the next four the byte length of the
    // upload; fromLe32 takes the first four bytes of what it is given, hence the copy from byte 4
    // on.
    const std::uint32_t count = fromLe32(info.data);
    const std::uint32_t bytes = fromLe32(ByteVector(info.data.begin() + 4, info.data.end()));
    EXPECT_EQ(count, kVariableCount);
    // The shorter form of the counts must agree with the first 8 bytes of the 24.
    const Reply older = read(0xF00C, 0, 8);
    EXPECT_EQ(older.data, ByteVector(info.data.begin(), info.data.begin() + 8));

    const Reply upload = read(0xF00B, 0, bytes);
    ASSERT_EQ(upload.result, 0U);
    // Checked before parsing, so the announced length is proved against the upload itself.
    ASSERT_EQ(upload.data.size(), bytes);
    const auto entries = parseSymbolEntries(upload.data);
    ASSERT_EQ(entries.size(), kVariableCount);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, symbols()[i].name) << "in the order of declaration";
        const Reply one = ask(symbolInfoRequest(entries[i].name));
        // The entry's start is the sum of the lengths before it: after entries of 80 and 84 bytes,
        // the third would start at 164. Entries vary in length with their texts, so no fixed
        // stride would do.
        const std::size_t at = [&] {
            std::size_t sum = 0;
            for (std::size_t j = 0; j < i; ++j) sum += entries[j].length;
            return sum;
        }();
        EXPECT_EQ(one.data, ByteVector(upload.data.begin() + static_cast<std::ptrdiff_t>(at),
                                       upload.data.begin() +
                                           static_cast<std::ptrdiff_t>(at + entries[i].length)))
            << "the upload's entry of " << entries[i].name << " is its symbol information";
    }
    // A buffer too short for the whole list is refused, not filled with part of it, while a larger
    // one gets just the list. A client therefore has to read the counts first or offer plenty.
    EXPECT_EQ(read(0xF00B, 0, bytes - 1).result, std::uint32_t{st::InvalidSize});
    EXPECT_EQ(read(0xF00B, 0, bytes + 100).data.size(), bytes) << "what there is, not more";
    EXPECT_EQ(read(0xF00F, 0, 23).result, std::uint32_t{st::InvalidSize});

    ASSERT_TRUE(faults.hideSymbol("GVL_VISU.gbMoveY_BW"));
    // The counts are worked out from what is visible now, so hiding one variable lowers them at
    // once.
    const Reply fewer = read(0xF00F, 0, 24);
    EXPECT_EQ(fromLe32(fewer.data), kVariableCount - 1) << "a hidden variable is not listed";
}

TEST_F(SymbolFixture, TheSymbolVersionIsReadAndNotifiedInEitherMode) {
    const Reply version = read(0xF008, 0, 1);
    ASSERT_EQ(version.result, 0U);
    ASSERT_EQ(version.data.size(), 1U);
    // The version is a single byte at offset 0; no length at all and another offset are refused
    // with different statuses.
    EXPECT_EQ(read(0xF008, 0, 0).result, std::uint32_t{st::InvalidSize});
    EXPECT_EQ(read(0xF008, 4, 1).result, std::uint32_t{st::InvalidIndexOffset});

    // Notification times are in units of 100 ns: 1,000,000 x 100 ns = 100 ms.
    constexpr std::uint32_t k100ms = 1'000'000;
    // The last argument replaces the group used for handles, so the leading 0 is an offset here,
    // as in the read of the version above.
    const std::uint32_t onChange = add(0, 1, fr::mode::ServerOnChange, k100ms, nullptr, 0xF008);
    const std::uint32_t cyclic = add(0, 1, fr::mode::ServerCycle, k100ms, nullptr, 0xF008);
    ASSERT_NE(onChange, 0U);
    ASSERT_NE(cyclic, 0U);
    std::uint32_t refused = 0;
    // A refused notification gives handle 0, and the reason arrives through the pointer.
    EXPECT_EQ(add(0, 4, fr::mode::ServerOnChange, k100ms, &refused, 0xF008), 0U);
    EXPECT_EQ(refused, std::uint32_t{st::InvalidSize});

    const auto t0 = Clock::now();
    // Both modes send a first sample with the present value, so a client needs no separate read.
    // The time is passed in, which lets the test move 100 ms ahead without sleeping.
    const auto first = collect(t0);
    ASSERT_EQ(first.size(), 2U) << "both at once";
    EXPECT_EQ(first[0].value, version.data);
    EXPECT_EQ(first[1].value, version.data);
    const auto later = collect(t0 + std::chrono::milliseconds(100));
    ASSERT_EQ(later.size(), 1U) << "the cyclic one only: the version did not change";
    EXPECT_EQ(later[0].handle, cyclic);
}

}  // namespace
}  // namespace tarsen::sim

namespace tarsen::sim {
namespace {

using namespace test;  // NOLINT: the frame helpers of this directory
namespace st = ads::status;

// ---- The program as it really is: another type, another name, a new program ----

struct TypeCase {
    // Used three ways: parsePlcType reads it, the entry must show it as its type name, and it
    // names the test.
    const char* type;
    std::uint32_t dataType;  // of the symbol entry
    std::uint32_t size;
};

void PrintTo(const TypeCase& c, std::ostream* out) {
    *out << c.type;
}

class ProgramType : public SymbolFixture, public ::testing::WithParamInterface<TypeCase> {};

// The variable takes the type in its entry, and values of exactly that size.
TEST_P(ProgramType, IsTheEntrysAndTheSizeEveryAccessTakes) {
    const TypeCase& c = GetParam();
    const std::string_view name = "GVL_VISU.grPosPin1Y";
    // Taken before the type changes and used after it: changing a type leaves existing handles
    // valid, unlike a program download.
    const std::uint32_t handle = handleOf(name);
    // The odd capitals are deliberate input, as names match regardless of case. The dereference
    // requires that each type in the table parses.
    ASSERT_TRUE(faults.setSymbolType("gvl_visu.grposPin1y", *parsePlcType(c.type)));

    const SymbolEntryFields entry = describe(name);
    EXPECT_EQ(entry.typeName, c.type);
    EXPECT_EQ(entry.dataType, c.dataType);
    EXPECT_EQ(entry.size, c.size);
    // An LREAL needs 8 bytes where the REAL had 4, so the following variable must not begin within
    // it.
    EXPECT_GE(describe("GVL_VISU.grPosOpoPin1X").offset, entry.offset + c.size)
        << "the next variable lies after it";

    // One byte less, one more, and the 4 bytes of the original REAL: an INT is tried with 1, 3 and
    // 4, an LREAL with 7, 9 and 4. For a 4-byte type the last is the right size and is skipped. A
    // BOOL is also tried with 0.
    for (const std::uint32_t size : {c.size - 1, c.size + 1, 4U}) {
        if (size == c.size) continue;
        // The four kinds of access, by handle, by place and by notification, must agree on the
        // size; a client with an outdated idea of the type gets a refusal instead of bytes it
        // would misread.
        EXPECT_EQ(readByHandle(handle, size).result, std::uint32_t{st::InvalidSize}) << size;
        EXPECT_EQ(writeByHandle(handle, ByteVector(size, 0)), std::uint32_t{st::InvalidSize});
        EXPECT_EQ(read(0x4040, entry.offset, size).result, std::uint32_t{st::InvalidSize});
        std::uint32_t refused = 0;
        EXPECT_EQ(add(handle, size, fr::mode::ServerOnChange, 10'000, &refused), 0U);
        EXPECT_EQ(refused, std::uint32_t{st::InvalidSize}) << "a notification of " << size;
    }
    // With the right size the same accesses succeed and give the same bytes.
    const Reply value = readByHandle(handle, c.size);
    EXPECT_EQ(value.result, 0U);
    EXPECT_EQ(value.data.size(), c.size);
    EXPECT_EQ(read(0x4040, entry.offset, c.size).data, value.data);
    const std::uint32_t note = add(handle, c.size, fr::mode::ServerOnChange, 10'000);
    ASSERT_NE(note, 0U);
    const auto samples = collect(Clock::now());
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].value, value.data);
}

// Several types share a code, such as USINT and BYTE with 17, so the type name in the entry is
// what tells them apart. The names consist of letters alone, which gtest accepts as test names.
INSTANTIATE_TEST_SUITE_P(EveryType, ProgramType,
                         ::testing::Values(TypeCase{"BOOL", 33, 1}, TypeCase{"SINT", 16, 1},
                                           TypeCase{"USINT", 17, 1}, TypeCase{"BYTE", 17, 1},
                                           TypeCase{"INT", 2, 2}, TypeCase{"UINT", 18, 2},
                                           TypeCase{"WORD", 18, 2}, TypeCase{"DINT", 3, 4},
                                           TypeCase{"UDINT", 19, 4}, TypeCase{"DWORD", 19, 4},
                                           TypeCase{"LINT", 20, 8}, TypeCase{"ULINT", 21, 8},
                                           TypeCase{"REAL", 4, 4}, TypeCase{"LREAL", 5, 8}),
                         [](const auto& test) { return std::string(test.param.type); });

// A program of another type still runs the stage, in values of its own types.
TEST_F(SymbolFixture, AStageOfAnLrealTargetAndIntFlagsMovesToTheTarget) {
    ASSERT_TRUE(faults.setSymbolType("GVL_VISU.grTargetPosition", PlcType::LReal));
    ASSERT_TRUE(faults.setSymbolType("GVL_VISU.gbMoveX_FW", PlcType::Int));
    ASSERT_TRUE(faults.setSymbolType("GVL_VISU.grPosPin1X", PlcType::LReal));
    const std::uint32_t target = handleOf("GVL_VISU.grTargetPosition");
    const std::uint32_t right = handleOf("GVL_VISU.gbMoveX_FW");
    const std::uint32_t x = handleOf("GVL_VISU.grPosPin1X");
    write(target, doubleBytes(12.5));
    // An INT flag is two bytes, low byte first, so this is 1.
    write(right, {1, 0});
    // The bound ends the loop if the stage does not become idle; the checks below then fail
    // instead of the test hanging.
    for (int cycle = 0; cycle < 100 && !runtime.idle(); ++cycle) runtime.cycle();
    // 12.5 is exact as float and as double, so the comparison holds whichever width the value
    // passed through.
    EXPECT_EQ(runtime.position().x, 12.5);
    EXPECT_EQ(readByHandle(right, 2).data, (ByteVector{0, 0})) << "the flag cleared, as an INT";
    EXPECT_EQ(readByHandle(x, 8).data, doubleBytes(12.5));
    EXPECT_EQ(readByHandle(target, 8).data, doubleBytes(12.5));
}

TEST_F(SymbolFixture, ARenamedVariableIsFoundUnderItsNewNameOnly) {
    // Taken under the old name, to show later that a handle belongs to the variable and not to its
    // name.
    const std::uint32_t before = handleOf("GVL_VISU.grTargetPosition");
    ASSERT_TRUE(faults.renameSymbol("GVL_VISU.grTargetPosition", "GVL_VISU.grTargetPos"));
    // Differs from the name just given merely in case, and names are compared without case, so it
    // counts as taken. The next one is refused for its space.
    EXPECT_FALSE(faults.renameSymbol("GVL_VISU.grPosPin1X", "gvl_visu.grtargetpos"))
        << "the name of another variable";
    EXPECT_FALSE(faults.renameSymbol("GVL_VISU.grPosPin1X", "GVL_VISU.a b"));

    EXPECT_EQ(ask(handleRequest("GVL_VISU.grTargetPosition")).result,
              std::uint32_t{st::SymbolNotFound});
    EXPECT_EQ(ask(symbolInfoRequest("GVL_VISU.grTargetPosition")).result,
              std::uint32_t{st::SymbolNotFound});
    EXPECT_EQ(describe("gvl_visu.grtargetpos").name, "GVL_VISU.grTargetPos");
    const std::uint32_t after = handleOf("GVL_VISU.grTargetPos");
    write(after, floatBytes(7.0F));
    EXPECT_EQ(readByHandle(before, 4).data, floatBytes(7.0F)) << "the same variable";

    const Reply info = read(0xF00F, 0, 24);
    // The second word of the counts gives the length to ask for, which has changed with the
    // shorter name.
    const Reply upload =
        read(0xF00B, 0, fromLe32(ByteVector(info.data.begin() + 4, info.data.end())));
    std::vector<std::string> names;
    for (const auto& entry : parseSymbolEntries(upload.data)) names.push_back(entry.name);
    ASSERT_EQ(names.size(), kVariableCount);
    // Works because the upload's order matches the numbering of VarId.
    EXPECT_EQ(names[static_cast<std::size_t>(VarId::TargetPosition)], "GVL_VISU.grTargetPos")
        << "in the place of the variable it renames";
    EXPECT_EQ(std::count(names.begin(), names.end(), "GVL_VISU.grTargetPosition"), 0);

    // Clearing the faults undoes the rename, so the declared name is found again.
    faults.clear();
    EXPECT_EQ(describe("GVL_VISU.grTargetPosition").name, "GVL_VISU.grTargetPosition");
}

// A download: the version goes up, old handles are stale, notifications on variables end, and a
// notification on the version tells the new one.
TEST_F(SymbolFixture, ANewProgramRaisesTheVersionAndEndsWhatWasMadeBefore) {
    // The starting version is not assumed; everything below is relative to it.
    const ByteVector version = read(0xF008, 0, 1).data;
    ASSERT_EQ(version.size(), 1U);
    const std::uint32_t x = handleOf("GVL_VISU.grPosPin1X");
    const std::uint32_t onX = add(x, 4, fr::mode::ServerOnChange, 10'000);
    const std::uint32_t onVersion = add(0, 1, fr::mode::ServerOnChange, 10'000, nullptr, 0xF008);
    const auto t0 = Clock::now();
    // Takes the first sample of both notifications, so whatever is collected later stems from the
    // download.
    ASSERT_EQ(collect(t0).size(), 2U);

    faults.downloadProgram();
    // The cast wraps the sum back into one byte, so the expectation also holds from 255, where the
    // next version is 0.
    EXPECT_EQ(read(0xF008, 0, 1).data, ByteVector{static_cast<std::uint8_t>(version[0] + 1)});
    EXPECT_EQ(readByHandle(x, 4).result, std::uint32_t{st::SymbolVersionInvalid});
    // The notifications were added with 10,000 x 100 ns = 1 ms, so one such interval has passed.
    const auto samples = collect(t0 + std::chrono::milliseconds(1));
    ASSERT_EQ(samples.size(), 1U) << "the notification on X is gone";
    EXPECT_EQ(samples[0].handle, onVersion);
    EXPECT_EQ(samples[0].value, ByteVector{static_cast<std::uint8_t>(version[0] + 1)});
    // The session itself has dropped the notification on X, not merely silenced it, and so
    // removing it fails as for an unknown handle.
    EXPECT_EQ(stream.session().notificationCount(), 1U);
    EXPECT_EQ(remove(onX), std::uint32_t{st::NotificationHandleInvalid});
    EXPECT_EQ(readByHandle(handleOf("GVL_VISU.grPosPin1X"), 4).result, 0U) << "new handles work";

    // With the download above this makes 256, a full turn of the byte, which brings back the first
    // version. A client that compares versions alone cannot tell the two programs apart.
    for (int i = 0; i < 255; ++i) faults.downloadProgram();
    EXPECT_EQ(read(0xF008, 0, 1).data, version) << "one byte: after 255 comes 0";
}

}  // namespace
}  // namespace tarsen::sim
