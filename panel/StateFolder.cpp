#include "panel/StateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarsen::panel {

namespace fs = std::filesystem;

namespace {

std::filesystem::path fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path();
}

#if !defined(_WIN32)
// A new file that no one else can open, even for the moment before its mode would be set.
std::string writeNew(const fs::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return why;
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    const int closed = ::close(fd);
    if (!synced || closed != 0) return std::strerror(errno);
    return {};
}
#else
std::string writeNew(const fs::path& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return "cannot write";
    std::error_code error;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, error);
    return {};
}
#endif

}  // namespace

fs::path defaultStateFolder() {
#if defined(_WIN32)
    const fs::path local = fromEnvironment("LOCALAPPDATA");
    return local.empty() ? fs::path() : local / "Tarsen" / "panel";
#else
    if (fs::path service = fromEnvironment("STATE_DIRECTORY"); !service.empty()) {
        // systemd may give several, separated by colons: the first is the service's own.
        const std::string first = service.string().substr(0, service.string().find(':'));
        return fs::path(first);
    }
    if (const fs::path state = fromEnvironment("XDG_STATE_HOME"); !state.empty())
        return state / "tarsen" / "panel";
    if (const fs::path home = fromEnvironment("HOME"); !home.empty())
        return home / ".local" / "state" / "tarsen" / "panel";
    return {};
#endif
}

StateFolder stateFolder(const fs::path& given) {
    const fs::path folder = given.empty() ? defaultStateFolder() : given;
    if (folder.empty())
        return {{}, "no state folder: there is no home folder; name one with --state-dir"};
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return {{}, "cannot make the state folder " + folder.string() + ": " + error.message()};
    if (!fs::is_directory(folder, error))
        return {{}, "the state folder " + folder.string() + " is not a folder"};
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error)
        return {{},
                "cannot close the state folder " + folder.string() +
                    " to other users: " + error.message()};
    return {folder, {}};
}

std::string writePrivateFile(const fs::path& file, std::string_view content) {
    fs::path fresh = file;
    fresh += ".new";
    std::error_code error;
    fs::remove(fresh, error);  // left by a run that ended while it wrote
    if (std::string why = writeNew(fresh, content); !why.empty())
        return "cannot write " + fresh.string() + ": " + why;
    fs::rename(fresh, file, error);
    if (error) {
        fs::remove(fresh, error);
        return "cannot replace " + file.string() + ": " + error.message();
    }
    return {};
}

std::optional<std::string> readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return whole.str();
}

}  // namespace tarsen::panel
