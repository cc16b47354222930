/*
 * Turns a record into a 64-byte signature. A sign overload checks the protocol version, asks the
 * record for its payload and hands that to signPayload, which has the identity store sign it and
 * passes the result through rawP256Signature. The DER reader walks forward with one index shared
 * between its steps, so they must run in the order of the encoding. A null identity store is
 * reported when a call needs it, not at construction.
 */
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace CaptureClientCore {

namespace {

constexpr int64_t kSupportedProtocol = 1;

[[noreturn]] void unusable() { throw CaptureHandoffError::signatureUnavailable(); }

// A first byte below 0x80 is the length itself; otherwise its low seven bits say how many
// big-endian bytes follow, so 0x82 0x01 0x00 gives 256. 0x80 announces zero bytes and is refused.
// On return index stands just past the length.
size_t readDERLength(std::span<const uint8_t> bytes, size_t& index) {
    if (index >= bytes.size()) unusable();
    const uint8_t first = bytes[index++];
    if (first < 0x80) return first;
    const size_t count = first & 0x7F;
    if (count != 1 && count != 2) unusable();
    if (bytes.size() - index < count) unusable();
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[index++];
    return length;
}

// DER puts a zero byte before a positive integer whose top bit is set, so a 32-byte value can
// arrive as 33 bytes and must lose it, while a 31-byte value gains one zero in front. The loop
// stops at the last byte, so a zero value still leaves a byte to pad.
void appendNormalized(std::span<const uint8_t> integer, std::vector<uint8_t>& out) {
    while (integer.size() > 1 && integer.front() == 0x00) integer = integer.subspan(1);
    if (integer.empty() || integer.size() > 32) unusable();
    out.insert(out.end(), 32 - integer.size(), 0x00);
    out.insert(out.end(), integer.begin(), integer.end());
}

}  // namespace

CaptureHandoffSigner::CaptureHandoffSigner(std::shared_ptr<CaptureHandoffIdentityProvider> identityStore)
    : identityStore_(std::move(identityStore)) {}

CaptureInstallationRegistration CaptureHandoffSigner::registration() const {
    if (!identityStore_) throw CaptureClientError::identityUnavailable();
    CaptureInstallationIdentity identity = identityStore_->loadOrCreate();
    return {std::move(identity.installationId), identityStore_->publicKey()};
}

std::vector<uint8_t> CaptureHandoffSigner::signPayload(const std::vector<uint8_t>& payload) const {
    if (!identityStore_) throw CaptureClientError::identityUnavailable();
    return rawP256Signature(identityStore_->sign(payload));
}

std::vector<uint8_t> CaptureHandoffSigner::sign(const CapturePendingHandoffRequest& request) const {
    if (request.protocolVersion != kSupportedProtocol) throw CaptureHandoffError::unsupportedProtocol();
    return signPayload(request.signingPayload());
}

std::vector<uint8_t> CaptureHandoffSigner::sign(const CaptureHandoffChallenge& challenge) const {
    if (challenge.protocolVersion != kSupportedProtocol) throw CaptureHandoffError::unsupportedProtocol();
    return signPayload(challenge.signingPayload());
}

std::vector<uint8_t> CaptureHandoffSigner::sign(const CaptureInstallationRegistrationChallenge& challenge) const {
    if (challenge.protocolVersion != kSupportedProtocol) throw CaptureHandoffError::unsupportedProtocol();
    return signPayload(challenge.signingPayload());
}

std::vector<uint8_t> CaptureHandoffSigner::sign(const CaptureCredentialRecoveryChallenge& challenge) const {
    if (challenge.protocolVersion != kSupportedProtocol) throw CaptureHandoffError::unsupportedProtocol();
    return signPayload(challenge.signingPayload());
}

std::vector<uint8_t> CaptureHandoffSigner::rawP256Signature(std::span<const uint8_t> bytes) {
    if (bytes.size() == 64) return std::vector<uint8_t>(bytes.begin(), bytes.end());
    // The smallest form takes 8 bytes: two for the sequence header and three for each one-byte
    // integer.
    if (bytes.size() < 8 || bytes[0] != 0x30) unusable();
    size_t index = 1;
    const size_t sequenceLength = readDERLength(bytes, index);
    // For example, a 70-byte signature starts 0x30 0x44: 68 content bytes plus index 2 make 70.
    if (sequenceLength + index != bytes.size()) unusable();

    if (index >= bytes.size() || bytes[index] != 0x02) unusable();
    ++index;
    const size_t rLength = readDERLength(bytes, index);
    if (rLength > bytes.size() - index) unusable();
    const std::span<const uint8_t> r = bytes.subspan(index, rLength);
    index += rLength;

    if (index >= bytes.size() || bytes[index] != 0x02) unusable();
    ++index;
    const size_t sLength = readDERLength(bytes, index);
    // r only has to fit, but s has to end the input, so trailing bytes are refused.
    if (sLength != bytes.size() - index) unusable();
    const std::span<const uint8_t> s = bytes.subspan(index, sLength);

    std::vector<uint8_t> raw;
    raw.reserve(64);
    appendNormalized(r, raw);
    appendNormalized(s, raw);
    return raw;
}

}  // namespace CaptureClientCore
