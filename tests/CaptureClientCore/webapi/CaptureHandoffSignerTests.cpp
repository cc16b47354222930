// The canonical signing payloads, the DER -> raw signature conversion, the
// pairing code, and signing through the identity store: each signature
// verifies under the installation's public key as the service checks it.

#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;
using Bytes = std::vector<uint8_t>;
using CapturePlatform::KeychainOperation;

// Builds test values whose first byte differs from the rest, because the first byte of a DER
// integer decides whether its high bit is set or a zero can be stripped. filled(33, 0x01) is 0x01
// followed by 32 bytes of 0x11. A count of 0 gives an empty vector and must skip the write to
// bytes[0].
Bytes filled(size_t count, uint8_t first, uint8_t rest = 0x11) {
    Bytes bytes(count, rest);
    if (count) bytes[0] = first;
    return bytes;
}

// Joins the parts in order. A braced part such as {0x30, 0x45} becomes a vector of those two
// bytes, not a count and a value, so the tables can write DER headers inline.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Puts the INTEGER tag 0x02 and a one-byte length before the value and normalises nothing, so a
// value with its high bit set gets no leading zero. The one-byte length is valid short form up to
// 127; a 32-byte value becomes 02 20 and 34 bytes in all.
Bytes integer(const Bytes& value) { return concat({{0x02, static_cast<uint8_t>(value.size())}, value}); }
// Two 32-byte integers make a body of 34 + 34 = 68 bytes, so this header is 30 44. The rows that
// write their header by hand start from that length.
Bytes sequence(const Bytes& body) { return concat({{0x30, static_cast<uint8_t>(body.size())}, body}); }

TEST(CaptureHandoffSignerTests, DERToRawSignatureTable) {
    // The high bit of r is set and that of s is clear. Strict DER would put a zero before r, so
    // the Plain row shows that r is also accepted without it.
    const Bytes r = filled(32, 0x81, 0x22);
    const Bytes s = filled(32, 0x7F, 0x33);
    const Bytes raw = concat({r, s});
    // One byte short of a P-256 half: the raw form has to gain a zero on the left, or s would
    // start at the wrong offset.
    const Bytes r31(31, 0x44);
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Bytes> expected;  // nothing: signatureUnavailable
    };
    // The first row starts with 0x30 like a DER sequence, yet 64 bytes are taken as already raw.
    // LongFormIntegerLength has a body of 3 + 32 + 34 = 69 = 0x45 bytes. ExtraByteAfterS also
    // declares 0x45, so its outer length is right and the byte left over after s is what gets it
    // refused, while SequenceLengthOneTooLarge declares 69 with 68 present. RPastTheEnd claims 64
    // bytes for r with four left. ThirtyThreeSignificantBytes starts with 0x01, so no byte can be
    // dropped to reach 32.
    const std::vector<Case> cases{
        {"RawPassesUnchanged", filled(64, 0x30), filled(64, 0x30)},
        {"Plain", sequence(concat({integer(r), integer(s)})), raw},
        {"LeadingZeroOfR", sequence(concat({integer(concat({{0x00}, r})), integer(s)})), raw},
        {"ShortRPadded", sequence(concat({integer(r31), integer(s)})), concat({Bytes{0x00}, r31, s})},
        {"LongFormSequenceLength", concat({{0x30, 0x81, 0x44}, integer(r), integer(s)}), raw},
        {"LongFormIntegerLength", concat({{0x30, 0x45, 0x02, 0x81, 0x20}, r, integer(s)}), raw},
        {"ThreeLengthBytes", concat({{0x30, 0x83, 0x00, 0x00, 0x44}, integer(r), integer(s)}), std::nullopt},
        {"IndefiniteLength", concat({{0x30, 0x80}, integer(r), integer(s)}), std::nullopt},
        {"ExtraByteAfterS", concat({{0x30, 0x45}, integer(r), integer(s), {0x00}}), std::nullopt},
        {"SequenceLengthOneTooLarge", concat({{0x30, 0x45}, integer(r), integer(s)}), std::nullopt},
        {"EmptyInteger", sequence(concat({integer({}), integer(s)})), std::nullopt},
        {"ThirtyThreeSignificantBytes", sequence(concat({integer(filled(33, 0x01)), integer(s)})), std::nullopt},
        {"SevenBytes", Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01}, std::nullopt},
        {"NotASequence", concat({{0x31, 0x44}, integer(r), integer(s)}), std::nullopt},
        {"RPastTheEnd", concat({{0x30, 0x06, 0x02, 0x40}, {1, 2, 3, 4}}), std::nullopt},
        {"NoSecondInteger", sequence(concat({integer(r), {0x04, 0x01, 0x01}})), std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the row name to a failure inside this iteration, including one raised in the catch
        // block.
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(CaptureHandoffSigner::rawP256Signature(c.input), *c.expected);
        } else {
            try {
                CaptureHandoffSigner::rawP256Signature(c.input);
                // Reached when the conversion returns without throwing. The failure is not fatal,
                // so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const CaptureHandoffError& error) {
                EXPECT_EQ(error, CaptureHandoffError::signatureUnavailable());
            }
        }
    }
}

TEST(CaptureHandoffSignerTests, PairingCodeOfAbc) {
    // The code is the first eight bytes of SHA-256 in upper-case hex, in groups of four. The
    // digest of "abc" starts ba7816bf 8f01cfea, which gives the text expected here.
    EXPECT_EQ((CaptureInstallationRegistration{"i", bytesOf("abc")}.pairingCode()), "BA78-16BF-8F01-CFEA");
    // Three bytes fill four base64 characters exactly, so no padding appears: 04 FF 00 splits into
    // the six-bit values 1, 15, 60 and 0, which are B, P, 8 and A.
    EXPECT_EQ((CaptureInstallationRegistration{"i", {0x04, 0xFF, 0x00}}.publicKeyBase64()), "BP8A");
}

// Makes a std::string of a domain tag so that the expected payloads can be built with +, which
// std::string_view does not offer together with a string literal.
std::string tag(std::string_view value) { return std::string(value); }

// Compares whole payloads as text, because the service has to rebuild the same bytes to verify a
// signature: a moved, added or dropped line would make signatures fail.
TEST(CaptureHandoffSignerTests, PayloadsHaveTheirLinesInOrder) {
    CaptureHandoffChallenge challenge = sampleChallenge();
    // These two fields are set, yet the expected text holds neither 5 nor the link. They are
    // outside the signature, so a change to them would not be noticed by verifying it.
    challenge.issuedAt = 5;
    challenge.companionPanelUrl = "https://app.example.com/m/meeting-1";
    EXPECT_EQ(textOf(challenge.signingPayload()),
              tag(deployment::kHandoffChallengeDomainTag) +
                  "\n1\nhandoff-1\nnonce-1\nhost-1\nmeeting-1\nsession-1\ninstall-1\n1700000000000");
    // A binding adds the marker and its own lines after the unchanged first nine. Without a
    // binding the payload ends at the timestamp, with no trailing line break.
    challenge.observerBinding = sampleBinding(false);
    EXPECT_EQ(textOf(challenge.signingPayload()),
              tag(deployment::kHandoffChallengeDomainTag) +
                  "\n1\nhandoff-1\nnonce-1\nhost-1\nmeeting-1\nsession-1\ninstall-1\n1700000000000\n" +
                  tag(deployment::kObserverBindingMarker) +
                  "\nbinding_0123456789abcdef\nzoom\nzoom:0123456789abcdefghijABCDEFGHIJKL\nlive");

    CaptureInstallationRegistrationChallenge registration{"c-1", "n", "i-1", "BPk=", 1, 0, std::nullopt};
    const std::string registrationText = textOf(registration.signingPayload());
    // An absent claimedHostId still takes up its line, as an empty one, so the text ends in a line
    // break and the number of lines is the same with and without a host.
    EXPECT_EQ(registrationText, tag(deployment::kRegistrationDomainTag) + "\n1\nc-1\nn\ni-1\nBPk=\n0\n");
    EXPECT_EQ(registrationText.back(), '\n');
    registration.claimedHostId = "host-9";
    // Times are written as plain signed decimals, with no lower bound applied while the payload is
    // built.
    registration.expiresAt = -5;
    EXPECT_EQ(textOf(registration.signingPayload()),
              tag(deployment::kRegistrationDomainTag) + "\n1\nc-1\nn\ni-1\nBPk=\n-5\nhost-9");

    // The flag set to true is written as 1, not as the word true, so the line before 42 is a
    // digit.
    const CaptureCredentialRecoveryChallenge recovery{"c-2", "n", "h", "m", "s", "i", 1, true, 42};
    EXPECT_EQ(textOf(recovery.signingPayload()),
              tag(deployment::kCredentialRecoveryDomainTag) + "\n1\nc-2\nn\nh\nm\ns\ni\n1\n42");

    const CapturePendingHandoffRequest pending{"i", 1, 1700000000123, "0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70"};
    EXPECT_EQ(textOf(pending.signingPayload()), tag(deployment::kPendingHandoffDomainTag) +
                                                    "\n1\ni\n1700000000123\n0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70");
}

// A text field with a line break could forge the lines after it; it is
// refused by name, and nothing reaches the Keychain.
TEST(CaptureHandoffSignerTests, LineBreakInAFieldIsRefusedByName) {
    // A fresh keychain per test keeps its call counts apart from those of other tests, so the zero
    // checked at the end covers these rows alone.
    TestKeychain keychain;
    auto identity = std::make_shared<KeychainInstallationIdentityStore>("svc", "acct", keychain.backend);
    const CaptureHandoffSigner signer(identity);
    struct Case {
        const char* field;
        std::function<void()> sign;
    };
    // Changes one field of a new copy of the sample, so the rows stay independent and the error
    // can name just the field that was changed.
    const auto challengeWith = [](auto change) {
        CaptureHandoffChallenge challenge = sampleChallenge();
        change(challenge);
        return challenge;
    };
    // The rows cover a lone line feed, a lone carriage return and the pair, in required, optional
    // and nested fields. A nested field is reported with its path, as in observerBinding.locator.
    const std::vector<Case> cases{
        {"nonce", [&] { signer.sign(challengeWith([](auto& c) { c.nonce = "n\n1"; })); }},
        {"installId", [&] { signer.sign(challengeWith([](auto& c) { c.installId = "i\r"; })); }},
        {"observerBinding.locator", [&] {
             signer.sign(challengeWith([](auto& c) {
                 c.observerBinding = sampleBinding();
                 c.observerBinding->locator = "zoom:x\r\nmuted";
             }));
         }},
        {"claimedHostId",
         [&] { signer.sign(CaptureInstallationRegistrationChallenge{"c", "n", "i", "k", 1, 0, "host\nx"}); }},
        {"sessionId", [&] { signer.sign(CaptureCredentialRecoveryChallenge{"c", "n", "h", "m", "s\n", "i", 1, false, 0}); }},
        {"requestNonce", [&] { signer.sign(CapturePendingHandoffRequest{"i", 1, 0, "a\nb"}); }},
    };
    for (const Case& c : cases) {
        try {
            c.sign();
            ADD_FAILURE() << c.field << " signed";
        } catch (const CaptureSigningPayloadError& error) {
            EXPECT_EQ(error.field(), c.field);
            // The message must not carry the rejected value's line break either, or one error
            // would spread over several lines of a log.
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        }
    }
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::sign), 0);
}

TEST(CaptureHandoffSignerTests, SignaturesVerifyUnderTheRegisteredKey) {
    TestKeychain keychain;
    auto identity = std::make_shared<KeychainInstallationIdentityStore>("svc", "acct", keychain.backend);
    const CaptureHandoffSigner signer(identity);
    // The registration comes from the same signer and identity store that sign below, so its
    // public key has to be the partner of the signing key.
    const CaptureInstallationRegistration registration = signer.registration();
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 =
    // 65. The assertion is fatal because the verification below needs a usable key.
    ASSERT_EQ(registration.publicKey.size(), 65u);

    CaptureHandoffChallenge challenge = sampleChallenge();
    challenge.observerBinding = sampleBinding();
    const CaptureInstallationRegistrationChallenge pairing{"c", "n", registration.installationId,
                                                           registration.publicKeyBase64(), 1, 9, std::nullopt};
    const CaptureCredentialRecoveryChallenge recovery{"c", "n", "h", "m", "s", "i", 1, false, 9};
    const CapturePendingHandoffRequest pending{registration.installationId, 1, 9, "nonce"};
    // Pairs the payload with the signature over it for each of the four signable types. The
    // trailing underscore is needed because signed is a C++ keyword.
    const std::vector<std::pair<Bytes, Bytes>> signed_{{challenge.signingPayload(), signer.sign(challenge)},
                                                       {pairing.signingPayload(), signer.sign(pairing)},
                                                       {recovery.signingPayload(), signer.sign(recovery)},
                                                       {pending.signingPayload(), signer.sign(pending)}};
    for (const auto& [payload, signature] : signed_) {
        // Raw form is r and s at 32 bytes each, so a DER signature that was left unconverted fails
        // here in nearly all cases.
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(verifyRawP256(registration.publicKey, payload, signature));
    }
    // A changed payload does not verify.
    Bytes changed = challenge.signingPayload();
    // Flips one bit of the last byte. Entry 0 holds the signature over the unchanged challenge, so
    // the mismatch comes from the payload alone.
    changed.back() ^= 1;
    EXPECT_FALSE(verifyRawP256(registration.publicKey, changed, signed_[0].second));
}

TEST(CaptureHandoffSignerTests, OtherProtocolVersionsAreRefusedBeforeTheKeychain) {
    TestKeychain keychain;
    const CaptureHandoffSigner signer(
        std::make_shared<KeychainInstallationIdentityStore>("svc", "acct", keychain.backend));
    CaptureHandoffChallenge challenge = sampleChallenge();
    challenge.protocolVersion = 2;
    // Versions 2, 0 and -1 are refused, so the check is for equality with 1 and not for an upper
    // limit.
    const std::vector<std::function<void()>> cases{
        [&] { signer.sign(challenge); },
        [&] { signer.sign(CapturePendingHandoffRequest{"i", 2, 0, "n"}); },
        [&] { signer.sign(CaptureInstallationRegistrationChallenge{"c", "n", "i", "k", 0, 0, std::nullopt}); },
        [&] { signer.sign(CaptureCredentialRecoveryChallenge{"c", "n", "h", "m", "s", "i", -1, false, 0}); },
    };
    for (const auto& sign : cases) {
        try {
            sign();
            ADD_FAILURE() << "signed";
        } catch (const CaptureHandoffError& error) {
            EXPECT_EQ(error, CaptureHandoffError::unsupportedProtocol());
        }
    }
    // No lookup of the private key shows that the version is checked before the identity is
    // loaded, so a refused request cannot create a key as a side effect.
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyPrivateKey), 0);
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::sign), 0);
}

TEST(CaptureHandoffSignerTests, KeychainFailuresPassThroughUnchanged) {
    TestKeychain keychain;
    const CaptureHandoffSigner signer(
        std::make_shared<KeychainInstallationIdentityStore>("svc", "acct", keychain.backend));
    // Makes one key creation fail. The keychain starts empty, so the first signature has to create
    // a key and meets the error.
    keychain.store->failNext(KeychainOperation::createPrivateKey, CapturePlatform::errSecIO);
    try {
        signer.sign(sampleChallenge());
        ADD_FAILURE() << "signed";
    } catch (const CaptureClientError& error) {
        EXPECT_EQ(error, CaptureClientError::identityUnavailable());
    }
    // The injected failure is used up by now. The same signer succeeds, which shows that neither
    // it nor the store holds on to the earlier error.
    EXPECT_EQ(signer.sign(sampleChallenge()).size(), 64u);
}

}  // namespace
