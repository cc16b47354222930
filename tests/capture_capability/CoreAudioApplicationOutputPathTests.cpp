/*
 * Checks how the output devices of an application are collected and how the delay of an audio
 * route is estimated. A test sets up processes and devices on a simulated HAL and, for the
 * provider, a catalog that answers with fixed groups. The provider asks for the selected
 * application, gets its process group from the catalog, reads the devices of those processes from
 * the HAL and returns both lists as one snapshot. The estimator skips the catalog and reads
 * latency properties straight from the HAL. Errors are compared whole, message text included, so
 * rewording a message in the code under test breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CatalogTestSupport.h"
#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

using namespace CaptureCapability;
using namespace CapturePlatform;
using namespace CaptureCapabilityTestSupport;

namespace {

// Holds the catalog by shared pointer, so a test can swap or remove a group after the provider has
// been built and see the next call react.
struct Machine : ManualHALMachine {
    std::shared_ptr<FixedApplicationCatalog> catalog = std::make_shared<FixedApplicationCatalog>();
};

}  // namespace

// Both sides of the first check pass through the same constructor, so it shows only that order and
// repeats don't matter to equality. The second check reads the stored list and pins the ascending
// order itself.
TEST(CoreAudioOutputPathSnapshotTest, NormalizesBothLists) {
    EXPECT_EQ(CoreAudioOutputPathSnapshot({9, 3, 9}, {40, 20, 40}), CoreAudioOutputPathSnapshot({3, 9}, {20, 40}));
    EXPECT_EQ(CoreAudioOutputPathSnapshot({9, 3}, {}).processObjectIDs(), (std::vector<uint32_t>{3, 9}));
}

TEST(CoreAudioApplicationOutputPathProviderTest, CollectsTheDevicesOfTheGroupsProcesses) {
    Machine m;
    const auto speakers = m.hal->addDevice({.uid = "spk", .name = "Speakers"});
    const auto headset = m.hal->addDevice({.uid = "hs", .name = "Headset"});
    const auto main = m.hal->addProcess({.pid = 300, .bundleIdentifier = "us.zoom.xos"});
    const auto helper = m.hal->addProcess({.pid = 301, .bundleIdentifier = "us.zoom.xos.helper"});
    const auto silent = m.hal->addProcess({.pid = 302, .bundleIdentifier = "us.zoom.xos.other"});
    m.hal->setProcessOutputDevices(main, {headset, speakers});
    // The 0 is Core Audio's unknown object and must not reach the snapshot. The speakers are now
    // named by two processes and must still appear once.
    m.hal->setProcessOutputDevices(helper, {speakers, 0});
    // The silent process has no devices set, yet it stays in the expected process list: three
    // processes, two devices.
    m.catalog->set("us.zoom.xos", {silent, helper, main});
    auto provider = CoreAudioApplicationOutputPathProvider::forBundleIdentifier("us.zoom.xos", m.catalog, m.hal);
    const auto path = provider->currentOutputPath();
    EXPECT_EQ(path, CoreAudioOutputPathSnapshot({main, helper, silent}, {speakers, headset}));

    // Nothing played: an empty device list, not a failure.
    m.catalog->set("us.zoom.xos", {silent});
    EXPECT_TRUE(provider->currentOutputPath().outputDeviceIDs().empty());

    // An application that is not running: the catalog's refusal passes through.
    m.catalog->remove("us.zoom.xos");
    EXPECT_EQ(capabilityError([&] { provider->currentOutputPath(); }),
              CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos"));
}

TEST(CoreAudioApplicationOutputPathProviderTest, FollowsTheApplicationSelectedNowAndFailsWhole) {
    Machine m;
    const auto a = m.hal->addProcess({.pid = 1, .bundleIdentifier = "us.zoom.xos"});
    const auto b = m.hal->addProcess({.pid = 2, .bundleIdentifier = "com.microsoft.teams2"});
    m.catalog->set("us.zoom.xos", {a});
    m.catalog->set("com.microsoft.teams2", {b});
    std::string selected = "us.zoom.xos";
    // The callback captures the selection by reference and runs again on later calls, so changing
    // the string redirects this same provider without rebuilding it.
    CoreAudioApplicationOutputPathProvider provider(
        [&] { return AudioApplicationIdentity(selected, selected, AudioApplicationScope::browserProcessGroup); }, m.catalog,
        m.hal);
    EXPECT_EQ(provider.currentOutputPath().processObjectIDs(), std::vector<uint32_t>{a});
    selected = "com.microsoft.teams2";
    EXPECT_EQ(provider.currentOutputPath().processObjectIDs(), std::vector<uint32_t>{b});

    // The fault hits one size read and is then used up, so the data read below can be tested from
    // a working state.
    m.hal->injectStatus(CoreAudioCall::getPropertyDataSize, -10, 1, kAudioProcessPropertyDevices);
    EXPECT_EQ(capabilityError([&] { provider.currentOutputPath(); }),
              CaptureCapabilityError::audioDeviceUnavailable("meeting output route size lookup failed (OSStatus -10)"));
    // Gives the process a non-empty list, so there is data to read once the size lookup succeeds.
    // The failure must then surface as an error, not as a snapshot that has processes but lacks
    // their devices.
    m.hal->setProcessOutputDevices(b, {5});
    m.hal->injectStatus(CoreAudioCall::getPropertyData, -11, 1, kAudioProcessPropertyDevices);
    EXPECT_EQ(capabilityError([&] { provider.currentOutputPath(); }),
              CaptureCapabilityError::audioDeviceUnavailable("meeting output route lookup failed (OSStatus -11)"));
}

TEST(CoreAudioRouteLatencyEstimateTest, TotalRoundsAndClamps) {
    // Each row is input, output and acoustic allowance in milliseconds. A half rounds up: 2.5
    // gives 3, which rules out rounding to even. The parts are summed before rounding: 1.25 + 1.25
    // gives 3, while rounding each first would give 2. The cap is 500, so 605 is cut, and so is
    // 1e308 + 1e308, which overflows to infinity and must be caught before the conversion to an
    // integer.
    const std::pair<CoreAudioRouteLatencyEstimate, int64_t> table[] = {
        {{0, 0, 2.5}, 3},  {{0, 0, 2.4}, 2},  {{1.25, 1.25, 0}, 3}, {{300, 300, 5}, 500},
        {{1e308, 1e308, 5}, 500}, {{0, 0, 0}, 0}, {{10, 11.5, 5}, 27},
    };
    for (const auto& [estimate, total] : table) {
        EXPECT_EQ(estimate.totalMilliseconds(), total) << estimate.inputMilliseconds << "+" << estimate.outputMilliseconds;
    }
}

TEST(CoreAudioRouteLatencyEstimatorTest, Examples) {
    Machine m;
    const auto mic = m.hal->addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1, .outputChannels = 0,
                                       .nominalSampleRate = 48000, .bufferFrameSize = 480});
    const auto plain = m.hal->addDevice({.uid = "o1", .name = "Out", .nominalSampleRate = 48000, .bufferFrameSize = 480});
    // Buffer, latency and safety offset add up: (512 + 24 + 16) frames at 48 frames per
    // millisecond make 11.5 ms.
    const auto slow = m.hal->addDevice({.uid = "o2", .name = "Slow", .nominalSampleRate = 48000, .bufferFrameSize = 512,
                                        .outputLatencyFrames = 24, .outputSafetyOffsetFrames = 16});
    // 480 frames at 48000 Hz are 10 ms on each side. The 5 ms allowance does not come from any
    // value set on the devices here.
    auto estimate = CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {plain});
    EXPECT_DOUBLE_EQ(estimate.inputMilliseconds, 10);
    EXPECT_DOUBLE_EQ(estimate.outputMilliseconds, 10);
    EXPECT_DOUBLE_EQ(estimate.acousticAllowanceMilliseconds, 5);
    // Several outputs: the largest counts, not the sum.
    estimate = CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {slow, plain, slow});
    EXPECT_DOUBLE_EQ(estimate.outputMilliseconds, 11.5);
    SystemAudioRouteLatencyEstimator system(m.hal);
    EXPECT_EQ(system.estimateDelayMilliseconds(mic, {slow, plain}), 27);  // 10 + 11.5 + 5 = 26.5

    // No outputs given and no default output: input + 0 + 5.
    estimate = CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {});
    EXPECT_DOUBLE_EQ(estimate.outputMilliseconds, 0);
    EXPECT_EQ(estimate.totalMilliseconds(), 15);
    // The default output when none are given.
    m.hal->setDefaultOutputDevice(slow);
    // An empty output list makes the estimator look up the default output, so the 11.5 ms of the
    // slow device come back without naming it.
    EXPECT_DOUBLE_EQ(CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {}).outputMilliseconds, 11.5);

    // A device without the latency property still gives an estimate.
    m.hal->removeProperty(slow, {kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0});
    // The missing latency counts as 0 frames, which leaves 512 + 16 = 528 frames, or 11 ms.
    EXPECT_NEAR(CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {slow}).outputMilliseconds, 528.0 / 48, 1e-9);
    // A rate of 0 contributes 0 ms.
    const double zero = 0;
    std::vector<uint8_t> bytes(sizeof(zero));
    std::memcpy(bytes.data(), &zero, sizeof(zero));
    // The property stays present and reads as 0, which is a different case from a removed rate:
    // dividing by it would give infinity, while a removed one fails the estimate in the next test.
    m.hal->setPropertyData(plain, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, bytes);
    EXPECT_DOUBLE_EQ(CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {plain}).outputMilliseconds, 0);
}

// Latency may be missing, but without a buffer size or a rate there is nothing to compute from, so
// the estimator throws instead of returning a number that is too small.
TEST(CoreAudioRouteLatencyEstimatorTest, MissingBufferSizeOrRateFailsTheEstimate) {
    Machine m;
    const auto mic = m.hal->addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1, .outputChannels = 0});
    const auto out = m.hal->addDevice({.uid = "o", .name = "Out"});
    m.hal->removeProperty(out, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0});
    // A removed property is reported with this status, and the message carries it as a decimal
    // number.
    const auto unknown = std::to_string(kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(capabilityError([&] { CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {out}); }),
              CaptureCapabilityError::audioDeviceUnavailable("route latency lookup failed (OSStatus " + unknown + ")"));
    // The output still lacks its buffer size, yet the microphone's missing rate is what gets
    // reported: the estimate ends at the first failure it meets.
    m.hal->removeProperty(mic, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
    EXPECT_EQ(capabilityError([&] { CoreAudioRouteLatencyEstimator::estimate(*m.hal, mic, {out}); }),
              CaptureCapabilityError::audioDeviceUnavailable("route sample-rate lookup failed (OSStatus " + unknown + ")"));
    Machine n;
    const auto mic2 = n.hal->addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1, .outputChannels = 0});
    // A failed lookup of the default output must not pass for having no default output, which the
    // test above expects to count as 0 ms.
    n.hal->injectStatus(CoreAudioCall::getPropertyData, -3, 1, kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(capabilityError([&] { CoreAudioRouteLatencyEstimator::estimate(*n.hal, mic2, {}); }),
              CaptureCapabilityError::audioDeviceUnavailable("default output latency lookup failed (OSStatus -3)"));
}
