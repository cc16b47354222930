/*
 * Builds a small certificate chain in memory for TLS tests. The constructor makes a root key and a
 * root certificate that signs itself; issueServerIdentity then makes a fresh key and a leaf signed
 * by that root, and returns both as PEM text. Both certificates take the same path:
 * makeCertificate fills the basic fields, addExtension appends the extensions, and X509_sign comes
 * last, because a signature covers the content present when it is made.
 */
#include "tests/support/transport/CaptureTestCertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace CaptureTestSupport {

namespace {

// Declared noreturn so that callers can use a pointer straight after its null check.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePointer = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPointer makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key generation");
    return KeyPointer(key, &EVP_PKEY_free);
}

void setSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("serial");
    // Clearing the top bit keeps the serial within 127 bits, so its DER form needs no extra
    // leading zero byte and stays within 16 bytes.
    bytes[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // The conversion writes into the certificate's own serial field, so there is no separate ASN.1
    // integer to free.
    if (!number || !BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate))) fail("serial");
    BN_free(number);
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject for values computed from a certificate; the root passes itself as both.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) fail("extension");
    // X509_add_ext stores a copy, at the end for position -1, so the local extension is still ours
    // to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate; the caller adds extensions and signs it. A null issuer makes
// the certificate name itself as issuer, as a root does.
CertificatePointer makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer) {
    CertificatePointer certificate(X509_new(), &X509_free);
    if (!certificate) fail("certificate");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    setSerial(certificate.get());
    // Starting an hour in the past tolerates clocks that differ slightly; the end is 24 hours from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

std::string certificatePEM(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer belongs to the BIO, so the text is copied before the BIO is freed on
    // return.
    return std::string(data, static_cast<size_t>(size));
}

std::string keyPEM(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // With no cipher and no passphrase the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// Held behind a pointer so that the header needs no OpenSSL types.
struct CaptureTestCertificateAuthority::Keys {
    KeyPointer rootKey{nullptr, &EVP_PKEY_free};
    CertificatePointer root{nullptr, &X509_free};
};

CaptureTestCertificateAuthority::CaptureTestCertificateAuthority(std::string commonName) : keys_(new Keys) {
    keys_->rootKey = makeKey();
    keys_->root = makeCertificate(keys_->rootKey.get(), commonName, nullptr);
    addExtension(keys_->root.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->root.get(), keys_->root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the subject's public key, which makeCertificate has
    // already set.
    addExtension(keys_->root.get(), keys_->root.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(keys_->root.get(), keys_->rootKey.get(), EVP_sha256()) == 0) fail("root signature");
    rootPEM_ = certificatePEM(keys_->root.get());
}

CaptureTestCertificateAuthority::~CaptureTestCertificateAuthority() { delete keys_; }

CaptureTestServerIdentity CaptureTestCertificateAuthority::issueServerIdentity(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const {
    KeyPointer key = makeKey();
    const std::string commonName = dnsNames.empty() ? "capture test server" : dnsNames.front();
    CertificatePointer leaf = makeCertificate(key.get(), commonName, keys_->root.get());
    std::string alternatives;
    for (const auto& name : dnsNames) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ipAddresses) alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
    addExtension(leaf.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf.get(), keys_->root.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(leaf.get(), keys_->root.get(), NID_ext_key_usage, "serverAuth");
    // With no names and no addresses the extension is left out, since there is no value to parse.
    if (!alternatives.empty()) addExtension(leaf.get(), keys_->root.get(), NID_subject_alt_name, alternatives);
    if (X509_sign(leaf.get(), keys_->rootKey.get(), EVP_sha256()) == 0) fail("leaf signature");
    return {certificatePEM(leaf.get()) + rootPEM_, keyPEM(key.get())};
}

}  // namespace CaptureTestSupport
