// A small reader of capture files (pcapng) of the tests' own, written from the file format
// alone: its blocks, the IPv4 and TCP headers of their packets, and the TCP streams reassembled
// by their sequence numbers. Strict where the capture must be: every block whole and framed by
// equal lengths, every checksum right, every segment where the stream's numbers say it must be.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarsen::test::pcapng {

using Bytes = std::vector<std::uint8_t>;
using Ipv4Address = std::array<std::uint8_t, 4>;

inline std::uint32_t little32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint16_t little16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t big32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
inline std::uint16_t big16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Packet {
    std::uint64_t time;  // in units of the interface's resolution
    Bytes data;
};

struct File {
    std::string problem;  // empty when the file is whole and as the format says
    std::size_t bytes = 0;
    std::size_t sections = 0;
    std::optional<std::uint16_t> linkType;
    std::optional<std::uint8_t> timeResolution;  // if_tsresol, when given
    std::vector<Packet> packets;
};

namespace detail {

// The options of a block from `at` to `end`: calls `take(code, value offset, length)`.
template <class Take>
bool readOptions(const Bytes& b, std::size_t at, std::size_t end, Take take) {
    while (at + 4 <= end) {
        const std::uint16_t code = little16(b, at);
        const std::uint16_t length = little16(b, at + 2);
        if (code == 0) return true;
        if (at + 4 + length > end) return false;
        take(code, at + 4, length);
        at += 4 + (length + 3U) / 4 * 4;
    }
    return at == end;
}

inline std::string readBlock(const Bytes& b, std::size_t at, std::size_t size, File& file) {
    const std::uint32_t type = little32(b, at);
    if (type == 0x0A0D0D0A) {
        if (size < 28 || little32(b, at + 8) != 0x1A2B3C4D) return "a bad section header";
        ++file.sections;
        return readOptions(b, at + 24, at + size - 4, [](auto...) {}) ? "" : "bad options";
    }
    if (file.sections == 0) return "a block before the section header";
    if (type == 1) {
        if (size < 20) return "a short interface block";
        file.linkType = little16(b, at + 8);
        const bool ok = readOptions(b, at + 16, at + size - 4, [&](auto code, auto value, auto) {
            if (code == 9) file.timeResolution = b[value];
        });
        return ok ? "" : "bad interface options";
    }
    if (type == 6) {
        if (!file.linkType) return "a packet before the interface block";
        if (size < 32 || little32(b, at + 8) != 0) return "a packet of another interface";
        const std::uint32_t captured = little32(b, at + 20);
        if (captured != little32(b, at + 24)) return "a packet cut short";
        if (32 + (captured + 3U) / 4 * 4 > size) return "a packet longer than its block";
        const std::uint64_t time = std::uint64_t{little32(b, at + 12)} << 32 | little32(b, at + 16);
        const auto data = b.begin() + static_cast<std::ptrdiff_t>(at + 28);
        file.packets.push_back({time, Bytes(data, data + captured)});
        return "";
    }
    return "a block of an unexpected type " + std::to_string(type);
}

}  // namespace detail

// The file at `path`, block by block; the first thing that is not as the format says ends it.
inline File readFile(const std::string& path) {
    File file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.problem = "cannot open " + path;
        return file;
    }
    const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    file.bytes = b.size();
    if (b.empty()) file.problem = "an empty file";
    for (std::size_t at = 0; at < b.size() && file.problem.empty();) {
        if (b.size() - at < 12) {
            file.problem = "a block cut short at byte " + std::to_string(at);
            break;
        }
        const std::uint32_t size = little32(b, at + 4);
        if (size < 12 || size % 4 != 0 || size > b.size() - at) {
            file.problem = "a block cut short or badly sized at byte " + std::to_string(at);
        } else if (little32(b, at + size - 4) != size) {
            file.problem = "a block whose two lengths differ at byte " + std::to_string(at);
        } else {
            file.problem = detail::readBlock(b, at, size, file);
        }
        at += size;
    }
    return file;
}

// ---- IPv4 and TCP -------------------------------------------------------------------------------

namespace tcpflag {
inline constexpr std::uint8_t Fin = 0x01, Syn = 0x02, Rst = 0x04, Push = 0x08, Ack = 0x10;
}

struct Segment {
    Ipv4Address source{}, target{};
    std::uint16_t sourcePort = 0, targetPort = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    Bytes payload;
};

inline std::uint16_t onesComplement(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
inline std::uint64_t sumWords(const Bytes& b, std::size_t from, std::size_t to) {
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) sum += i + 1 < to ? big16(b, i) : b[i] << 8;
    return sum;
}

// The TCP segment in a raw IPv4 packet, or nothing (and why) when it is not one or a checksum
// is wrong.
inline std::optional<Segment> parseSegment(const Bytes& p, std::string& problem) {
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) {
        problem = "not an IPv4 packet of TCP without options";
        return std::nullopt;
    }
    if (big16(p, 2) != p.size()) problem = "an IPv4 length that is not the packet's";
    if (onesComplement(sumWords(p, 0, 20)) != 0) problem = "a wrong IPv4 header checksum";
    const std::size_t tcpHeader = (p[32] >> 4) * 4U;
    if (tcpHeader < 20 || 20 + tcpHeader > p.size()) problem = "a bad TCP header length";
    std::uint64_t pseudo = sumWords(p, 12, 20) + 6 + (p.size() - 20);
    if (onesComplement(pseudo + sumWords(p, 20, p.size())) != 0) problem = "a wrong TCP checksum";
    if (!problem.empty()) return std::nullopt;
    Segment s;
    std::copy(p.begin() + 12, p.begin() + 16, s.source.begin());
    std::copy(p.begin() + 16, p.begin() + 20, s.target.begin());
    s.sourcePort = big16(p, 20);
    s.targetPort = big16(p, 22);
    s.seq = big32(p, 24);
    s.ack = big32(p, 28);
    s.flags = p[33];
    s.payload.assign(p.begin() + 20 + static_cast<std::ptrdiff_t>(tcpHeader), p.end());
    return s;
}

// One TCP connection of the file, from its SYN on: what each side sent, in order.
struct Stream {
    Ipv4Address client{}, server{};
    std::uint16_t clientPort = 0, serverPort = 0;
    bool handshake = false;  // SYN, SYN-ACK, ACK, with the numbers they must have
    bool finFromClient = false, finFromServer = false;
    Bytes toServer, toClient;
    std::vector<std::size_t> toClientEnds;  // where in toClient each of the server's segments ended
    std::vector<std::string> problems;      // a segment out of place, a wrong acknowledgement, ...

    bool closed() const { return finFromClient && finFromServer; }
};

namespace detail {

struct Tracked {
    Stream stream;
    std::uint32_t next[2] = {};  // the next sequence number of the client [0] and the server [1]
    int handshakeStep = 1;       // the SYN was seen
};

inline void follow(Tracked& t, const Segment& s) {
    Stream& st = t.stream;
    const int from = s.sourcePort == st.clientPort && s.source == st.client ? 0 : 1;
    const auto fault = [&](const std::string& what) {
        st.problems.push_back(what + " (segment from " + (from == 0 ? "client" : "server") +
                              ", seq " + std::to_string(s.seq) + ")");
    };
    if (t.handshakeStep == 1) {
        if (from != 1 || s.flags != (tcpflag::Syn | tcpflag::Ack) || s.ack != t.next[0]) {
            return fault("no SYN-ACK after the SYN");
        }
        t.next[1] = s.seq + 1;
        t.handshakeStep = 2;
        return;
    }
    if (t.handshakeStep == 2) {
        const bool ack = from == 0 && s.flags == tcpflag::Ack && s.seq == t.next[0] &&
                         s.ack == t.next[1] && s.payload.empty();
        t.handshakeStep = 3;
        st.handshake = ack;
        if (!ack) fault("no ACK after the SYN-ACK");
        return;
    }
    if (s.seq != t.next[from]) fault("a segment not where the stream has got to");
    if ((s.flags & tcpflag::Ack) == 0 || s.ack != t.next[1 - from])
        fault("a wrong acknowledgement");
    if ((s.flags & (tcpflag::Syn | tcpflag::Rst)) != 0) fault("SYN or RST inside the stream");
    if ((from == 0 ? st.finFromClient : st.finFromServer) && !s.payload.empty()) {
        fault("data after FIN");
    }
    Bytes& into = from == 0 ? st.toServer : st.toClient;
    into.insert(into.end(), s.payload.begin(), s.payload.end());
    if (from == 1 && !s.payload.empty()) st.toClientEnds.push_back(into.size());
    t.next[from] += static_cast<std::uint32_t>(s.payload.size());
    if ((s.flags & tcpflag::Fin) != 0) {
        (from == 0 ? st.finFromClient : st.finFromServer) = true;
        t.next[from] += 1;
    }
}

}  // namespace detail

// The TCP streams of the file's packets, in the order of their SYNs. A packet that is not a
// segment of a stream begun by a SYN is a problem of `problems`.
inline std::vector<Stream> streamsOf(const File& file, std::vector<std::string>& problems) {
    std::vector<detail::Tracked> tracked;
    for (const Packet& packet : file.packets) {
        std::string problem;
        const auto s = parseSegment(packet.data, problem);
        if (!s) {
            problems.push_back(problem);
            continue;
        }
        if (s->flags == tcpflag::Syn) {
            detail::Tracked t;
            t.stream.client = s->source;
            t.stream.server = s->target;
            t.stream.clientPort = s->sourcePort;
            t.stream.serverPort = s->targetPort;
            t.next[0] = s->seq + 1;
            tracked.push_back(t);
            continue;
        }
        detail::Tracked* owner = nullptr;
        for (auto it = tracked.rbegin(); it != tracked.rend() && owner == nullptr; ++it) {
            const Stream& st = it->stream;
            const bool fromClient = s->source == st.client && s->sourcePort == st.clientPort &&
                                    s->target == st.server && s->targetPort == st.serverPort;
            const bool fromServer = s->source == st.server && s->sourcePort == st.serverPort &&
                                    s->target == st.client && s->targetPort == st.clientPort;
            if (fromClient || fromServer) owner = &*it;
        }
        if (owner == nullptr) {
            problems.push_back("a segment of no stream begun by a SYN");
            continue;
        }
        detail::follow(*owner, *s);
    }
    std::vector<Stream> streams;
    for (const auto& t : tracked) streams.push_back(t.stream);
    return streams;
}

// The AMS/TCP frames of a byte stream (6-byte header: u16 command, u32 length of what follows),
// in order; bytes at the end that are not a whole frame go to `rest`.
inline std::vector<Bytes> framesOf(const Bytes& stream, Bytes* rest = nullptr) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (stream.size() - at >= 6 && stream.size() - at - 6 >= little32(stream, at + 2)) {
        const std::size_t size = 6 + little32(stream, at + 2);
        const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(at);
        frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(size));
        at += size;
    }
    if (rest != nullptr)
        rest->assign(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.end());
    return frames;
}

// What a file holds, read strictly: its streams, and every problem the reader found.
struct Read {
    File file;
    std::vector<Stream> streams;
    std::vector<std::string> problems;
};

inline Read readCapture(const std::string& path) {
    Read read;
    read.file = readFile(path);
    read.streams = streamsOf(read.file, read.problems);
    if (!read.file.problem.empty()) read.problems.push_back(read.file.problem);
    for (const auto& s : read.streams)
        read.problems.insert(read.problems.end(), s.problems.begin(), s.problems.end());
    return read;
}

}  // namespace tarsen::test::pcapng
