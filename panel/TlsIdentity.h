// What the panel shows a browser over TLS: its certificate (PEM, the chain with the panel's own
// certificate first) and that certificate's key, either given as files (`--tls-cert`,
// `--tls-key`) or made by the panel for itself and kept in its state folder
// (`--tls-self-signed`), with the SHA-256 fingerprint that a person compares to trust it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarsen::panel {

struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
    // SHA-256 of the panel's own certificate, as browsers show it: "AB:12:...", 32 pairs.
    std::string fingerprint;
    // The SHA-256 of its public key (SubjectPublicKeyInfo), base64: what a client that pins the
    // key rather than the certificate compares.
    std::string publicKeyPin;
};

// False in a build without OpenSSL (the Windows cross-build): the panel then serves plain HTTP
// only, and the TLS options say so.
bool tlsBuiltIn() noexcept;

struct TlsLoaded {
    std::optional<TlsIdentity> identity;
    std::string problem;  // why there is none
};

// A certificate and its key in PEM, checked: each must parse, the key must be the certificate's.
TlsLoaded identityOf(std::string certificatePem, std::string keyPem);

// The certificate and key of two PEM files, checked: each must parse, the key must be the
// certificate's.
TlsLoaded loadTlsIdentity(const std::filesystem::path& certificateFile,
                          const std::filesystem::path& keyFile);

// The names and addresses that a certificate of PEM `certificatePem` is for (its subject's
// alternative names, IP addresses written as usual); empty when it does not parse.
std::vector<std::string> certificateNames(const std::string& certificatePem);

}  // namespace tarsen::panel
