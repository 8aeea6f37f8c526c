/*
 * Parses a PEM certificate and key with OpenSSL, checks that they fit together and derives the two
 * digests a client can compare. loadTlsIdentity() reads two files and passes their text to
 * identityOf(), which does the checking and fills the identity. certificateNames() is a separate
 * way in that needs no key. Problems come back as text beside an empty identity, and
 * loadTlsIdentity() puts the file names in front.
 */
#include "panel/TlsIdentity.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <memory>

#include "panel/StateFolder.h"
#include "panel/TlsOpenSsl.h"

namespace tarsen::panel {

namespace {

namespace fs = std::filesystem;

// An encrypted key is refused rather than its passphrase asked for on a terminal that a service
// does not have.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

using namespace openssl;

// High half of each byte first, with colons between: the bytes 0xAB, 0x12 give "AB:12", and a
// 32-byte digest gives 95 characters.
std::string hexPairs(const unsigned char* bytes, unsigned size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        if (i > 0) text += ':';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return text;
}

// The digest covers the whole encoded certificate, so a new certificate has a new fingerprint even
// when it keeps the key. Empty when hashing fails.
std::string fingerprintOf(X509* certificate) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1) return {};
    return hexPairs(digest.data(), size);
}

std::string publicKeyPinOf(X509* certificate) {
    // A null pointer makes OpenSSL allocate the buffer, which is then ours to free; that is done
    // before `hashed` is looked at, so both outcomes release it.
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (size <= 0) return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digestSize = 0;
    const bool hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digestSize,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return {};
    // Sized for the largest digest: 64 bytes become 88 characters and a closing zero, 89 in all.
    // `written` leaves the zero out, so a SHA-256 of 32 bytes gives 44 characters.
    std::array<unsigned char, 4 * EVP_MAX_MD_SIZE / 3 + 4> base64{};
    const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digestSize));
    return std::string(reinterpret_cast<const char*>(base64.data()),
                       static_cast<std::size_t>(written));
}

std::string addressOf(const ASN1_OCTET_STRING* octets) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int size = ASN1_STRING_length(octets);
    // The length alone tells the family: 4 bytes are IPv4, 16 are IPv6, and another length gives
    // an empty string.
    const int family = size == 4 ? AF_INET : size == 16 ? AF_INET6 : 0;
    if (family == 0 ||
        inet_ntop(family, ASN1_STRING_get0_data(octets), text.data(), text.size()) == nullptr)
        return {};
    return text.data();
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> namesOf(X509* certificate) {
    std::vector<std::string> names;
    // OpenSSL decodes the extension into a new object, which Names frees; it is null when the
    // certificate has no such extension.
    const Names found(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!found) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(found.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(found.get(), i);
        // The text is taken by its stored length, as an ASN.1 string need not end in a zero. Names
        // are lowered so that they can be compared as plain strings, and kinds other than DNS and
        // IP are passed over.
        if (name->type == GEN_DNS)
            names.push_back(lowered(
                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                            static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)))));
        else if (name->type == GEN_IPADD)
            names.push_back(addressOf(name->d.iPAddress));
    }
    return names;
}

}  // namespace

TlsLoaded identityOf(std::string certificatePem, std::string keyPem) {
    const Bio certificateBio = readable(certificatePem);
    // Reads the first certificate and stops there, so the rest of a chain stays in the text but is
    // not parsed.
    const Certificate certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return {std::nullopt, "no PEM certificate in it"};
    const Bio keyBio = readable(keyPem);
    const Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!key) return {std::nullopt, "no PEM private key (unencrypted) in the key file"};
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return {std::nullopt, "the key is not the certificate's"};
    // The texts are moved only now, because both BIOs read straight from them.
    TlsIdentity identity{std::move(certificatePem), std::move(keyPem),
                         fingerprintOf(certificate.get()), publicKeyPinOf(certificate.get())};
    return {std::move(identity), {}};
}

bool tlsBuiltIn() noexcept {
    return true;
}

TlsLoaded loadTlsIdentity(const fs::path& certificateFile, const fs::path& keyFile) {
    const auto certificate = readWholeFile(certificateFile);
    if (!certificate) return {std::nullopt, "cannot read " + certificateFile.string()};
    const auto key = readWholeFile(keyFile);
    if (!key) return {std::nullopt, "cannot read " + keyFile.string()};
    TlsLoaded loaded = identityOf(*certificate, *key);
    if (!loaded.identity)
        loaded.problem = certificateFile.string() + ", " + keyFile.string() + ": " + loaded.problem;
    return loaded;
}

std::vector<std::string> certificateNames(const std::string& certificatePem) {
    const Bio bio = readable(certificatePem);
    const Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return certificate ? namesOf(certificate.get()) : std::vector<std::string>{};
}

}  // namespace tarsen::panel
