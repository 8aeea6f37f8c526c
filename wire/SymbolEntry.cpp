/*
 * Converts symbol entries and upload summaries between structs and their byte layout. An entry is
 * a fixed header of numbers and three text lengths, then name, type name and comment, each closed
 * by a NUL. Encoding sizes the entry first and writes only if it fits; decoding checks the stated
 * length and each text before it fills a result. Encoders report failure as 0, decoders as an
 * empty optional.
 */
#include "wire/SymbolEntry.h"

#include <algorithm>
#include <limits>

#include "wire/ByteOrder.h"

namespace tarsen::ads::symbols {

namespace {

// The header holds each text length in 16 bits, so a longer text could not be described.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint16_t>::max();

// Copies `text` and its NUL at `at`; returns where the next text starts.
std::size_t putText(Buffer out, std::size_t at, std::string_view text) noexcept {
    std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    out[at + text.size()] = 0;
    return at + text.size() + 1;
}

// The text of `length` bytes at `at` of `entry`, which must be followed by a NUL.
std::optional<std::string_view> getText(Bytes entry, std::size_t at, std::size_t length) noexcept {
    // The NUL must lie inside the entry too, hence >=: in a 40-byte entry, a text at 30 may have 9
    // bytes (NUL at 39) but not 10. The view returned points into the input bytes.
    if (at + length >= entry.size() || entry[at + length] != 0) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(entry.data() + at), length);
}

}  // namespace

std::size_t encodedSize(const SymbolEntry& entry) noexcept {
    if (entry.name.size() > kMaxText || entry.typeName.size() > kMaxText ||
        entry.comment.size() > kMaxText) {
        return 0;
    }
    // The 3 counts the NULs: texts of 5, 3 and 0 bytes add 11 to the header.
    return kEntryHeaderSize + entry.name.size() + entry.typeName.size() + entry.comment.size() + 3;
}

std::size_t encodeSymbolEntry(Buffer out, const SymbolEntry& entry) noexcept {
    const std::size_t size = encodedSize(entry);
    // Checked before the first write, so a failed call leaves the buffer untouched; putText relies
    // on it and checks no bounds itself.
    if (size == 0 || out.size() < size) return 0;
    byteorder::put32(out, 0, static_cast<std::uint32_t>(size));
    byteorder::put32(out, 4, entry.indexGroup);
    byteorder::put32(out, 8, entry.indexOffset);
    byteorder::put32(out, 12, entry.size);
    byteorder::put32(out, 16, entry.dataType);
    byteorder::put32(out, 20, entry.flags);
    byteorder::put16(out, 24, static_cast<std::uint16_t>(entry.name.size()));
    byteorder::put16(out, 26, static_cast<std::uint16_t>(entry.typeName.size()));
    byteorder::put16(out, 28, static_cast<std::uint16_t>(entry.comment.size()));
    std::size_t at = putText(out, kEntryHeaderSize, entry.name);
    at = putText(out, at, entry.typeName);
    putText(out, at, entry.comment);
    return size;
}

std::optional<DecodedEntry> decodeSymbolEntry(Bytes in) noexcept {
    if (in.size() < kEntryHeaderSize) return std::nullopt;
    const std::uint32_t length = byteorder::get32(in, 0);
    // The buffer may run on past this entry, but an entry may not claim more than the buffer
    // holds. The lower bound keeps the header reads below inside the entry.
    if (length < kEntryHeaderSize || length > in.size()) return std::nullopt;
    const Bytes entry = in.first(length);
    const std::size_t nameLength = byteorder::get16(entry, 24);
    const std::size_t typeLength = byteorder::get16(entry, 26);
    const std::size_t commentLength = byteorder::get16(entry, 28);
    const std::size_t nameAt = kEntryHeaderSize;
    const std::size_t typeAt = nameAt + nameLength + 1;
    const std::size_t commentAt = typeAt + typeLength + 1;
    const auto name = getText(entry, nameAt, nameLength);
    // A bad text empties the ones after it, so testing the comment alone covers all three.
    const auto typeName = name ? getText(entry, typeAt, typeLength) : std::nullopt;
    const auto comment = typeName ? getText(entry, commentAt, commentLength) : std::nullopt;
    if (!comment) return std::nullopt;
    DecodedEntry decoded;
    decoded.entry = {byteorder::get32(entry, 4),
                     byteorder::get32(entry, 8),
                     byteorder::get32(entry, 12),
                     byteorder::get32(entry, 16),
                     byteorder::get32(entry, 20),
                     *name,
                     *typeName,
                     *comment};
    // Lets a caller step to whatever follows this entry in the buffer.
    decoded.entryLength = length;
    return decoded;
}

std::optional<UploadInfo> decodeUploadInfo(Bytes in) noexcept {
    // Only the two exact sizes are accepted; the short form carries just the first two counts, and
    // the other fields keep their initial values.
    if (in.size() != kUploadInfoSize && in.size() != kShortUploadInfoSize) return std::nullopt;
    UploadInfo info;
    info.symbolCount = byteorder::get32(in, 0);
    info.symbolBytes = byteorder::get32(in, 4);
    if (in.size() == kUploadInfoSize) {
        info.dataTypeCount = byteorder::get32(in, 8);
        info.dataTypeBytes = byteorder::get32(in, 12);
        info.maxDynamicSymbols = byteorder::get32(in, 16);
        info.usedDynamicSymbols = byteorder::get32(in, 20);
    }
    return info;
}

std::size_t encodeUploadInfo(Buffer out, const UploadInfo& info) noexcept {
    // Writes the full form only, never the short one.
    if (out.size() < kUploadInfoSize) return 0;
    byteorder::put32(out, 0, info.symbolCount);
    byteorder::put32(out, 4, info.symbolBytes);
    byteorder::put32(out, 8, info.dataTypeCount);
    byteorder::put32(out, 12, info.dataTypeBytes);
    byteorder::put32(out, 16, info.maxDynamicSymbols);
    byteorder::put32(out, 20, info.usedDynamicSymbols);
    return kUploadInfoSize;
}

}  // namespace tarsen::ads::symbols
