/*
 * Keeps a self-signed certificate and its key in a folder and makes a new pair when the kept one
 * no longer serves. selfSignedIdentity() first brings the names into one form with sorted(), then
 * asks kept() for the stored pair, and otherwise lets make() build one and writes both files.
 * Names must be normalised before either step, because kept() compares plain strings and make()
 * puts them into the certificate as they are. A failure ends the path with its reason in
 * `problem`.
 */
#include "panel/TlsSelfSigned.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "panel/StateFolder.h"
#include "panel/TlsOpenSsl.h"

namespace tarsen::panel {

namespace {

namespace fs = std::filesystem;
using namespace openssl;

constexpr long kValidDays = 825;
// Renewal is judged when the identity is asked for: a certificate of 825 days is used again until
// day 795 and replaced from then on.
constexpr long kRenewDays = 30;
constexpr long kSecondsPerDay = 24 * 60 * 60;
constexpr const char* kCertificateFile = "tls-certificate.pem";
constexpr const char* kKeyFile = "tls-key.pem";

// An IP address in its usual form ("::1", "10.0.0.5"); empty when `name` is none.
std::string canonicalAddress(const std::string& name) {
    std::array<unsigned char, 16> bytes{};
    std::array<char, INET6_ADDRSTRLEN> text{};
    // Parsing and printing again gives one spelling for each address: "0:0:0:0:0:0:0:1" becomes
    // "::1", so two ways of writing it count as the same.
    for (const int family : {AF_INET, AF_INET6})
        if (inet_pton(family, name.c_str(), bytes.data()) == 1 &&
            inet_ntop(family, bytes.data(), text.data(), text.size()) != nullptr)
            return text.data();
    return {};
}

// Takes lower case only, so the caller lowers first. Refusing commas and colons matters too,
// because alternativeNames() joins the names into a text where those characters separate entries.
bool isHostName(const std::string& name) {
    return !name.empty() && name.size() <= 253 && name.front() != '-' && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

// The names split by kind, in canonical form and without duplicates. When `problem` is set the
// lists must not be used; `dns` holds at least "localhost".
struct Wanted {
    std::vector<std::string> dns;
    std::vector<std::string> addresses;
    std::string problem;
};

Wanted sorted(std::vector<std::string> names) {
    Wanted wanted;
    // Added at the end, so that a host name given by the caller stays first and ends up in the
    // certificate's common name.
    names.insert(names.end(), {"localhost", "127.0.0.1", "::1"});
    for (std::string name : names) {
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // An IPv6 address may come in brackets, as in a URL; inet_pton does not take them.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        auto& list = canonicalAddress(name).empty() ? wanted.dns : wanted.addresses;
        if (const std::string address = canonicalAddress(name); !address.empty())
            name = address;
        else if (!isHostName(name))
            wanted.problem = "'" + name + "' is neither a host name nor an IP address";
        // A bad name is still added here, but the caller stops at `problem`. With several bad
        // names the last one is reported.
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
    return wanted;
}

bool addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    // The certificate stands as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so `extension` is still freed here; -1 appends it after those
    // already there.
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::string alternativeNames(const Wanted& wanted) {
    std::string text;
    for (const auto& name : wanted.dns) text += (text.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : wanted.addresses) text += ",IP:" + address;
    return text;
}

// Fills in all but the key and the signature. The public key must be set already, because the
// subject key identifier is a hash of it.
bool describe(X509* certificate, const Wanted& wanted, std::time_t now) {
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return false;
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    // The number is written into the certificate's own serial field; BN_free takes null, so the
    // failed case needs no branch.
    const bool serialSet =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string common = "Tarsen panel " + wanted.dns.front();
    // Version 2 means X.509 v3, as the field counts from zero, and extensions need v3. Validity
    // starts a day early, so a client whose clock is some hours behind accepts it. The issuer is
    // copied from the subject name and so must follow the common name.
    return serialSet && X509_set_version(certificate, 2) == 1 &&
           ASN1_TIME_adj(X509_getm_notBefore(certificate), now, 0, -kSecondsPerDay) &&
           ASN1_TIME_adj(X509_getm_notAfter(certificate), now, static_cast<int>(kValidDays), 0) &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                                      -1, 0) == 1 &&
           X509_set_issuer_name(certificate, name) == 1 &&
           addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(certificate, NID_key_usage, "critical,digitalSignature") &&
           addExtension(certificate, NID_ext_key_usage, "serverAuth") &&
           addExtension(certificate, NID_subject_key_identifier, "hash") &&
           addExtension(certificate, NID_subject_alt_name, alternativeNames(wanted));
}

// A new key and a certificate for `wanted` signed by it, in PEM; nothing when OpenSSL fails.
std::optional<std::pair<std::string, std::string>> make(const Wanted& wanted, std::time_t now) {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Certificate certificate(X509_new());
    // Signing comes last, since the signature covers everything set before it; a later change
    // would invalidate it.
    if (!key || !certificate || X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        !describe(certificate.get(), wanted, now) ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        return std::nullopt;
    const Bio certificateOut(BIO_new(BIO_s_mem()));
    const Bio keyOut(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted, the form identityOf() can read
    // without a passphrase.
    if (!certificateOut || !keyOut ||
        PEM_write_bio_X509(certificateOut.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        return std::nullopt;
    return std::pair(contentOf(certificateOut.get()), contentOf(keyOut.get()));
}

// The kept certificate, when it names all that is wanted and lasts past the renewal time.
std::optional<TlsIdentity> kept(const fs::path& folder, const Wanted& wanted, std::time_t now) {
    const auto certificatePem = readWholeFile(folder / kCertificateFile);
    const auto keyPem = readWholeFile(folder / kKeyFile);
    if (!certificatePem || !keyPem) return std::nullopt;
    // This also turns down a key and certificate that do not belong together, as an interrupted
    // write can leave them.
    TlsLoaded loaded = identityOf(*certificatePem, *keyPem);
    if (!loaded.identity) return std::nullopt;
    const std::vector<std::string> names = certificateNames(*certificatePem);
    // Looks for each wanted name among the certificate's. Names it has beyond those do no harm, so
    // asking for fewer names keeps the same certificate.
    const auto named = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!std::all_of(wanted.dns.begin(), wanted.dns.end(), named) ||
        !std::all_of(wanted.addresses.begin(), wanted.addresses.end(), named))
        return std::nullopt;
    const Bio bio = readable(*certificatePem);
    const Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    std::time_t renewal = now + kRenewDays * kSecondsPerDay;
    // X509_cmp_time gives 0 on an error and a negative value when the end is at or before
    // `renewal`, so both lead to a new certificate.
    if (!certificate || X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewal) <= 0)
        return std::nullopt;
    return std::move(loaded.identity);
}

SelfSigned failed(std::string why) {
    SelfSigned result;
    result.problem = std::move(why);
    return result;
}

}  // namespace

SelfSigned selfSignedIdentity(const fs::path& folder, std::vector<std::string> names,
                              std::chrono::system_clock::time_point now) {
    const Wanted wanted = sorted(std::move(names));
    if (!wanted.problem.empty()) return failed(wanted.problem);
    const std::time_t at = std::chrono::system_clock::to_time_t(now);
    SelfSigned result;
    result.certificateFile = folder / kCertificateFile;
    if (auto identity = kept(folder, wanted, at)) {
        result.identity = std::move(identity);
        return result;
    }
    const auto pem = make(wanted, at);
    if (!pem) return failed("cannot make a certificate (OpenSSL failed)");
    // The key first: a crash between the two leaves a pair that does not fit, made anew next time.
    for (const auto& [file, content] :
         {std::pair(kKeyFile, pem->second), std::pair(kCertificateFile, pem->first)})
        if (std::string why = writePrivateFile(folder / file, content); !why.empty())
            return failed(why);
    // The new pair goes through the same checks as a kept one, which also computes its fingerprint
    // and key pin.
    TlsLoaded loaded = identityOf(pem->first, pem->second);
    result.identity = std::move(loaded.identity);
    result.problem = loaded.problem;
    result.made = true;
    return result;
}

}  // namespace tarsen::panel
