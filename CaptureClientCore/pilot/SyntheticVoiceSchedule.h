#pragma once

// The synthetic voice player's schedule file, the prepared clip that
// passes between the player and its output, the output interface, and the
// bundle switches of the player and of the two-lane mode.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/CaptureError.h"
#include "platform/bundle/PropertyList.h"

namespace CaptureClientCore {

// {"utterances":[{"id":..,"wav":..,"startWallMs":..}, ...]}; other keys ignored.
struct SyntheticVoiceSchedule {
    struct Utterance {
        std::string id;
        std::string wav;
        int64_t startWallMs = 0;
        bool operator==(const Utterance&) const = default;
    };
    std::vector<Utterance> utterances;

    bool operator==(const SyntheticVoiceSchedule&) const = default;
    // None for anything that does not decode.
    static std::optional<SyntheticVoiceSchedule> parse(std::span<const uint8_t> bytes);
};

// One prepared clip; its payload belongs to the output that made it.
class SyntheticVoiceClip {
public:
    explicit SyntheticVoiceClip(std::any payload) : payload_(std::move(payload)) {}
    const std::any& payload() const { return payload_; }

private:
    const std::any payload_;
};

class SyntheticVoiceOutputError final : public CaptureFoundation::CaptureError {
public:
    enum class Case { device, format, notRendering };
    explicit SyntheticVoiceOutputError(Case c);
    Case failureCase() const { return case_; }
    std::string qualifiedTypeName() const override { return "CaptureClientCore.SyntheticVoiceOutputError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }
    bool operator==(const SyntheticVoiceOutputError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Where the player prepares and plays clips. Callable from any thread.
class SyntheticVoiceAudioOutput {
public:
    using Completion = std::function<void()>;
    virtual ~SyntheticVoiceAudioOutput() = default;

    // Starts rendering (silence until something is scheduled).
    virtual void startSilence() = 0;
    virtual std::shared_ptr<const SyntheticVoiceClip> prepare(const std::filesystem::path& wavURL) = 0;
    // Schedules the clip at a wall-clock time; returns when it will start.
    virtual int64_t play(const std::shared_ptr<const SyntheticVoiceClip>& clip, int64_t atWallMs,
                         Completion completion) = 0;
    virtual bool isRendering() const = 0;
    // Called when rendering stops by itself; none removes it.
    virtual void setStoppedHandler(std::function<void()> handler) = 0;
    virtual void stop() = 0;
};

struct SyntheticVoicePlayerConfiguration {
    static constexpr const char* enabledKey = "KelbrinSyntheticVoicePlayerEnabled";
    static constexpr const char* outputDeviceUIDKey = "KelbrinSyntheticVoiceOutputDeviceUID";

    SyntheticVoicePlayerConfiguration() = delete;
    static bool isEnabled(const CapturePlatform::PropertyListValue& bundleValues);
    static std::optional<std::string> outputDeviceUID(const CapturePlatform::PropertyListValue& bundleValues);
};

// The two-lane mode is always off; its key is not read.
struct TwoLaneConfiguration {
    static constexpr const char* enabledKey = "KelbrinTwoLaneEnabled";
    TwoLaneConfiguration() = delete;
    static bool isEnabled(const CapturePlatform::PropertyListValue&) { return false; }
};

}  // namespace CaptureClientCore
