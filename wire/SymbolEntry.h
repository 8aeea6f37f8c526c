// Encoding and decoding of the PLC program's own description of its symbols: the symbol entry
// (as symbol information by name, 0xF009, gives one and the symbol upload, 0xF00B, gives all of
// them back to back) and the upload's counts (0xF00F). Shared by the program check of the link
// and the virtual PLC.
//
// A symbol entry, little-endian:
//   u32 entry length (the whole entry, this field included; the next entry starts there),
//   u32 index group, u32 index offset, u32 size of the value, u32 data type id, u32 flags,
//   u16 name length, u16 type name length, u16 comment length (each without its NUL),
//   the name, NUL, the type name, NUL, the comment, NUL, and whatever a newer system adds up to
//   the entry length.
//
// Pure functions over byte spans, as wire/Frame.h: no allocation, every length checked
// against the bytes before it is used. The views a decoder returns point into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarsen::ads::symbols {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::span<std::uint8_t>;

// Data type ids of a symbol entry.
namespace type {
inline constexpr std::uint32_t Void = 0;
inline constexpr std::uint32_t Int = 2;     // INT, 16 bits
inline constexpr std::uint32_t Dint = 3;    // DINT, 32 bits
inline constexpr std::uint32_t Real = 4;    // REAL, 32-bit float
inline constexpr std::uint32_t Lreal = 5;   // LREAL, 64-bit float
inline constexpr std::uint32_t Sint = 16;   // SINT
inline constexpr std::uint32_t Usint = 17;  // USINT, BYTE
inline constexpr std::uint32_t Uint = 18;   // UINT, WORD
inline constexpr std::uint32_t Udint = 19;  // UDINT, DWORD
inline constexpr std::uint32_t Lint = 20;
inline constexpr std::uint32_t Ulint = 21;
inline constexpr std::uint32_t String = 30;
inline constexpr std::uint32_t WString = 31;
inline constexpr std::uint32_t Real80 = 32;
inline constexpr std::uint32_t Bit = 33;  // BOOL: size 1, type name "BOOL"
inline constexpr std::uint32_t Big = 65;  // a structured or other large type
}  // namespace type

// The fixed part of an entry, before its three texts.
inline constexpr std::size_t kEntryHeaderSize = 30;
// The counts of the symbol upload information (0xF00F); older systems give the first two only.
inline constexpr std::size_t kUploadInfoSize = 24;
inline constexpr std::size_t kShortUploadInfoSize = 8;

struct SymbolEntry {
    std::uint32_t indexGroup = 0;
    std::uint32_t indexOffset = 0;
    std::uint32_t size = 0;
    std::uint32_t dataType = type::Void;
    std::uint32_t flags = 0;
    std::string_view name;
    std::string_view typeName;
    std::string_view comment;
};

// The bytes an entry of these texts takes when encoded (no data after the comment), or 0 when a
// text is longer than its u16 length field holds.
std::size_t encodedSize(const SymbolEntry& entry) noexcept;
// Writes one entry at the start of `out` and returns its size, or 0 (writing nothing) when it
// does not fit or a text is too long.
std::size_t encodeSymbolEntry(Buffer out, const SymbolEntry& entry) noexcept;

struct DecodedEntry {
    SymbolEntry entry;
    std::size_t entryLength = 0;  // where the next entry starts
};

// The entry at the start of `in`: its length field within `in`, its texts within its length,
// each followed by its NUL. Nothing for anything else.
std::optional<DecodedEntry> decodeSymbolEntry(Bytes in) noexcept;

// Calls `visit(const SymbolEntry&)` for each entry of an upload, in order, while it returns true.
// False when the bytes end in something that is not a whole entry (what came before was visited).
template <typename Visit>
bool forEachSymbolEntry(Bytes table, Visit visit) {
    while (!table.empty()) {
        const auto decoded = decodeSymbolEntry(table);
        if (!decoded) return false;
        if (!visit(decoded->entry)) return true;
        table = table.subspan(decoded->entryLength);
    }
    return true;
}

struct UploadInfo {
    std::uint32_t symbolCount = 0;
    std::uint32_t symbolBytes = 0;  // the length to read from the symbol upload (0xF00B)
    std::uint32_t dataTypeCount = 0;
    std::uint32_t dataTypeBytes = 0;
    std::uint32_t maxDynamicSymbols = 0;
    std::uint32_t usedDynamicSymbols = 0;
};

// 24 bytes, or the 8 of an older system (the other counts then 0). Nothing for another size.
std::optional<UploadInfo> decodeUploadInfo(Bytes in) noexcept;
// Writes the 24 bytes; 0 when `out` is smaller.
std::size_t encodeUploadInfo(Buffer out, const UploadInfo& info) noexcept;

}  // namespace tarsen::ads::symbols
