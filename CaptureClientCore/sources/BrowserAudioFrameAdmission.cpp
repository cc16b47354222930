/*
 * Converts browser capture times to host time and decides whether a PCM frame is accepted, and
 * with what gap and age. Two clock samples taken around a browser reading yield a correlation,
 * make() builds the admission state from it, and admit() then maps and tests one frame at a time.
 * Uncertainties are half-widths rounded up, and they add when readings are combined, so later
 * comparisons allow for the worst case. The admission state remembers the last accepted index and
 * expected end time, and admit() changes them only once a frame has passed its checks.
 */
#include "CaptureClientCore/sources/BrowserAudioFrameAdmission.h"

namespace CaptureClientCore {

namespace {

constexpr uint64_t kMaximumBracketNanoseconds = 1'000'000;
constexpr uint64_t kMaximumCorrelationSpanNanoseconds = 100'000'000;

// None replaces a wrapped sum, which would otherwise look like a very early time and pass the
// comparisons that follow.
std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
    if (a > UINT64_MAX - b) return std::nullopt;
    return a + b;
}

uint64_t absoluteDifference(uint64_t a, uint64_t b) { return a >= b ? a - b : b - a; }

}  // namespace

std::optional<BrowserAudioNativeClockSample> BrowserAudioNativeClockSample::make(uint64_t host, uint64_t before, uint64_t after) {
    // The reversed case is tested first, because the unsigned subtraction would wrap. A bracket of
    // exactly 1 ms still passes.
    if (after < before || after - before > kMaximumBracketNanoseconds) {
        return std::nullopt;
    }
    const uint64_t span = after - before;
    // With before 1000 and after 1005 the span is 5, the midpoint 1002 and the uncertainty 3, so
    // 999 to 1005 covers the whole bracket. Rounding the half-width down would leave 1005 outside.
    return BrowserAudioNativeClockSample{host, before + span / 2, (span + 1) / 2};
}

// The host reading lies between the two continuous ones, so it belongs to some instant inside the
// bracket. A thread held up between the readings widens the bracket and can make this return none;
// a new attempt may then succeed.
std::optional<BrowserAudioNativeClockSample> BrowserAudioNativeClockSample::capture(const CaptureMonotonicClock& host,
                                                                                    const CaptureMonotonicClock& continuous) {
    const uint64_t before = continuous.nowNanoseconds();
    const uint64_t hostTime = host.nowNanoseconds();
    const uint64_t after = continuous.nowNanoseconds();
    return make(hostTime, before, after);
}

// Leaves the continuous anchor unset, so hasSameSleepEpoch() is false for whatever sample it is
// given.
std::optional<BrowserAudioClockCorrelation> BrowserAudioClockCorrelation::make(uint64_t browserTimeMicroseconds, uint64_t sent,
                                                                               uint64_t received) {
    if (received < sent || received - sent > kMaximumCorrelationSpanNanoseconds) {
        return std::nullopt;
    }
    const uint64_t span = received - sent;
    BrowserAudioClockCorrelation correlation;
    correlation.browserTimeMicroseconds = browserTimeMicroseconds;
    correlation.nativeTimeNanoseconds = sent + span / 2;
    correlation.uncertaintyNanoseconds = (span + 1) / 2;
    return correlation;
}

std::optional<BrowserAudioClockCorrelation> BrowserAudioClockCorrelation::make(uint64_t browserTimeMicroseconds,
                                                                               const BrowserAudioNativeClockSample& s,
                                                                               const BrowserAudioNativeClockSample& r) {
    if (r.hostTimeNanoseconds < s.hostTimeNanoseconds) return std::nullopt;
    const uint64_t h = r.hostTimeNanoseconds - s.hostTimeNanoseconds;
    if (h > kMaximumCorrelationSpanNanoseconds) return std::nullopt;
    if (r.continuousTimeNanoseconds < s.continuousTimeNanoseconds) return std::nullopt;
    const uint64_t c = r.continuousTimeNanoseconds - s.continuousTimeNanoseconds;
    // Each sample places its continuous midpoint only to within its own uncertainty, so the
    // distance between two midpoints can be off by the sum of both.
    const auto e = checkedAdd(s.uncertaintyNanoseconds, r.uncertaintyNanoseconds);
    // The test on e comes first so that the limit minus e cannot wrap. Together they keep c + e
    // within 100 ms.
    if (!e || *e > kMaximumCorrelationSpanNanoseconds || c > kMaximumCorrelationSpanNanoseconds - *e) return std::nullopt;
    // With h = 10 ms and e = 0.4 ms, a c of 10.3 ms passes and a c of 12 ms does not.
    if (absoluteDifference(h, c) > *e) return std::nullopt;  // a sleep fell inside the bracket
    BrowserAudioClockCorrelation correlation;
    correlation.browserTimeMicroseconds = browserTimeMicroseconds;
    correlation.nativeTimeNanoseconds = s.hostTimeNanoseconds + h / 2;
    correlation.nativeContinuousTimeNanoseconds = s.continuousTimeNanoseconds + c / 2;
    // The browser read its clock somewhere within h, so half of h is added to e. For h = 10 ms and
    // e = 0.4 ms the result is 5.4 ms. The two continuity fields below hold e alone, as they
    // compare host with continuous time and do not involve the browser.
    correlation.uncertaintyNanoseconds = *e + (h + 1) / 2;
    correlation.nativeContinuityUncertaintyNanoseconds = *e;
    correlation.baseContinuityUncertaintyNanoseconds = *e;
    return correlation;
}

// Compares how far both clocks have moved since the anchor; sleep shows as continuous time running
// ahead. From an anchor of host 100 ms and continuous 500 ms, a sample at 160 and 560 matches,
// while 160 and 860 is 300 ms apart. A sample before the anchor on either clock also gives false,
// which keeps the subtractions from wrapping. A tolerance too large to represent counts as a
// match.
bool BrowserAudioClockCorrelation::hasSameSleepEpoch(const BrowserAudioNativeClockSample& x) const {
    if (!nativeContinuousTimeNanoseconds || x.hostTimeNanoseconds < nativeTimeNanoseconds ||
        x.continuousTimeNanoseconds < *nativeContinuousTimeNanoseconds) {
        return false;
    }
    const uint64_t hostAdvance = x.hostTimeNanoseconds - nativeTimeNanoseconds;
    const uint64_t continuousAdvance = x.continuousTimeNanoseconds - *nativeContinuousTimeNanoseconds;
    const auto tolerance = checkedAdd(x.uncertaintyNanoseconds, nativeContinuityUncertaintyNanoseconds);
    return !tolerance || absoluteDifference(hostAdvance, continuousAdvance) <= *tolerance;
}

std::optional<uint64_t> BrowserAudioClockCorrelation::nativeTime(uint64_t b) const {
    const uint64_t microseconds = absoluteDifference(b, browserTimeMicroseconds);
    // Checked before the multiplication, which could wrap for a far-off browser time.
    if (microseconds > UINT64_MAX / 1000) return std::nullopt;
    const uint64_t d = microseconds * 1000;
    // The distance is unsigned, so the direction is chosen here. With the anchor at 5000 us and
    // 9,000,000 ns, an input of 4000 us gives 8,000,000 ns.
    if (b >= browserTimeMicroseconds) return checkedAdd(nativeTimeNanoseconds, d);
    if (d > nativeTimeNanoseconds) return std::nullopt;
    return nativeTimeNanoseconds - d;
}

std::string_view toString(BrowserAudioFrameRejection rejection) {
    switch (rejection) {
        case BrowserAudioFrameRejection::revoked: return "revoked";
        case BrowserAudioFrameRejection::wrongBinding: return "wrongBinding";
        case BrowserAudioFrameRejection::invalidFrame: return "invalidFrame";
        case BrowserAudioFrameRejection::outOfOrder: return "outOfOrder";
        case BrowserAudioFrameRejection::invalidTimestamp: return "invalidTimestamp";
        case BrowserAudioFrameRejection::overlappingTimestamp: return "overlappingTimestamp";
        case BrowserAudioFrameRejection::future: return "future";
        case BrowserAudioFrameRejection::stale: return "stale";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "invalidFrame";
}

std::optional<BrowserAudioFrameAdmission> BrowserAudioFrameAdmission::make(CaptureFoundation::Uuid bindingId,
                                                                           uint64_t browserStreamStartMicroseconds,
                                                                           BrowserAudioClockCorrelation clock) {
    const auto start = clock.nativeTime(browserStreamStartMicroseconds);
    // The slack is folded in once here, so admit() subtracts a single figure that covers both
    // clock error and slack.
    const auto uncertainty = checkedAdd(clock.uncertaintyNanoseconds, futureSlackNanoseconds);
    if (!start || !uncertainty) {
        return std::nullopt;
    }
    BrowserAudioFrameAdmission admission;
    admission.bindingId = bindingId;
    admission.clock = clock;
    admission.streamStartHostTimeNanoseconds = *start;
    admission.clockUncertaintyNanoseconds = *uncertainty;
    return admission;
}

// The tests run from identity to shape, order and time, and the first failure is returned. A
// rejected frame leaves the state as it was, so the same index can still be accepted later.
BrowserAudioAdmissionResult BrowserAudioFrameAdmission::admit(const CaptureFoundation::Uuid& frameBindingId, uint64_t firstSampleIndex,
                                                              uint64_t capturedAtMicroseconds, std::span<const uint8_t> pcm16,
                                                              uint64_t receivedAtNanoseconds) {
    using R = BrowserAudioFrameRejection;
    if (revoked) return R::revoked;
    if (frameBindingId != bindingId) return R::wrongBinding;
    // Only whole frames on the 1600-sample grid pass, which makes the division below exact: sample
    // 4800 is frame 3.
    if (pcm16.size() != static_cast<size_t>(bytesPerFrame) || firstSampleIndex % samplesPerFrame != 0) return R::invalidFrame;
    const uint64_t index = firstSampleIndex / samplesPerFrame;
    if (lastAdmittedFrameIndex && index <= *lastAdmittedFrameIndex) return R::outOfOrder;
    const auto t = clock.nativeTime(capturedAtMicroseconds);
    if (!t || *t < streamStartHostTimeNanoseconds) return R::invalidTimestamp;
    // Before the first accepted frame, the start of the stream stands in for the expected end of a
    // previous one.
    const uint64_t base = lastAdmittedExpectedEndNanoseconds ? *lastAdmittedExpectedEndNanoseconds : streamStartHostTimeNanoseconds;
    if (base > *t && base - *t > contiguityToleranceNanoseconds) return R::overlappingTimestamp;
    const bool opensGap = *t > base && *t - base > contiguityToleranceNanoseconds;
    // Jitter within 100 us keeps the nominal schedule: a frame 60 us late still leaves the next
    // one expected 100 ms after base. A frame 150 us late opens a gap and restarts the schedule
    // from its own time. Drift therefore adds up against the schedule until it passes the
    // tolerance.
    const uint64_t chainBase = opensGap ? *t : base;
    const auto frameEnd = checkedAdd(*t, frameDurationNanoseconds);
    const auto chainEnd = checkedAdd(chainBase, frameDurationNanoseconds);
    if (!frameEnd || !chainEnd) return R::invalidTimestamp;
    // The earliest moment the frame could have ended, held at 0 instead of wrapping. For a frame
    // end of 1,000,000,000 and an uncertainty of 5,200,000 it is 994,800,000, so receipt at
    // 1,010,000,000 gives an age of 15,200,000.
    const uint64_t earliest = clockUncertaintyNanoseconds >= *frameEnd ? 0 : *frameEnd - clockUncertaintyNanoseconds;
    if (receivedAtNanoseconds < earliest) return R::future;
    const uint64_t age = receivedAtNanoseconds - earliest;
    if (age > maximumCompletedFrameAgeNanoseconds) return R::stale;

    BrowserAudioAcceptedFrame frame;
    // Going from index 3 to 5 skips 1 frame. A first accepted frame with index 2 reports 2
    // skipped, counted from the start of the stream.
    frame.skippedFrameCount = lastAdmittedFrameIndex ? index - *lastAdmittedFrameIndex - 1 : index;
    lastAdmittedFrameIndex = index;
    lastAdmittedExpectedEndNanoseconds = *chainEnd;
    frame.pcm16.assign(pcm16.begin(), pcm16.end());
    frame.sourceHostTimeNanoseconds = *t;
    frame.gapDurationNanoseconds = opensGap ? *t - base : 0;
    frame.completedFrameAgeNanoseconds = age;
    return frame;
}

}  // namespace CaptureClientCore
