// The TLS identity in a build without OpenSSL: none, and the reason.
#include "panel/TlsIdentity.h"
#include "panel/TlsSelfSigned.h"

namespace tarsen::panel {

namespace {
// Shared by the functions below that report a problem, so they give the same reason.
constexpr const char* kNoTls = "this build of the panel has no TLS (it was built without OpenSSL)";
}

bool tlsBuiltIn() noexcept {
    return false;
}

// The arguments are ignored: even a matching pair gives no identity.
TlsLoaded identityOf(std::string, std::string) {
    return {std::nullopt, kNoTls};
}

TlsLoaded loadTlsIdentity(const std::filesystem::path&, const std::filesystem::path&) {
    return {std::nullopt, kNoTls};
}

std::vector<std::string> certificateNames(const std::string&) {
    return {};
}

// Nothing is written to the folder, `made` stays false and `certificateFile` stays empty.
SelfSigned selfSignedIdentity(const std::filesystem::path&, std::vector<std::string>,
                              std::chrono::system_clock::time_point) {
    SelfSigned none;
    none.problem = kNoTls;
    return none;
}

}  // namespace tarsen::panel
