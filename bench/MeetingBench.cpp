// The capture pipeline against the bare canceller.
//
// BM_CapturePipelineAgainstBareAEC3: the pipeline from the HAL stand-in's
// IO callbacks to encoded frames handed to the transport, on the stand-in
// HAL's real-time clock (a thread per running device, paced at 48 kHz):
// the microphone source (the HAL output unit, its whole-system output
// reference tap, the echo canceller, the 100 ms chunks), the meeting
// application's process tap source, the session controller's ingest on its
// own runtime thread, the encrypted file spool and the gateway frames,
// encoded to their wire text by a recording stand-in of the transport that
// answers every batch accepted and durable. The meeting's audio
// (MeetingSound) plays on the stand-in: the microphone hears the user and
// the echo, the meeting application plays the far end.
//
// What is counted, over a window of `range(0)` seconds once frames flow:
// the process's CPU time (every thread: the stand-in's IO threads, the
// hand-off workers, both runtimes' threads, the sources' queue threads;
// the recording transport's encoding on the controller's thread),
// less the benchmark's own thread (which only sleeps through the window)
// and less the stand-in's signal generation (the time inside the
// scene's signal callbacks on the IO threads, measured on their thread
// clocks). Left in: the stand-in HAL's own cycle around the callbacks (its
// pacing wake-ups, mixing, writing the stream format), as a real device's
// IO thread has its own; BM_RealTimeHALStandInWithIdleConsumers shows it.
// The bare canceller runs on this thread over the same stretch of the same
// audio at the pipeline's rate and channel counts (48 kHz, the output
// reference's channel count, mono capture), its 16-bit conversion
// included, twice: in a tight loop, and paced by a 10 ms clock as a device
// paces it (an absolute sleep before each block: the wake-ups and the cold
// caches after them count). ratio = tight-loop CPU per audio second /
// pipeline CPU per audio second, paced_ratio the same with the paced
// canceller (1 = as cheap as the bare canceller alone). The *_without_io
// figures leave out the stand-in's IO threads ("coreaudio-io", less the
// signal generation on them): a real device's IO thread belongs to the
// system, and only the hand-off's offer inside it is the pipeline's, so
// these are nearer what a Mac would see. controller_wakeups_per_cycle: the
// handlers the controller's runtime (one thread, the controller's strand
// and its timers) ran per 10 ms of audio, each strand turn once. The
// per-thread figures (<thread name>_us_per_cycle) are CPU microseconds per
// 10 ms of audio, by thread name, of threads alive at the window's end.
//
// BM_RealTimeHALStandInWithIdleConsumers: the stand-in HAL's own share of
// that figure (its pacing wake-ups and cycles for the same three devices,
// with IO procedures that do nothing), counted the same way.
//
// BM_WholeMeetingProgramAgainstBareAEC3: the whole meeting program
// (tools/meeting_sim) against the bare canceller, dividing by the
// PROCESS's CPU time while the meeting's cycles ran: the in-process
// loopback gateway peer (its JSON, its recording, its WAV files), the
// stand-in's synthesis, the program's 10 ms lock-step hand-offs and the
// sockets included. An upper bound of the pipeline's share, kept to follow
// the program's own cost.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchBareAEC3.h"
#include "tests/support/session/CaptureSessionPipelineSetup.h"
#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SelectedProcessTapController.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureRuntimeHandlerRuns.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "platform/processinfo/ProcessInformation.h"
#include "platform/workspace/InProcessWorkspace.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tools/meeting_sim/MeetingRun.h"
#include "tools/meeting_sim/MeetingSound.h"

namespace {

using namespace CaptureClientCore;
using namespace CapturePlatform;
using CaptureBench::bareAEC3Seconds;
using CaptureBench::threadCpuSeconds;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ---- CPU per thread --------------------------------------------------------------------

struct ThreadTime {
    std::string name;
    int64_t nanoseconds = 0;
};

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Every live thread of the process: its name and CPU time on the
// scheduler's clock (schedstat), by thread id.
std::map<int64_t, ThreadTime> threadTimes() {
    std::map<int64_t, ThreadTime> times;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return times;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        ThreadTime time;
        time.name = firstLine(folder + "/comm");
        const std::string schedstat = firstLine(folder + "/schedstat");
        if (schedstat.empty()) continue;
        time.nanoseconds = std::stoll(schedstat.substr(0, schedstat.find(' ')));
        times[std::stoll(entry->d_name)] = time;
    }
    closedir(tasks);
    return times;
}

// CPU nanoseconds by thread name between two readings (threads born in
// between count from zero; threads that ended are not in the later one).
std::map<std::string, int64_t> threadTimesBetween(const std::map<int64_t, ThreadTime>& before,
                                                  const std::map<int64_t, ThreadTime>& after) {
    std::map<std::string, int64_t> byName;
    for (const auto& [id, time] : after) {
        const auto earlier = before.find(id);
        const int64_t from = earlier != before.end() ? earlier->second.nanoseconds : 0;
        byName[time.name] += time.nanoseconds - from;
    }
    return byName;
}

// ---- the meeting on the real-time HAL stand-in ---------------------------------------

constexpr const char* kMeetingBundle = "us.zoom.xos";
constexpr int32_t kMeetingProcessID = 4242;
constexpr int32_t kOwnProcessID = 1000;

// Plays `samples` from a device's first frame on, looping, and adds the
// time spent on its IO thread's clock to `spent`.
CoreAudioSignal timedPlayer(std::shared_ptr<const std::vector<float>> samples,
                            std::shared_ptr<std::atomic<int64_t>> spent) {
    return [samples, spent](int64_t firstFrame, UInt32 frameCount, UInt32 channelCount, Float64, float* interleaved) {
        const int64_t start = threadCpuNanoseconds();
        const auto size = static_cast<int64_t>(samples->size());
        for (UInt32 f = 0; f < frameCount; ++f) {
            const float value = (*samples)[static_cast<size_t>((std::max<int64_t>(firstFrame, 0) + f) % size)];
            for (UInt32 c = 0; c < channelCount; ++c) interleaved[static_cast<size_t>(f) * channelCount + c] = value;
        }
        spent->fetch_add(threadCpuNanoseconds() - start, std::memory_order_relaxed);
    };
}

// The gateway's side of the transport: every frame and batch the
// controller hands over encoded to the wire text the real transport would
// write, its bytes counted, and answered accepted and durable.
struct EncodedFrames {
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> bytes{0};
};

void recordEncodedFrames(CaptureTestSupport::FakeCaptureGatewayTransport& transport,
                         std::shared_ptr<EncodedFrames> encoded) {
    transport.batches.setDefault([encoded](const CaptureIngestFrameBatch& batch, const std::string&) {
        const std::string text = CaptureGatewayWireCodec::encodeFrameBatch(batch);
        encoded->frames.fetch_add(static_cast<int64_t>(batch.frames.size()));
        encoded->bytes.fetch_add(static_cast<int64_t>(text.size()));
        const CaptureIngestFrame& last = batch.frames.back();
        return CaptureGatewayMessage::acknowledgement(
            CaptureIngestAck("ack", 1, last.sessionId, last.sourceId, last.sequence, last.sequence, last.eventId,
                             CaptureIngestAcknowledgementPhase::durable, last.sequence, last.sequence));
    });
    transport.sends.setDefault([encoded](const CaptureIngestFrame& frame, const std::string&) {
        const std::string text = CaptureGatewayWireCodec::encodeFrame(frame);
        encoded->frames.fetch_add(1);
        encoded->bytes.fetch_add(static_cast<int64_t>(text.size()));
        return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                                CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence);
    });
}

// The machine (loudspeakers, microphone, the meeting application playing
// the far end), the two sources over it and a running session on a
// controller of its own runtime, spooling to the real encrypted file spool.
class CapturePipelineRig {
public:
    CapturePipelineRig(const CaptureTools::MeetingSound& sound, const std::filesystem::path& directory)
        : hal_(std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::realTime)),
          signalNanoseconds_(std::make_shared<std::atomic<int64_t>>(0)),
          encoded_(std::make_shared<EncodedFrames>()) {
        auto farEnd = std::make_shared<const std::vector<float>>(sound.farEnd);
        auto heard = std::make_shared<const std::vector<float>>(sound.microphone);
        CoreAudioDeviceConfiguration speakers;
        speakers.uid = "bench-speakers";
        speakers.name = "Built-in Output";
        speakers.outputChannels = 2;
        speakers.bufferFrameSize = 480;
        const AudioObjectID loudspeakers = hal_->addDevice(speakers);
        hal_->setDefaultOutputDevice(loudspeakers);
        hal_->setDefaultSystemOutputDevice(loudspeakers);
        CoreAudioDeviceConfiguration microphone;
        microphone.uid = "bench-microphone";
        microphone.name = "Built-in Microphone";
        microphone.inputChannels = 1;
        microphone.outputChannels = 0;
        microphone.bufferFrameSize = 480;  // 10 ms at 48 kHz
        microphone.inputSignal = timedPlayer(heard, signalNanoseconds_);
        hal_->setDefaultInputDevice(hal_->addDevice(microphone));
        CoreAudioProcessConfiguration meeting;
        meeting.pid = kMeetingProcessID;
        meeting.bundleIdentifier = kMeetingBundle;
        meeting.isRunningOutput = true;
        meeting.outputSignal = timedPlayer(farEnd, signalNanoseconds_);
        hal_->setProcessOutputDevices(hal_->addProcess(meeting), {loudspeakers});
        hal_->setAggregateBufferFrameSize(480);

        auto workspace = std::make_shared<InProcessWorkspace>();
        workspace->launch(RunningApplication{kMeetingProcessID, std::string(kMeetingBundle), std::string("zoom.us")});
        workspace->launch(RunningApplication{kOwnProcessID, std::string("com.kelbrin.capture.dev"), std::string("Capture")});
        auto processes = std::make_shared<InMemoryProcessInformation>(kOwnProcessID);
        processes->setProcess(kMeetingProcessID, 1);
        processes->setProcess(kOwnProcessID, 1);
        auto processCatalog = std::make_shared<CaptureCapability::CoreAudioProcessCatalog>(
            CaptureCapability::CoreAudioProcessEnvironment{hal_, workspace, processes,
                                                           std::make_shared<InProcessCodeSigning>(), {}});
        const CaptureCapability::AudioApplicationIdentity meetingApplication(
            kMeetingBundle, "zoom.us", CaptureCapability::AudioApplicationScope::meetingApplicationProcessGroup);
        auto deviceCatalog = std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(hal_);
        auto hal = hal_;
        auto newTap = [hal](CaptureCapability::CoreAudioProcessTapBackend::Scope scope) {
            return std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
                std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(), scope, hal);
        };
        auto toolbox = std::make_shared<InProcessAudioToolbox>(hal_);
        sleeper_ = std::make_shared<TaskCaptureRetrySleeper>(runtime_);

        MicrophoneAudioSource::Environment environment;
        environment.sourceId = "mic-1";
        environment.catalog = deviceCatalog;
        environment.backend = std::make_shared<MacOSMicrophoneCaptureBackend>(
            MacOSMicrophoneCaptureBackend::Environment{toolbox, deviceCatalog, nullptr, nullptr});
        environment.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
        environment.recoverySleeper = sleeper_;
        environment.capturesOutputReference = true;
        reference_ = newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
        environment.referenceBackend = reference_;
        environment.processCatalog = processCatalog;
        environment.outputPathProvider =
            std::make_shared<CaptureCapability::CoreAudioApplicationOutputPathProvider>(meetingApplication, processCatalog, hal_);
        environment.routeLatencyEstimator = std::make_shared<CaptureCapability::SystemAudioRouteLatencyEstimator>(hal_);
        auto microphoneSource = MicrophoneAudioSource::create(runtime_, std::move(environment));

        SelectedApplicationAudioSource::Dependencies dependencies;
        dependencies.runtime = &runtime_;
        dependencies.processCatalog = processCatalog;
        dependencies.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
        dependencies.recoverySleeper = sleeper_;
        auto meetingSource = SelectedApplicationAudioSource::createRestoring(
            "meeting-1", meetingApplication,
            std::make_shared<CaptureCapability::SelectedProcessTapController>(
                newTap(CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses)),
            dependencies);
        sources_ = {microphoneSource, meetingSource};

        transport_ = std::make_shared<CaptureTestSupport::FakeCaptureGatewayTransport>();
        CaptureTestSupport::scriptGateway(*transport_, 1, true);
        recordEncodedFrames(*transport_, encoded_);
        auto configuration = CaptureTestSupport::systemClockConfiguration(
            sources_, transport_, CaptureTestSupport::fileSpool(directory), sleeper_,
            std::make_shared<CaptureTestSupport::ScriptedSessionPersistence>());
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        configuration.enabledClientCapabilities = enabled;
        controller_ = CaptureSessionController::create(runtime_, controllerRuntime_, configuration);
    }

    CapturePipelineRig(const CapturePipelineRig&) = delete;
    CapturePipelineRig& operator=(const CapturePipelineRig&) = delete;

    ~CapturePipelineRig() {
        runtime_.blockOn([this]() -> boost::asio::awaitable<void> {
            co_await controller_->shutdown();
            for (const auto& source : sources_) co_await source->stop();
        });
        controller_.reset();
        sources_.clear();
    }

    void start() {
        runtime_.blockOn([this]() -> boost::asio::awaitable<void> {
            co_await controller_->start(CaptureTestSupport::CaptureSessionTestBundle::handoff(),
                                        CaptureSessionRestorePolicy::crashRecovery);
        });
    }

    // Waits (in real time) until `frames` frames have been encoded; false
    // when they do not come within `limit`.
    bool waitForFrames(int64_t frames, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (encoded_->frames.load() < frames) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    int64_t signalNanoseconds() const { return signalNanoseconds_->load(); }
    uint64_t controllerHandlerRuns() const { return CaptureFoundation::handlerRunCount(controllerRuntime_); }
    const EncodedFrames& encoded() const { return *encoded_; }
    int64_t referenceChannels() const {
        const auto format = reference_->captureFormat();
        return format ? format->channels : 2;
    }

private:
    std::shared_ptr<InProcessCoreAudioHAL> hal_;
    std::shared_ptr<std::atomic<int64_t>> signalNanoseconds_;
    std::shared_ptr<EncodedFrames> encoded_;
    CaptureFoundation::CaptureRuntime runtime_{2};
    CaptureFoundation::CaptureRuntime controllerRuntime_{1};
    std::shared_ptr<TaskCaptureRetrySleeper> sleeper_;
    std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> reference_;
    std::vector<std::shared_ptr<CaptureAudioSource>> sources_;
    std::shared_ptr<CaptureTestSupport::FakeCaptureGatewayTransport> transport_;
    std::shared_ptr<CaptureSessionController> controller_;
};

void BM_CapturePipelineAgainstBareAEC3(benchmark::State& state) {
    const double windowSeconds = static_cast<double>(state.range(0));
    constexpr double kWarmUpSeconds = 2;
    CaptureTools::MeetingSoundConfiguration soundConfiguration;
    soundConfiguration.seconds = std::ceil(kWarmUpSeconds + windowSeconds + 2);
    const auto sound = CaptureTools::MeetingSound::make(soundConfiguration);
    double pipelineCpu = 0, ioCpu = 0, bareCpu = 0, pacedCpu = 0, audioSeconds = 0, bareAudioSeconds = 0, frames = 0,
           bytes = 0, controllerRuns = 0;
    int64_t referenceChannels = 2;
    std::map<std::string, int64_t> byThread;
    int64_t failedRuns = 0;
    for (auto _ : state) {
        const auto directory = CaptureTestSupport::freshDirectory("capture-pipeline-bench-" + std::to_string(::getpid()));
        {
            CapturePipelineRig rig(sound, directory);
            rig.start();
            // Frames flow (both sources past their first 100 ms chunks), then
            // the canceller's warm-up.
            if (!rig.waitForFrames(4, std::chrono::seconds(10))) ++failedRuns;
            std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
            const auto threadsBefore = threadTimes();
            const double processBefore = processCpuSeconds();
            const double ownBefore = threadCpuSeconds();
            const int64_t signalBefore = rig.signalNanoseconds();
            const int64_t framesBefore = rig.encoded().frames.load();
            const int64_t bytesBefore = rig.encoded().bytes.load();
            const uint64_t runsBefore = rig.controllerHandlerRuns();
            const auto wallBefore = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
            const double ownCpu = threadCpuSeconds() - ownBefore;
            const double processCpu = processCpuSeconds() - processBefore;
            const double signalCpu = static_cast<double>(rig.signalNanoseconds() - signalBefore) / 1e9;
            controllerRuns += static_cast<double>(rig.controllerHandlerRuns() - runsBefore);
            for (const auto& [name, nanoseconds] : threadTimesBetween(threadsBefore, threadTimes())) {
                byThread[name] += nanoseconds;
                if (name == "coreaudio-io") ioCpu += static_cast<double>(nanoseconds) / 1e9;
            }
            ioCpu -= signalCpu;
            pipelineCpu += processCpu - ownCpu - signalCpu;
            audioSeconds += elapsed;
            frames += static_cast<double>(rig.encoded().frames.load() - framesBefore);
            bytes += static_cast<double>(rig.encoded().bytes.load() - bytesBefore);
            referenceChannels = rig.referenceChannels();
            byThread["signal generation"] -= static_cast<int64_t>(signalCpu * 1e9);
        }
        std::filesystem::remove_all(directory);

        // The same stretch of the same audio through the bare canceller,
        // paced and in a tight loop.
        const auto first = static_cast<size_t>(kWarmUpSeconds * sound.sampleRate);
        const auto count = static_cast<size_t>(windowSeconds * sound.sampleRate);
        const auto far = std::span(sound.farEnd).subspan(first, count);
        const auto heard = std::span(sound.microphone).subspan(first, count);
        pacedCpu += bareAEC3Seconds(far, heard, static_cast<int32_t>(referenceChannels),
                                    CaptureBench::BareAEC3Pacing::tenMillisecondClock);
        bareCpu += bareAEC3Seconds(far, heard, static_cast<int32_t>(referenceChannels));
        bareAudioSeconds += windowSeconds;
    }
    const double withoutIO = pipelineCpu - ioCpu;
    state.counters["pipeline_realtime_factor"] = audioSeconds / pipelineCpu;
    state.counters["bare_realtime_factor"] = bareAudioSeconds / bareCpu;
    state.counters["ratio"] = (bareCpu / bareAudioSeconds) / (pipelineCpu / audioSeconds);
    state.counters["paced_ratio"] = (pacedCpu / bareAudioSeconds) / (pipelineCpu / audioSeconds);
    state.counters["ratio_without_io"] = (bareCpu / bareAudioSeconds) / (withoutIO / audioSeconds);
    state.counters["paced_ratio_without_io"] = (pacedCpu / bareAudioSeconds) / (withoutIO / audioSeconds);
    state.counters["pipeline_us_per_cycle"] = pipelineCpu / audioSeconds * 1e4;
    state.counters["pipeline_without_io_us_per_cycle"] = withoutIO / audioSeconds * 1e4;
    state.counters["bare_us_per_cycle"] = bareCpu / bareAudioSeconds * 1e4;
    state.counters["paced_us_per_cycle"] = pacedCpu / bareAudioSeconds * 1e4;
    state.counters["controller_wakeups_per_cycle"] = controllerRuns / (audioSeconds * 100);
    state.counters["frames_per_second"] = frames / audioSeconds;  // 20: two sources, 100 ms frames
    state.counters["encoded_bytes_per_frame"] = frames > 0 ? bytes / frames : 0;
    state.counters["reference_channels"] = static_cast<double>(referenceChannels);
    state.counters["failed_runs"] = static_cast<double>(failedRuns);
    // Per 10 ms of audio, by thread name (the benchmark's own thread, which
    // sleeps, is in as the program's name; signal generation is negative).
    for (const auto& [name, nanoseconds] : byThread) {
        if (std::abs(static_cast<double>(nanoseconds)) / audioSeconds < 1e3) continue;  // under 0.01 us per cycle
        state.counters[name + "_us_per_cycle"] = static_cast<double>(nanoseconds) / 1e3 / audioSeconds / 100;
    }
}
BENCHMARK(BM_CapturePipelineAgainstBareAEC3)->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

OSStatus idleIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void*) {
    benchmark::DoNotOptimize(input);
    return noErr;
}

// The stand-in HAL's own share of the pipeline's figure: the same three
// real-time devices the pipeline runs (the microphone, mono, and two stereo
// inputs in place of the taps' aggregate devices, 480 frames at 48 kHz)
// with IO procedures that do nothing, counted the same way (the process's
// CPU less this thread's and the signal generation's) per 10 ms of audio.
void BM_RealTimeHALStandInWithIdleConsumers(benchmark::State& state) {
    const double windowSeconds = static_cast<double>(state.range(0));
    const auto samples = std::make_shared<const std::vector<float>>(48000, 0.1f);
    double cpu = 0, audioSeconds = 0;
    for (auto _ : state) {
        auto hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::realTime);
        auto spent = std::make_shared<std::atomic<int64_t>>(0);
        std::vector<std::pair<AudioObjectID, AudioDeviceIOProcID>> running;
        for (const UInt32 channels : {1u, 2u, 2u}) {
            CoreAudioDeviceConfiguration device;
            device.uid = "idle-" + std::to_string(running.size());
            device.name = device.uid;
            device.inputChannels = channels;
            device.outputChannels = 0;
            device.bufferFrameSize = 480;
            device.inputSignal = timedPlayer(samples, spent);
            const AudioObjectID id = hal->addDevice(device);
            AudioDeviceIOProcID proc = nullptr;
            hal->AudioDeviceCreateIOProcID(id, &idleIOProc, nullptr, &proc);
            hal->AudioDeviceStart(id, proc);
            running.emplace_back(id, proc);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double processBefore = processCpuSeconds();
        const double ownBefore = threadCpuSeconds();
        const int64_t signalBefore = spent->load();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
        audioSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += processCpuSeconds() - processBefore - (threadCpuSeconds() - ownBefore) -
               static_cast<double>(spent->load() - signalBefore) / 1e9;
        for (const auto& [id, proc] : running) {
            hal->AudioDeviceStop(id, proc);
            hal->AudioDeviceDestroyIOProcID(id, proc);
        }
    }
    state.counters["hal_us_per_cycle"] = cpu / audioSeconds * 1e4;
}
BENCHMARK(BM_RealTimeHALStandInWithIdleConsumers)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole meeting program (see the top of the file).
void BM_WholeMeetingProgramAgainstBareAEC3(benchmark::State& state) {
    double pipelineCpu = 0, pipelineUserCpu = 0, pipelineAudio = 0, bareCpu = 0, bareAudio = 0;
    int64_t failedRuns = 0;
    int64_t run = 0;
    for (auto _ : state) {
        const auto directory = std::filesystem::temp_directory_path() /
                               ("capture-meeting-bench-" + std::to_string(::getpid()) + "-" + std::to_string(run++));
        CaptureTools::MeetingRunOptions options;
        options.outputDirectory = directory;
        // A short meeting with both the outage and the restart: the restart
        // after the latest reconnect the outage allows, the meeting as short
        // as that scene can pass.
        options.outageStartSeconds = 6;
        options.outageSeconds = 3;
        options.restartAtSeconds = std::ceil(CaptureTools::meetingReconnectBoundSeconds(6, 9));
        options.meetingSeconds = std::ceil(CaptureTools::shortestMeetingSeconds(options));
        const CaptureTools::MeetingRunReport report = CaptureTools::runMeeting(options);
        failedRuns += report.problems.empty() ? 0 : 1;
        pipelineCpu += report.pipelineCpuSeconds;
        pipelineUserCpu += report.pipelineUserCpuSeconds;
        pipelineAudio += report.pipelineAudioSeconds;
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);

        CaptureTools::MeetingSoundConfiguration sound;
        sound.seed = options.seed;
        sound.seconds = options.meetingSeconds;
        const auto made = CaptureTools::MeetingSound::make(sound);
        bareCpu += bareAEC3Seconds(made.farEnd, made.microphone, 2);
        bareAudio += static_cast<double>(made.microphone.size()) / made.sampleRate;
    }
    state.counters["pipeline_realtime_factor"] = pipelineAudio / pipelineCpu;
    state.counters["bare_realtime_factor"] = bareAudio / bareCpu;
    state.counters["ratio"] = (bareCpu / bareAudio) / (pipelineCpu / pipelineAudio);
    // The same without the kernel's share (the wake-ups of each 10 ms cycle's
    // hand-offs, the spool's forced writes).
    state.counters["user_ratio"] = (bareCpu / bareAudio) / (pipelineUserCpu / pipelineAudio);
    state.counters["failed_runs"] = static_cast<double>(failedRuns);
}
BENCHMARK(BM_WholeMeetingProgramAgainstBareAEC3)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

