#pragma once

// AES-GCM sealing of spool frames. A sealed box is the combined layout
// nonce (12 random bytes, fresh for every seal) || ciphertext (as long as
// the plaintext) || tag (16 bytes), with no associated data, so a box is 28
// bytes longer than its plaintext. Every failure is CaptureSpoolError::corrupt
// and no partial plaintext is ever returned. Stateless: any number of
// values are interchangeable and may be used from any thread at once (a
// keyed sealer it hands out is for one thread at a time).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "CaptureClientCore/delivery/CaptureSpoolCrypto.h"

namespace CaptureClientCore {

// A cipher that tells a box that does not open by its answer instead of an
// exception: a loader that resynchronizes tries every position that looks
// like a frame, and most of them are not.
class CaptureSpoolQuietOpening {
public:
    virtual ~CaptureSpoolQuietOpening() = default;

    // True with the plaintext in `out`, or false with `out` empty when the
    // box does not open under the key (for any bytes and any key).
    virtual bool tryOpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                             std::vector<uint8_t>& out) const = 0;
};

// Seals under one key for one user at a time, with the cipher set up for
// that key once: a seal then only takes its fresh nonce. The expanded key
// lives in the sealer alone and is wiped when the sealer goes.
class CaptureSpoolKeyedSealer {
public:
    virtual ~CaptureSpoolKeyedSealer() = default;

    // The box of the plaintext under the sealer's key into `out` (resized);
    // fails as the cipher's seal does.
    virtual void sealInto(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) = 0;
};

// A cipher that hands out sealers keyed once.
class CaptureSpoolKeyedSealing {
public:
    virtual ~CaptureSpoolKeyedSealing() = default;

    // A sealer for the key (copied into the cipher's state, not kept by
    // reference); a key the cipher refuses fails as its seal does.
    virtual std::unique_ptr<CaptureSpoolKeyedSealer> keyedSealer(std::span<const uint8_t> key) const = 0;
};

class AESGCMCaptureSpoolCrypto final : public CaptureSpoolCrypto,
                                       public CaptureSpoolQuietOpening,
                                       public CaptureSpoolKeyedSealing {
public:
    static constexpr size_t nonceBytes = 12;
    static constexpr size_t tagBytes = 16;
    static constexpr size_t overheadBytes = nonceBytes + tagBytes;

    AESGCMCaptureSpoolCrypto() = default;

    // The key is used unchanged: 16, 24 or 32 bytes select AES-128, -192 or
    // -256 (the spool only ever passes its 32-byte key); any other size fails.
    std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) const override;
    std::vector<uint8_t> open(std::span<const uint8_t> sealed, std::span<const uint8_t> key) const override;

    // The same, writing into `out` (which is resized); for callers that
    // reuse one buffer across many frames.
    void sealInto(std::span<const uint8_t> plaintext, std::span<const uint8_t> key, std::vector<uint8_t>& out) const;
    void openInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key, std::vector<uint8_t>& out) const;
    bool tryOpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                     std::vector<uint8_t>& out) const override;
    // The same boxes as seal; nothing is allocated per seal once `out` is
    // large enough.
    std::unique_ptr<CaptureSpoolKeyedSealer> keyedSealer(std::span<const uint8_t> key) const override;
};

}  // namespace CaptureClientCore
