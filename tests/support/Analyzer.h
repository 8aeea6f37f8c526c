// The protocol analyzer's view of a capture file, through tshark where it is installed.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsen::test {

// What tshark prints for `arguments` on standard output; nothing when it failed or is missing
// (on Windows, where the tests run under an emulator, it is not looked for).
inline std::optional<std::string> tshark(const std::string& arguments) {
#ifdef _WIN32
    (void)arguments;
    return std::nullopt;
#else
    std::FILE* pipe = ::popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
#endif
}

inline bool tsharkInstalled() {
    static const bool installed = tshark("--version").has_value();
    return installed;
}

#define SKIP_WITHOUT_TSHARK()                                                                   \
    if (!::tarsen::test::tsharkInstalled())                                                     \
    GTEST_SKIP() << "tshark is not installed (scripts/setup installs it): the analyzer's view " \
                    "of the capture is not checked"

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The variable names of the handle requests (ReadWrite on 0xF003) in each TCP stream of the
// file, in order, as tshark decodes them with no option.
inline std::map<int, std::vector<std::string>> handleNamesByStream(const std::string& path) {
    const std::string requests =
        tshark("-r '" + path +
               "' -Y 'ams.ads_indexgroup == 0xf003 && ams.state_response == 0' -T fields -e "
               "tcp.stream -e tcp.payload")
            .value_or("");
    std::map<int, std::vector<std::string>> names;
    for (const std::string& line : linesOf(requests)) {
        const std::size_t tab = line.find('\t');
        std::string payload;
        for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2)
            payload += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        const std::size_t name = payload.find("GVL_VISU.");
        if (name == std::string::npos) continue;
        names[std::stoi(line.substr(0, tab))].push_back(
            payload.substr(name, payload.find('\0', name) - name));
    }
    return names;
}

// The AMS frames tshark decodes in one TCP stream of the file (one a segment).
inline std::size_t amsFramesOfStream(const std::string& path, int stream) {
    return linesOf(
               tshark("-r '" + path + "' -Y 'ams && tcp.stream == " + std::to_string(stream) + "'")
                   .value_or(""))
        .size();
}

// The packets tshark finds malformed; "tshark failed" when it could not read the file.
inline std::string malformedPackets(const std::string& path) {
    return tshark("-r '" + path + "' -Y _ws.malformed").value_or("tshark failed");
}

}  // namespace tarsen::test
