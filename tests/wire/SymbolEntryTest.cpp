/*
 * Tests the codec for symbol entries and upload counts against bytes put together by hand, so that
 * an error shared by encoder and decoder can't cancel itself out. The helpers build one
 * little-endian entry from its fields, and the decode table then damages single fields of a good
 * entry to show which ones are refused. Further tests encode and decode back, walk a table of
 * consecutive entries, and cover the upload counts. The offsets in the damaged cases depend on the
 * exact texts of the good entry, so changing those texts means recomputing them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Bytes.h"
#include "wire/SymbolEntry.h"

namespace tarsen::ads::symbols {
namespace {

using test::ByteVector;
using test::concat;
using test::le32;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Low byte first: 0x1234 becomes 34 12. The first cast drops the high byte.
ByteVector le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

ByteVector withNul(std::string_view text) {
    ByteVector out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// An entry as the PLC sends it, written field by field apart from the codec: group 0x4040,
// offset 0x1234, the given size and data type, flags 8, and `extra` bytes after the comment.
ByteVector rawEntry(std::string_view name, std::string_view type, std::string_view comment,
                    std::uint32_t size = 4, std::uint32_t dataType = type::Real,
                    const ByteVector& extra = {}) {
    ByteVector tail = concat(concat(concat(withNul(name), withNul(type)), withNul(comment)), extra);
    // The fixed part is 30 bytes: six 4-byte fields and three 2-byte text lengths. The length
    // counts itself, the texts with their NULs and `extra`. For "A", "REAL" and an empty comment
    // it is 30 + 2 + 5 + 1 = 38.
    const auto length = static_cast<std::uint32_t>(30 + tail.size());
    ByteVector out = concat(concat(le32(length), le32(0x4040)), le32(0x1234));
    out = concat(concat(concat(out, le32(size)), le32(dataType)), le32(8));
    // The text lengths leave out the NUL, although the NUL is in the entry: "REAL" is stored as 4
    // but takes 5 bytes.
    out = concat(concat(concat(out, le16(static_cast<std::uint16_t>(name.size()))),
                        le16(static_cast<std::uint16_t>(type.size()))),
                 le16(static_cast<std::uint16_t>(comment.size())));
    return concat(out, tail);
}

// Overwrites bytes in place and never grows the vector, so `at` plus the value's size must not
// pass its end.
void put(ByteVector& bytes, std::size_t at, const ByteVector& value) {
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(SymbolEntry, EncodesTheLayoutThePlcSends) {
    const SymbolEntry entry{0x4040,  0x1234,  8, type::Lreal, 8, "GVL_VISU.grTargetPosition",
                            "LREAL", "target"};
    // Larger than needed and filled with 0xEE, so a NUL or field the encoder left out can't pass
    // for a written zero. The entry takes 30 + 26 + 6 + 7 = 69 bytes, and the rest is cut off
    // before comparing.
    ByteVector out(200, 0xEE);
    const std::size_t size = encodeSymbolEntry(out, entry);
    out.resize(size);
    EXPECT_EQ(size, encodedSize(entry));
    EXPECT_EQ(out, rawEntry("GVL_VISU.grTargetPosition", "LREAL", "target", 8, type::Lreal));
}

TEST(SymbolEntry, DecodesEveryField) {
    const ByteVector bytes = rawEntry("GVL_VISU.gbMoveX_FW", "BOOL", "jog", 1, type::Bit);
    const auto decoded = decodeSymbolEntry(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->entryLength, bytes.size());
    EXPECT_EQ(decoded->entry.indexGroup, 0x4040U);
    EXPECT_EQ(decoded->entry.indexOffset, 0x1234U);
    EXPECT_EQ(decoded->entry.size, 1U);
    EXPECT_EQ(decoded->entry.dataType, type::Bit);
    EXPECT_EQ(decoded->entry.flags, 8U);
    EXPECT_EQ(decoded->entry.name, "GVL_VISU.gbMoveX_FW");
    EXPECT_EQ(decoded->entry.typeName, "BOOL");
    EXPECT_EQ(decoded->entry.comment, "jog");
}

struct EntryCase {
    const char* what;
    // A function rather than finished bytes, so each case builds its input when the test body asks
    // for it.
    std::function<ByteVector()> bytes;
    bool decodes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EntryCase. A failure then shows the case's description instead of a dump of the object.
void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.what;
}

class EntryCases : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryCases, DecodeAcceptsOnlyWholeEntries) {
    const ByteVector bytes = GetParam().bytes();
    const auto decoded = decodeSymbolEntry(bytes);
    EXPECT_EQ(decoded.has_value(), GetParam().decodes);
    if (decoded) {
        EXPECT_LE(decoded->entryLength, bytes.size());
        // The texts lie inside the entry that the length field delimits.
        const auto* end = bytes.data() + decoded->entryLength;
        for (std::string_view text :
             {decoded->entry.name, decoded->entry.typeName, decoded->entry.comment}) {
            // Strictly less, because the position just past a text holds its NUL, and that byte
            // must belong to the entry too.
            EXPECT_LT(reinterpret_cast<const std::uint8_t*>(text.data() + text.size()), end);
        }
    }
}

// 57 bytes: the name starts at 30 with its NUL at 49, the type name at 50 with its NUL at 54, the
// comment at 55 with its NUL at 56. The cases below rely on these positions.
const ByteVector kGood = rawEntry("GVL_VISU.grPosPin1X", "REAL", "x");

INSTANTIATE_TEST_SUITE_P(
    Table, EntryCases,
    ::testing::Values(
        EntryCase{"well-formed", [] { return kGood; }, true},
        EntryCase{"empty texts", [] { return rawEntry("", "", ""); }, true},
        EntryCase{"data after the comment, as newer systems add",
                  [] { return rawEntry("A", "REAL", "", 4, type::Real, ByteVector(12, 0x55)); },
                  true},
        EntryCase{"followed by the next entry", [] { return concat(kGood, kGood); }, true},
        EntryCase{"no bytes", [] { return ByteVector{}; }, false},
        EntryCase{"shorter than the fixed part",
                  [] { return ByteVector(kGood.begin(), kGood.begin() + 29); }, false},
        EntryCase{"length field below the fixed part",
                  [] {
                      ByteVector b = kGood;
                      put(b, 0, le32(29));
                      return b;
                  },
                  false},
        EntryCase{"length field short of the texts",
                  [] {
                      // The eight zero bytes keep the buffer longer than the entry, so only the
                      // length field can be the reason to refuse. At 56 it leaves the comment's
                      // NUL, at offset 56, just outside.
                      ByteVector b = concat(kGood, ByteVector(8, 0));
                      put(b, 0, le32(static_cast<std::uint32_t>(kGood.size() - 1)));
                      return b;
                  },
                  false},
        EntryCase{"length field above the bytes",
                  [] {
                      ByteVector b = kGood;
                      put(b, 0, le32(static_cast<std::uint32_t>(kGood.size() + 1)));
                      return b;
                  },
                  false},
        EntryCase{"length field huge",
                  [] {
                      ByteVector b = kGood;
                      // The largest 32-bit value also catches a bounds check whose addition wraps
                      // around.
                      put(b, 0, le32(0xFFFFFFFF));
                      return b;
                  },
                  false},
        EntryCase{"name without its NUL",
                  [] {
                      ByteVector b = kGood;
                      // Offset 49, the name's NUL: 30 fixed bytes plus 19 characters.
                      b[30 + 19] = 'Y';
                      return b;
                  },
                  false},
        EntryCase{"type name without its NUL",
                  [] {
                      ByteVector b = kGood;
                      // Offset 54: 30 fixed bytes, 20 for the name and its NUL, 4 for "REAL".
                      b[30 + 20 + 4] = 'L';
                      return b;
                  },
                  false},
        EntryCase{"comment without its NUL",
                  [] {
                      ByteVector b = kGood;
                      b.back() = '!';
                      return b;
                  },
                  false},
        EntryCase{"name longer than the entry",
                  [] {
                      ByteVector b = kGood;
                      // Offset 24 holds the name length, 26 that of the type name and 28 that of
                      // the comment.
                      put(b, 24, le16(0xFFFF));
                      return b;
                  },
                  false},
        EntryCase{"comment running past the entry into the next one",
                  [] {
                      // With length 3 the comment from 55 would end at 58, past the entry's 57
                      // bytes. The byte there is the second of the next length field, 57, and so
                      // is zero: a check against the whole buffer alone would take it for the NUL.
                      ByteVector b = concat(kGood, kGood);
                      put(b, 28, le16(3));  // its NUL would be in the next entry
                      return b;
                  },
                  false},
        EntryCase{"type name length pointing at the comment's NUL",
                  [] {
                      // Starting at 50, six characters end at 56, which does hold a NUL. The empty
                      // comment would then need its own NUL at 57, just past the entry.
                      ByteVector b = kGood;
                      put(b, 26, le16(6));  // "REAL\0x" then the NUL of the comment
                      put(b, 28, le16(0));
                      return b;
                  },
                  false}));

TEST(SymbolEntry, EncodeRefusesWhatItCannotWrite) {
    // 65536 characters, one more than a 16-bit length can hold. The room below would fit the
    // entry's 65573 bytes, so the refusal comes from the length and not from lack of space.
    const std::string tooLong(0x10000, 'a');
    const SymbolEntry longName{0, 0, 4, type::Real, 0, tooLong, "REAL", ""};
    ByteVector room(0x10100, 0xEE);
    EXPECT_EQ(encodedSize(longName), 0U);
    EXPECT_EQ(encodeSymbolEntry(room, longName), 0U);

    const SymbolEntry entry{0, 0, 4, type::Real, 0, "GVL_VISU.grPosPin1X", "REAL", ""};
    // One byte short: the entry needs 30 + 20 + 5 + 1 = 56.
    ByteVector small(encodedSize(entry) - 1, 0xEE);
    EXPECT_EQ(encodeSymbolEntry(small, entry), 0U);
    EXPECT_THAT(small, ::testing::Each(0xEE));  // nothing written
}

TEST(SymbolEntry, EncodedEntriesDecodeBack) {
    // The longest text that a 16-bit length can state, used for name and comment at once, which
    // gives an entry of 131106 bytes.
    const std::string longest(0xFFFF, 'n');
    for (const SymbolEntry& entry :
         {SymbolEntry{1, 2, 1, type::Bit, 3, "GVL_VISU.gbMoveY_FW", "BOOL", ""},
          SymbolEntry{0xF020, 0, 8, type::Lreal, 0, "a", "LREAL", "a comment, with spaces"},
          SymbolEntry{0, 0, 2, type::Int, 0, longest, "INT", longest}}) {
        ByteVector out(encodedSize(entry));
        ASSERT_EQ(encodeSymbolEntry(out, entry), out.size());
        const auto decoded = decodeSymbolEntry(out);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->entryLength, out.size());
        EXPECT_EQ(decoded->entry.name, entry.name);
        EXPECT_EQ(decoded->entry.typeName, entry.typeName);
        EXPECT_EQ(decoded->entry.comment, entry.comment);
        EXPECT_EQ(decoded->entry.size, entry.size);
        EXPECT_EQ(decoded->entry.dataType, entry.dataType);
    }
}

// Collects the names in the order visited and passes the walk's result out through `whole`. The
// visitor returns false once `stopAfter` names are in, so 1 stops right after the first. Names are
// copied into strings.
std::vector<std::string> namesOf(const ByteVector& table, bool& whole, std::size_t stopAfter = 99) {
    std::vector<std::string> names;
    whole = forEachSymbolEntry(table, [&](const SymbolEntry& entry) {
        names.emplace_back(entry.name);
        return names.size() < stopAfter;
    });
    return names;
}

TEST(SymbolUpload, VisitsEachEntryInOrder) {
    // The last entry carries four bytes after its comment. The walk has to step by the length
    // field: stepping by the texts would leave those four over as a broken entry.
    const ByteVector table =
        concat(concat(rawEntry("A.one", "REAL", ""), rawEntry("A.two", "BOOL", "c", 1, type::Bit)),
               rawEntry("A.three", "LREAL", "", 8, type::Lreal, ByteVector(4, 0)));
    bool whole = false;
    EXPECT_THAT(namesOf(table, whole), ElementsAre("A.one", "A.two", "A.three"));
    EXPECT_TRUE(whole);
    EXPECT_THAT(namesOf(ByteVector{}, whole), ElementsAre());
    EXPECT_TRUE(whole);
}

TEST(SymbolUpload, ABadLastEntryEndsTheWalkAfterTheGoodOnes) {
    ByteVector bad = rawEntry("A.three", "REAL", "");
    bad.back() = 'x';  // the comment without its NUL
    // Two entries of 42 bytes each. Cutting off three leaves the second with 39 of the 42 its
    // length field states.
    const ByteVector good = concat(rawEntry("A.one", "REAL", ""), rawEntry("A.two", "REAL", ""));
    bool whole = true;
    EXPECT_THAT(namesOf(concat(good, bad), whole), ElementsAre("A.one", "A.two"));
    EXPECT_FALSE(whole);
    // A table cut short in the middle of an entry, and trailing bytes that are no entry.
    EXPECT_THAT(namesOf(ByteVector(good.begin(), good.end() - 3), whole), ElementsAre("A.one"));
    EXPECT_FALSE(whole);
    EXPECT_THAT(namesOf(concat(good, ByteVector{0, 0, 0, 0}), whole),
                ElementsAre("A.one", "A.two"));
    EXPECT_FALSE(whole);
}

TEST(SymbolUpload, AVisitorThatStopsEndsTheWalkWhole) {
    ByteVector broken = rawEntry("A.two", "REAL", "");
    broken.back() = 'x';
    bool whole = false;
    // The broken second entry is not reached, so the walk counts as whole: stopping on request is
    // no fault in the table.
    EXPECT_THAT(namesOf(concat(rawEntry("A.one", "REAL", ""), broken), whole, 1),
                ElementsAre("A.one"));
    EXPECT_TRUE(whole);
}

TEST(UploadInfo, ReadsTheSixCountsOrTheTwoOfAnOlderSystem) {
    ByteVector six;
    for (std::uint32_t v : {11U, 1234U, 7U, 900U, 64U, 3U}) six = concat(six, le32(v));
    const auto info = decodeUploadInfo(six);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->symbolCount, 11U);
    EXPECT_EQ(info->symbolBytes, 1234U);
    EXPECT_EQ(info->dataTypeCount, 7U);
    EXPECT_EQ(info->dataTypeBytes, 900U);
    EXPECT_EQ(info->maxDynamicSymbols, 64U);
    EXPECT_EQ(info->usedDynamicSymbols, 3U);

    // The first 8 bytes hold just the two symbol counts; the counts that are absent read as 0.
    const auto older = decodeUploadInfo(ByteVector(six.begin(), six.begin() + 8));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->symbolCount, 11U);
    EXPECT_EQ(older->symbolBytes, 1234U);
    EXPECT_EQ(older->dataTypeCount, 0U);
    EXPECT_EQ(older->usedDynamicSymbols, 0U);

    // Only 8 and 24 bytes are accepted. 16 and 32 show that being a multiple of a count's size is
    // not enough.
    for (std::size_t size : {0, 4, 7, 9, 16, 23, 25, 32}) {
        EXPECT_FALSE(decodeUploadInfo(ByteVector(size, 1))) << size << " bytes";
    }
}

TEST(UploadInfo, EncodesTheSixCounts) {
    ByteVector out(24, 0xEE);
    EXPECT_EQ(encodeUploadInfo(out, {11, 1234, 7, 900, 64, 3}), 24U);
    ByteVector expected;
    for (std::uint32_t v : {11U, 1234U, 7U, 900U, 64U, 3U}) expected = concat(expected, le32(v));
    EXPECT_THAT(out, ElementsAreArray(expected));
    // One byte less than six 4-byte counts need.
    ByteVector small(23, 0xEE);
    EXPECT_EQ(encodeUploadInfo(small, {}), 0U);
}

}  // namespace
}  // namespace tarsen::ads::symbols
