/*
 * Keeps two indexes of one run: the distinct copies of frames that arrived, and the times at which
 * sequences were reported durable. Frames are keyed by identity plus a digest of their audio, so a
 * plain resend raises a count while changed audio makes a new entry. Durable times are held per
 * session and source as rising watermark steps and as gap ranges, and a lookup takes the earlier
 * of the two. Nothing here takes a lock, so the caller must serialize the calls.
 */
#include "tools/gateway_peer/CaptureGatewayPeerDeliveryRecord.h"

#include <time.h>

#include <algorithm>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"

namespace CaptureTools {

int64_t capturePeerMonotonicNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, so it runs in 64 bits: 12 s and 5 ns give
    // 12000000005.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void CaptureGatewayPeerDurableTimes::noteDurableThrough(int64_t sequence, int64_t monotonicNs) {
    // Dropping a watermark that does not rise keeps steps_ sorted for the binary search in
    // durableAt and keeps the earliest time: after 5 at t1, another 5 at t2 changes nothing.
    if (sequence < 1 || sequence <= durableThrough()) return;
    steps_.push_back({sequence, monotonicNs});
}

void CaptureGatewayPeerDurableTimes::noteDurableRange(int64_t first, int64_t last, int64_t monotonicNs) {
    if (first < 1 || last < first) return;
    ranges_.push_back({first, last, monotonicNs});
}

std::optional<int64_t> CaptureGatewayPeerDurableTimes::durableAt(int64_t sequence) const {
    std::optional<int64_t> at;
    // The first step whose watermark reaches the sequence.
    auto step = std::lower_bound(steps_.begin(), steps_.end(), sequence,
                                 [](const Step& s, int64_t value) { return s.through < value; });
    if (step != steps_.end()) at = step->monotonicNs;
    // Ranges are unsorted and may overlap, so they are all scanned. With steps 3 at t1 and 8 at t4
    // and a range 4-5 at t2, sequence 5 gives t2 and sequence 6 gives t4.
    for (const auto& range : ranges_) {
        if (sequence >= range.first && sequence <= range.last && (!at || range.monotonicNs < *at)) {
            at = range.monotonicNs;
        }
    }
    return at;
}

void CaptureGatewayPeerDeliveryRecord::noteFrame(const std::string& streamSessionId,
                                                 const CaptureClientCore::CaptureIngestFrame& frame,
                                                 int64_t monotonicNs) {
    if (frame.sessionId != streamSessionId) return;
    std::string digest;
    if (auto bytes = CaptureFoundation::base64::decode(frame.audioBase64)) {
        digest = CaptureFoundation::crypto::sha256Hex(std::span<const uint8_t>(bytes->data(), bytes->size()));
    }
    // The key takes its own copy of the digest, which lets a new entry take the string by move
    // below.
    Key key{frame.sessionId, frame.sourceId, frame.sequence, frame.sourceEpoch, frame.eventId, digest};
    auto [it, inserted] = frames_.try_emplace(key);
    CaptureGatewayPeerReceivedFrame& copy = it->second;
    if (inserted) {
        copy.sessionId = frame.sessionId;
        copy.sourceId = frame.sourceId;
        copy.sourceEpoch = frame.sourceEpoch;
        copy.sequence = frame.sequence;
        copy.eventId = frame.eventId;
        copy.sha256 = std::move(digest);
        copy.firstReceivedMonotonicNs = monotonicNs;
    }
    ++copy.receptions;
}

void CaptureGatewayPeerDeliveryRecord::noteDurableThrough(const std::string& sessionId, const std::string& sourceId,
                                                          int64_t sequence, int64_t monotonicNs) {
    durable_[{sessionId, sourceId}].noteDurableThrough(sequence, monotonicNs);
}

void CaptureGatewayPeerDeliveryRecord::noteDurableRange(const std::string& sessionId, const std::string& sourceId,
                                                        int64_t first, int64_t last, int64_t monotonicNs) {
    durable_[{sessionId, sourceId}].noteDurableRange(first, last, monotonicNs);
}

std::vector<CaptureGatewayPeerReceivedFrame> CaptureGatewayPeerDeliveryRecord::receivedFrames() const {
    std::vector<CaptureGatewayPeerReceivedFrame> out;
    out.reserve(frames_.size());
    for (const auto& [key, copy] : frames_) out.push_back(copy);
    // The map orders epoch, event id and digest ahead of arrival, so copies of one sequence are
    // sorted again by time.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.sessionId, a.sourceId, a.sequence, a.firstReceivedMonotonicNs) <
               std::tie(b.sessionId, b.sourceId, b.sequence, b.firstReceivedMonotonicNs);
    });
    return out;
}

std::optional<int64_t> CaptureGatewayPeerDeliveryRecord::durableAt(const std::string& sessionId,
                                                                   const std::string& sourceId,
                                                                   int64_t sequence) const {
    auto it = durable_.find({sessionId, sourceId});
    if (it == durable_.end()) return std::nullopt;
    return it->second.durableAt(sequence);
}

}  // namespace CaptureTools
