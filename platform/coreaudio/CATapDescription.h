#pragma once

// What a process tap captures: a stereo (or mono) mixdown of some
// processes, or of everything the machine plays except some processes;
// its UUID (which the tap's aggregate device names it by), mute behaviour,
// name and privacy.

#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioTypes.h"

namespace CapturePlatform {

enum class CATapMuteBehavior : int64_t {
    unmuted = 0,          // the tapped processes keep playing to their output
    muted = 1,            // they are silenced while tapped
    mutedWhenTapped = 2,  // silenced only while the tap is read
};

class CATapDescription {
public:
    // A stereo mixdown of exactly these process objects.
    static CATapDescription stereoMixdownOfProcesses(std::vector<AudioObjectID> processes);
    // A mono mixdown of exactly these process objects.
    static CATapDescription monoMixdownOfProcesses(std::vector<AudioObjectID> processes);
    // Everything the machine plays, as stereo, except these process objects.
    static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded);

    const std::vector<AudioObjectID>& processes() const { return processes_; }
    // True: `processes` are left out of a tap of everything.
    bool isExclusive() const { return isExclusive_; }
    bool isMono() const { return isMono_; }
    bool isMixdown() const { return true; }

    // The UUID in its text form; a new description has a fresh random one.
    const std::string& uuidString() const { return uuid_; }
    void setUUIDString(std::string uuid) { uuid_ = std::move(uuid); }

    CATapMuteBehavior muteBehavior() const { return muteBehavior_; }
    void setMuteBehavior(CATapMuteBehavior behavior) { muteBehavior_ = behavior; }

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    bool isPrivate() const { return isPrivate_; }
    void setPrivate(bool isPrivate) { isPrivate_ = isPrivate; }

    bool operator==(const CATapDescription&) const = default;

private:
    CATapDescription(std::vector<AudioObjectID> processes, bool exclusive, bool mono);

    std::vector<AudioObjectID> processes_;
    bool isExclusive_ = false;
    bool isMono_ = false;
    std::string uuid_;
    CATapMuteBehavior muteBehavior_ = CATapMuteBehavior::unmuted;
    std::string name_;
    bool isPrivate_ = false;
};

// A random (version 4) UUID in the platform's text form: upper-case hex,
// hyphens after 8, 12, 16 and 20 digits.
std::string makeRandomUUIDString();

}  // namespace CapturePlatform
