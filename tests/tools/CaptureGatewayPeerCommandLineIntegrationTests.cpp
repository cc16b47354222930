// capture-gateway-peer's command line: what it refuses, before it listens
// or writes a recording.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/transport/CaptureTestCertificateAuthority.h"

#ifndef CAPTURE_GATEWAY_PEER_PROGRAM
#error "CAPTURE_GATEWAY_PEER_PROGRAM names the program under test"
#endif

namespace {

// A port something already listens on, for as long as it lives.
class TakenPort {
public:
    // Binding with sin_port left at zero lets the kernel pick a free port, so the test needs no
    // fixed number that another process might hold. The steps must stay in this order: bind
    // settles the port, listen occupies it, and getsockname then reads back which one it was. The
    // EXPECT checks only record a failure, because a fatal ASSERT cannot be used in a constructor.
    TakenPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Loopback keeps the listener off the network.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(socket_, 1), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        // The address holds the port in network byte order; ntohs turns it into the number a
        // command line would show.
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port up, so the object has to outlive every run that expects
    // the port to be in use.
    ~TakenPort() { ::close(socket_); }
    std::string port() const { return std::to_string(port_); }

private:
    // Owned by this object, from the constructor to the close in the destructor.
    int socket_;
    uint16_t port_ = 0;
};

// Key and certificate texts the test authority does not make: an RSA key
// with a self-signed RSA certificate, and a key in the encrypted forms.
struct OtherKeys {
    // Written without a cipher, so when it is refused beside the EC leaf certificate the key type
    // is the reason, not encryption.
    std::string rsaKeyPEM;
    std::string rsaCertificatePEM;
    std::string encryptedPKCS8PEM;        // "BEGIN ENCRYPTED PRIVATE KEY"
    std::string encryptedTraditionalPEM;  // "Proc-Type: 4,ENCRYPTED"

    // Takes the EC key as PEM text and writes it out again in both encrypted forms. Since the test
    // passes the leaf's own key, the encrypted files match leaf.pem, and encryption is the only
    // thing left to refuse. A failure to make or read a key, to sign or to write PEM throws, which
    // leaves no half-filled object behind.
    explicit OtherKeys(const std::string& ecKeyPEM) {
        using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
        const Key rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
        if (!rsa) throw std::runtime_error("no RSA key");
        rsaKeyPEM = write([&](BIO* out) {
            return PEM_write_bio_PrivateKey(out, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
        // X.509 versions count from zero in the encoding, so 2 means version 3.
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
        // The offsets are seconds from now: the certificate is valid from an hour ago until an
        // hour ahead, which leaves room for small clock differences.
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // An issuer equal to the subject is what makes the certificate self-issued. The name is
        // copied, so the subject has to be complete before this call.
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
        X509_set_pubkey(certificate.get(), rsa.get());
        // Signing comes last because the signature covers all the fields set above; a change after
        // it would make the signature invalid. X509_sign returns the signature's size, not 1, on
        // success, hence the test for zero or less.
        if (X509_sign(certificate.get(), rsa.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
        rsaCertificatePEM = write([&](BIO* out) { return PEM_write_bio_X509(out, certificate.get()); });
        // The BIO reads straight from the string's memory without copying it, so ecKeyPEM must
        // stay unchanged until the key has been parsed.
        BIO* in = BIO_new_mem_buf(ecKeyPEM.data(), static_cast<int>(ecKeyPEM.size()));
        const Key ec(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // Freed before the check below, so the throw does not leak it.
        BIO_free(in);
        if (!ec) throw std::runtime_error("cannot read the EC key");
        // An array rather than a pointer, so that sizeof gives the length: 12 bytes with the
        // closing null, and 11 once the callers subtract it.
        static char passPhrase[] = "pass phrase";
        encryptedPKCS8PEM = write([&](BIO* out) {
            return PEM_write_bio_PKCS8PrivateKey(out, ec.get(), EVP_aes_256_cbc(), passPhrase, sizeof passPhrase - 1,
                                                 nullptr, nullptr);
        });
        encryptedTraditionalPEM = write([&](BIO* out) {
            // The plain PEM_write_bio_PrivateKey would give PKCS #8 here too; only the traditional
            // writer produces the older form with its encryption headers inside the PEM block.
            return PEM_write_bio_PrivateKey_traditional(out, ec.get(), EVP_aes_256_cbc(),
                                                        reinterpret_cast<unsigned char*>(passPhrase),
                                                        sizeof passPhrase - 1, nullptr, nullptr);
        });
    }

    // Runs one OpenSSL PEM writer against a memory BIO and returns the text. The callable gets the
    // BIO and passes on the writer's result, where 1 means success.
    template <class Write>
    static std::string write(Write into) {
        BIO* out = BIO_new(BIO_s_mem());
        if (into(out) != 1) {
            BIO_free(out);
            throw std::runtime_error("cannot write PEM");
        }
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text must be copied into the string before
        // the BIO is freed.
        const long size = BIO_get_mem_data(out, &data);
        std::string text(data, static_cast<size_t>(size));
        BIO_free(out);
        return text;
    }
};

TEST(CaptureGatewayPeerCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeItListens) {
    const TakenPort taken;
    // A certificate chain and key the server takes, beside a readable file
    // that is neither ("taken").
    const CaptureTestSupport::CaptureTestCertificateAuthority authority;
    const auto identity = authority.issueServerIdentity({"localhost"}, {"127.0.0.1"});
    // Issued for the same names as the first identity, so that its key differs from the leaf's
    // only in being another key.
    const auto other = authority.issueServerIdentity({"localhost"}, {"127.0.0.1"});
    const OtherKeys keys(identity.privateKeyPEM);
    // These two checks guard the fixtures: if a key came out unencrypted, it would be a valid
    // match for leaf.pem and its case would no longer test encryption.
    ASSERT_NE(keys.encryptedPKCS8PEM.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    ASSERT_NE(keys.encryptedTraditionalPEM.find("ENCRYPTED"), std::string::npos);
    const std::string ports = "0...65535";
    // Each case holds a description, the arguments and the texts expected of the refusal. File
    // names are relative and refer to what the callback at the end writes; chain.pem and key.pem
    // are left out there on purpose, for the case of missing files.
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_GATEWAY_PEER_PROGRAM,
        {
            {"a port with trailing characters", {"--port", "5x"}, {"--port", "\"5x\"", ports}},
            {"a port that is no number", {"--port", "abc"}, {"--port", "\"abc\"", ports}},
            {"a port past the range", {"--port", "65536"}, {"--port", ports}},
            {"a negative port", {"--port", "-1"}, {"--port", ports}},
            {"a port in use", {"--port", taken.port()}, {"--port " + taken.port(), "in use"}},
            {"a host name to bind", {"--bind", "localhost"}, {"--bind", "loopback address"}},
            {"an address that is not loopback", {"--bind", "10.0.0.1"}, {"--bind", "loopback address"}},
            {"an empty bearer token", {"--bearer", ""}, {"--bearer"}},
            {"a certificate without its key", {"--tls-cert", "chain.pem"}, {"--tls-cert", "--tls-key"}},
            {"certificate files that are not there",
             {"--tls-cert", "chain.pem", "--tls-key", "key.pem"},
             {"--tls-cert", "chain.pem"}},
            {"a certificate file that is not PEM",
             {"--tls-cert", "taken", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "taken", "PEM certificate chain"}},
            {"a key file that is not PEM",
             {"--tls-cert", "leaf.pem", "--tls-key", "taken"},
             {"--tls-key", "taken", "PEM private key"}},
            {"a key that is not the certificate's",
             {"--tls-cert", "leaf.pem", "--tls-key", "other-key.pem"},
             {"--tls-key other-key.pem", "not the private key of --tls-cert leaf.pem"}},
            // OpenSSL alone keeps a key of another type beside the certificate; every handshake would fail.
            {"an RSA key for an EC certificate",
             {"--tls-cert", "leaf.pem", "--tls-key", "rsa-key.pem"},
             {"--tls-key rsa-key.pem", "--tls-cert leaf.pem", "an RSA key for an EC certificate"}},
            {"an EC key for an RSA certificate",
             {"--tls-cert", "rsa.pem", "--tls-key", "leaf-key.pem"},
             {"--tls-key leaf-key.pem", "--tls-cert rsa.pem", "an EC key for an RSA certificate"}},
            // Refused by name, never prompted for (the peer runs unattended).
            {"an encrypted key (PKCS #8)",
             {"--tls-cert", "leaf.pem", "--tls-key", "encrypted-key.pem"},
             {"--tls-key", "encrypted-key.pem", "encrypted"}},
            {"an encrypted key (traditional)",
             {"--tls-cert", "leaf.pem", "--tls-key", "encrypted-old-key.pem"},
             {"--tls-key", "encrypted-old-key.pem", "encrypted"}},
            // Only regular files, read up to 1 MiB: a FIFO does not block the
            // open, a device is not read without end.
            {"a certificate that is a FIFO",
             {"--tls-cert", "fifo", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "fifo", "not a regular file"}},
            {"a key that is a FIFO",
             {"--tls-cert", "leaf.pem", "--tls-key", "fifo"},
             {"--tls-key", "fifo", "not a regular file"}},
            {"a certificate that is a device",
             {"--tls-cert", "/dev/zero", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "/dev/zero", "not a regular file"}},
            {"a key that is a device",
             {"--tls-cert", "leaf.pem", "--tls-key", "/dev/zero"},
             {"--tls-key", "/dev/zero", "not a regular file"}},
            {"a certificate that is a folder",
             {"--tls-cert", "folder", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "folder", "not a regular file"}},
            {"a certificate file past 1 MiB",
             {"--tls-cert", "large.pem", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "large.pem", "more than 1 MiB"}},
            {"a recording folder that is a file", {"--record-dir", "taken"}, {"--record-dir", "taken", "not a folder"}},
            {"a recording folder under a file", {"--record-dir", "taken/run"}, {"--record-dir", "not a folder"}},
            {"an empty recording folder", {"--record-dir", ""}, {"--record-dir"}},
            {"a value missing", {"--port"}, {"--port"}},
            {"an option twice", {"--dual-watermarks", "--dual-watermarks"}, {"--dual-watermarks"}},
            {"an unknown argument", {"--grant-everything"}, {"--grant-everything"}},
        },
        [&](const std::filesystem::path& folder) {
            // This one file serves two kinds of case: readable text that is not PEM, and a file
            // standing where a recording folder is wanted. Each temporary stream closes at the end
            // of its statement, so the contents are complete before the callback returns. For
            // large.pem, a chain of 1,500 bytes would be followed by 1,047,077 newlines, 1,048,577
            // bytes in all.
            std::ofstream(folder / "taken") << "in the way\n";
            std::ofstream(folder / "leaf.pem") << identity.certificateChainPEM;
            std::ofstream(folder / "leaf-key.pem") << identity.privateKeyPEM;
            std::ofstream(folder / "other-key.pem") << other.privateKeyPEM;
            std::ofstream(folder / "rsa-key.pem") << keys.rsaKeyPEM;
            std::ofstream(folder / "rsa.pem") << keys.rsaCertificatePEM;
            std::ofstream(folder / "encrypted-key.pem") << keys.encryptedPKCS8PEM;
            std::ofstream(folder / "encrypted-old-key.pem") << keys.encryptedTraditionalPEM;
            // The chain, then text enough to pass 1 MiB by a byte.
            std::ofstream(folder / "large.pem") << identity.certificateChainPEM
                                                << std::string((1 << 20) + 1 - identity.certificateChainPEM.size(), '\n');
            // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would
            // wait forever.
            ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
            std::filesystem::create_directory(folder / "folder");
        });
}

TEST(CaptureGatewayPeerCommandLineTest, TheUsageLineGivesWhatEachValueTakes) {
    CaptureTestSupport::TemporaryDirectory folder("capture-gateway-peer-help");
    const auto help = CaptureTestSupport::runProgram(CAPTURE_GATEWAY_PEER_PROGRAM, {"--help"}, folder.path());
    // Asking for help counts as success, unlike a refused command line.
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("[--port N (0...65535)]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("[--bind 127.0.0.1...127.255.255.255|::1]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("[--tls-cert CHAIN.pem (a file of at most 1 MiB)]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("[--tls-key KEY.pem (unencrypted, at most 1 MiB)]"), std::string::npos) << help.out;
}

}  // namespace
