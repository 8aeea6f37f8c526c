// The certificate that the panel makes for itself (`--tls-self-signed`) and keeps in its state
// folder, so that a tablet told once to trust it goes on trusting it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "panel/TlsIdentity.h"

namespace tarsen::panel {

struct SelfSigned {
    std::optional<TlsIdentity> identity;
    std::string problem;
    bool made = false;  // made now, not the one kept from before: its fingerprint is new
    std::filesystem::path certificateFile;
};

// The certificate kept in `folder` (tls-certificate.pem, with tls-key.pem) for `names` (host
// names or IP addresses) and localhost, 127.0.0.1 and ::1. The one kept is used again while it
// names all of them, fits its key and has more than 30 days left; otherwise a new one is made (an
// ECDSA P-256 key, valid 825 days, the longest that phones take for a certificate trusted by
// hand) and replaces it. A name that is neither a host name nor an IP address is a problem.
SelfSigned selfSignedIdentity(
    const std::filesystem::path& folder, std::vector<std::string> names,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarsen::panel
