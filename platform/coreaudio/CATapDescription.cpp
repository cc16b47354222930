#include "platform/coreaudio/CATapDescription.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

namespace CapturePlatform {

CATapDescription::CATapDescription(std::vector<AudioObjectID> processes, bool exclusive, bool mono)
    : processes_(std::move(processes)), isExclusive_(exclusive), isMono_(mono), uuid_(makeRandomUUIDString()) {}

CATapDescription CATapDescription::stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    return CATapDescription(std::move(processes), false, false);
}

CATapDescription CATapDescription::monoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    return CATapDescription(std::move(processes), false, true);
}

CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
    return CATapDescription(std::move(excluded), true, false);
}

std::string makeRandomUUIDString() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("random bytes unavailable for a UUID");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace CapturePlatform
