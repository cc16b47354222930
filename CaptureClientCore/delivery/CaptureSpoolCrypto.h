#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace CaptureClientCore {

// Seals and opens journal operations with the spool key. Implementations
// may be plain values; both members may throw.
class CaptureSpoolCrypto {
public:
    virtual ~CaptureSpoolCrypto() = default;

    virtual std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) const = 0;
    virtual std::vector<uint8_t> open(std::span<const uint8_t> sealed, std::span<const uint8_t> key) const = 0;
};

}  // namespace CaptureClientCore
