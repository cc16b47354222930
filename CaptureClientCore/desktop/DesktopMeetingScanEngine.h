/*
 * Answers one question per call: which microphone button, if any, belongs to the application's
 * meeting. The scan lists the windows, narrows them to the bound one when there is one, and walks
 * each unminimized window to collect mute, leave and lobby buttons. Only after the last walk does
 * it judge: exactly one mute button in exactly one window with a leave button becomes the control,
 * which is then read afresh for its state. Element budget, deadline and incomplete flag are shared
 * by all the walks of a call, so what one window spends is gone for the next.
 */
#pragma once

// The meeting window scan: for one application, within a budget of elements
// and time, find whether a meeting window is open, whether it holds exactly
// one microphone button of the meeting, what that button says, whether a
// pre-join screen (lobby) shows instead, which windows are minimized or
// covered by a dialog, and whether everything was seen.
//
// Each window is walked depth-first with an explicit stack (never
// recursively); children are pushed in list order and popped from the end.
// Anything unreadable on the way, and every limit reached, marks the scan
// incomplete; an incomplete scan never yields a control or a lobby.
//
// Included by DesktopMeetingAdapter.h; not used directly.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace desktop_scan_detail {

// Buttons below these roles are ignored, since lists, tables and scrolled content can hold buttons
// whose texts resemble the meeting's own. The element with the role is still examined itself; the
// rejection starts with its children and holds for the whole subtree.
inline const std::set<std::string, std::less<>>& rejectedAncestorRoles() {
    static const std::set<std::string, std::less<>> roles{"AXList", "AXOutline", "AXTable", "AXTextArea",
                                                          "AXScrollArea"};
    return roles;
}

inline const std::set<std::string, std::less<>>& modalDialogSubroles() {
    static const std::set<std::string, std::less<>> subroles{"AXApplicationDialog", "AXApplicationAlertDialog"};
    return subroles;
}

// Trims only the text that was read; the entries of the set are compared as they stand, so an
// entry with outer spaces would not match.
inline bool containsTrimmed(const DesktopMeetingControlMatching::Texts& texts, const std::string& text) {
    return texts.contains(CaptureFoundation::text::trimmed(text));
}

// Keeps references to the reader, clock and budget, which must outlive it, and no state between
// scans: counters and flags live in scan() and are passed down by reference.
template <class Element>
class DesktopMeetingScanEngine {
public:
    using Reader = AccessibilityReading<Element>;
    using Attr = AccessibilityScalarAttribute;

    DesktopMeetingScanEngine(const Reader& reader, const CaptureClock& clock, const DesktopMeetingAXBudget& budget)
        : reader_(reader), clock_(clock), budget_(budget) {}

    // What one walk found. The mute candidates have passed every check, while lobbyCandidates
    // holds unchecked buttons, gathered only when lobby markers are configured and tested after
    // all windows are walked.
    struct WindowScan {
        std::vector<Element> candidates;
        bool hasLeave = false;
        std::vector<Element> lobbyCandidates;
        bool hasModal = false;
    };

    // With a bound window only that window is walked, but the identities of all listed windows are
    // still reported. The element budget is not renewed per window: with a limit of 1000 and 700
    // elements in the first window, the second may use 300.
    DesktopMeetingInspection<Element> scan(const Element& application, const DesktopMeetingControlMatching& matcher,
                                           const std::optional<Element>& boundWindow) const {
        DesktopMeetingInspection<Element> result;
        // Saturating, so that a huge timeout becomes a deadline that never passes instead of
        // wrapping into the past.
        const int64_t deadlineMs = saturatingAdd(clock_.nowMilliseconds(), budget_.scanTimeoutMs);
        int64_t remaining = budget_.scanNodeLimit;
        bool incomplete = false;

        auto windowsRead = reader_.windows(application);
        if (windowsRead.isFailure()) {
            result.scanIncomplete = true;
            return result;
        }
        std::vector<Element> windows;
        // An absent window list is an answer, not a failure: the scan goes on with no windows and
        // can end complete, whereas the failure above ends it at once as incomplete.
        if (windowsRead.isAbsent()) {
            result.windowsAttributeAbsent = true;
        } else {
            windows = std::move(windowsRead.elements());
        }

        std::vector<uint64_t> tokens;
        tokens.reserve(windows.size());
        for (const auto& window : windows) tokens.push_back(reader_.elementToken(window));
        result.windowIdentities = tokens;

        std::vector<Element> scanList;
        // Windows are matched by token, so tokens and windows must keep the same order. With
        // tokens 4, 7, 9 and a bound token of 7, only the second window is scanned; if the bound
        // window is no longer listed, the scan list stays empty and no control can result.
        if (boundWindow) {
            const uint64_t boundToken = reader_.elementToken(*boundWindow);
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (tokens[i] == boundToken) scanList.push_back(windows[i]);
            }
        } else {
            scanList = windows;
        }

        // The meeting window by its identifier: true, false, or undetermined.
        std::optional<bool> byIdentifier;
        // One match settles the question even if other windows were unreadable. A false needs
        // every window to have answered: with two readable windows that do not match and one
        // failed read, the result stays undetermined, because the failed one may be the meeting.
        // Without configured identifiers it is undetermined too.
        if (!matcher.meetingWindowIdentifiers.empty()) {
            bool found = false;
            bool unreadable = false;
            for (const auto& window : scanList) {
                auto read = reader_.attribute(Attr::identifier, window);
                if (const std::string* text = read.string()) {
                    if (matcher.meetingWindowIdentifiers.contains(*text)) found = true;
                } else if (read.isFailure()) {
                    unreadable = true;
                }
            }
            if (found) {
                byIdentifier = true;
            } else if (!unreadable) {
                byIdentifier = false;
            }
        }

        std::vector<std::pair<Element, std::vector<Element>>> candidateWindows;
        std::vector<Element> lobbyCandidates;
        bool leaveSeen = false;
        bool minimizedMayBeMeeting = false;
        // A zero or negative limit becomes 0 here; cast directly, a negative one would turn into a
        // huge unsigned number and lift the limit.
        const std::size_t windowLimit = budget_.scanChildrenLimit > 0 ? static_cast<std::size_t>(budget_.scanChildrenLimit) : 0;

        for (std::size_t i = 0; i < scanList.size() && i < windowLimit; ++i) {
            const Element& window = scanList[i];
            if (remaining <= 0 || clock_.nowMilliseconds() > deadlineMs) {
                incomplete = true;
                break;
            }
            auto minimized = reader_.attribute(Attr::minimized, window);
            if (minimized.isFailure()) incomplete = true;
            if (minimized.isFlagTrue()) {
                result.minimizedWindowIdentities.push_back(reader_.elementToken(window));
                // A minimized window is not walked, so a lobby or a meeting inside it would go
                // unnoticed. Unless its identifier shows that it is another window, it therefore
                // blocks the lobby verdict further down. An unreadable identifier counts as a
                // possible meeting, an absent one does not; with no identifiers configured, any
                // minimized window might be it.
                if (matcher.hasLobbyMarkers()) {
                    bool mayBeMeeting = true;
                    if (!matcher.meetingWindowIdentifiers.empty()) {
                        auto identifier = reader_.attribute(Attr::identifier, window);
                        if (identifier.isFailure()) {
                            mayBeMeeting = true;
                        } else if (const std::string* text = identifier.string()) {
                            mayBeMeeting = matcher.meetingWindowIdentifiers.contains(*text);
                        } else {
                            mayBeMeeting = false;
                        }
                    }
                    if (mayBeMeeting) minimizedMayBeMeeting = true;
                }
                continue;
            }
            WindowScan windowScan = scanWindow(window, matcher, deadlineMs, remaining, incomplete);
            for (auto& candidate : windowScan.lobbyCandidates) lobbyCandidates.push_back(std::move(candidate));
            if (windowScan.hasModal) result.modalWindowIdentities.push_back(reader_.elementToken(window));
            // A mute button counts only in a window that also has a leave button, which keeps a
            // similar button elsewhere in the application from being taken for the meeting's. A
            // leave button alone still proves a meeting and rules out a lobby.
            if (!windowScan.candidates.empty() && windowScan.hasLeave) {
                candidateWindows.emplace_back(window, std::move(windowScan.candidates));
            }
            if (windowScan.hasLeave) leaveSeen = true;
        }
        // With a limit of 100 and 120 windows, the last 20 were never looked at, so the scan
        // cannot claim to have seen everything.
        if (scanList.size() > windowLimit) incomplete = true;

        // A leave button outranks the identifiers: it yields true even where they said false or
        // were undetermined.
        result.meetingWindowPresent = leaveSeen ? std::optional<bool>(true) : byIdentifier;

        // Demands a complete view, because a lobby is partly concluded from what is missing.
        // Exactly one marker must match; 0, 2 or an undetermined count leaves the lobby unset.
        if (matcher.hasLobbyMarkers() && !incomplete && !minimizedMayBeMeeting && candidateWindows.empty() &&
            !leaveSeen) {
            result.lobby = countLobbyMarkers(lobbyCandidates, matcher) == std::optional<int64_t>(1);
        }

        result.windows = static_cast<int64_t>(candidateWindows.size());
        // Ambiguity is tested before incompleteness because two candidates stay two however much
        // more is seen. A single candidate is different: the unseen part might hold a second, so
        // an incomplete scan makes it unsupported.
        if (candidateWindows.empty()) {
            result.health = DesktopMeetingHealth::unsupported;
        } else if (candidateWindows.size() >= 2 || candidateWindows.front().second.size() >= 2) {
            result.health = DesktopMeetingHealth::ambiguous;
        } else if (incomplete) {
            result.health = DesktopMeetingHealth::unsupported;
        } else {
            result.health = DesktopMeetingHealth::healthy;
            result.control = DesktopMuteControl<Element>{candidateWindows.front().second.front(),
                                                         candidateWindows.front().first};
        }

        // The state is read again rather than kept from the walk, so that it and its timestamp
        // belong together even if other windows were walked in between. If the button can no
        // longer be read, state and time stay unset while the control is still reported.
        if (result.control) {
            auto read = desktopMuteRead<Element>(result.control->element, reader_, matcher);
            if (!read.isUnreachable()) {
                result.microphoneState = *read.stateValue();
                result.microphoneStateReadAtMs = clock_.nowMilliseconds();
            }
            result.controlWindowIdentity = reader_.elementToken(result.control->window);
        }
        result.scanIncomplete = incomplete;
        return result;
    }

    // Tells a plain no from an unknown: a disabled button or a different identifier is simply
    // rejected, while a failed read rejects it and also marks the scan incomplete. The flag is
    // only ever raised here, never cleared. Without a required identifier, being enabled is
    // enough.
    bool qualifiesControl(const Element& element, const std::optional<std::string>& identifier,
                          bool& incomplete) const {
        auto enabled = reader_.attribute(Attr::enabled, element);
        if (enabled.isFailure()) {
            incomplete = true;
            return false;
        }
        if (!enabled.isFlagTrue()) return false;
        if (!identifier) return true;
        auto read = reader_.attribute(Attr::identifier, element);
        if (read.isFailure()) {
            incomplete = true;
            return false;
        }
        const std::string* text = read.string();
        return text != nullptr && *text == *identifier;
    }

    // Either kind of identifier is sufficient, and a failed read of the first does not stop the
    // second from being tried. The result can thus be true with unreadable set, which
    // countLobbyMarkers treats as undetermined.
    bool isLobbyControl(const Element& element, const DesktopMeetingControlMatching& matcher, bool& unreadable) const {
        const std::pair<Attr, const DesktopMeetingControlMatching::Texts*> pairs[] = {
            {Attr::identifier, &matcher.lobbyControlIdentifiers},
            {Attr::domIdentifier, &matcher.lobbyControlDOMIdentifiers},
        };
        bool matched = false;
        for (const auto& [attribute, texts] : pairs) {
            if (texts->empty()) continue;
            auto read = reader_.attribute(attribute, element);
            if (const std::string* text = read.string(); text != nullptr && texts->contains(*text)) {
                matched = true;
                break;
            }
            if (read.isFailure()) unreadable = true;
        }
        if (!matched) return false;
        auto enabled = reader_.attribute(Attr::enabled, element);
        if (enabled.isFailure()) {
            unreadable = true;
            return false;
        }
        return enabled.isFlagTrue();
    }

    // Returns no count, rather than a partial one, when there are too many candidates, time runs
    // out or any read fails, since a missed marker could turn 2 into a false 1. It has its own 500
    // ms, counted from its start and not from that of the scan.
    std::optional<int64_t> countLobbyMarkers(const std::vector<Element>& candidates,
                                             const DesktopMeetingControlMatching& matcher) const {
        if (static_cast<int64_t>(candidates.size()) > budget_.scanNodeLimit) return std::nullopt;
        const int64_t deadlineMs = saturatingAdd(clock_.nowMilliseconds(), 500);
        int64_t count = 0;
        for (const auto& candidate : candidates) {
            if (clock_.nowMilliseconds() > deadlineMs) return std::nullopt;
            bool unreadable = false;
            if (isLobbyControl(candidate, matcher, unreadable)) ++count;
            if (unreadable) return std::nullopt;
        }
        return count;
    }

private:
    // Carries down what the ancestors established, so no element needs to look upwards. The two
    // region flags are inherited through the whole subtree; parentIsWebArea concerns the direct
    // parent only.
    struct Frame {
        Element element;
        int64_t depth = 0;
        bool insideRejectedRegion = false;
        bool insideMeetingToolbar = false;
        bool parentIsWebArea = false;
    };

    // Overflow needs both operands to have the same sign, so the sign of b tells which end was
    // passed: 1000 plus INT64_MAX gives INT64_MAX.
    static int64_t saturatingAdd(int64_t a, int64_t b) {
        int64_t out = 0;
        if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
        return out;
    }

    // Children A, B, C are visited as C with its whole subtree, then B, then A. When a limit ends
    // the walk early, the partial findings are returned and incomplete tells the caller not to
    // rely on them.
    WindowScan scanWindow(const Element& window, const DesktopMeetingControlMatching& matcher, int64_t deadlineMs,
                          int64_t& remaining, bool& incomplete) const {
        WindowScan result;
        std::vector<Frame> stack;
        stack.push_back(Frame{window, 0, false, false, false});
        const std::size_t childLimit = budget_.scanChildrenLimit > 0 ? static_cast<std::size_t>(budget_.scanChildrenLimit) : 0;
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            // The budget is charged when an element is taken off the stack, not when it is pushed.
            // With 3 left and 5 elements in the window, three are examined and the fourth marks
            // the scan incomplete.
            if (remaining <= 0 || clock_.nowMilliseconds() > deadlineMs) {
                incomplete = true;
                return result;
            }
            --remaining;

            // These defaults apply when the role is missing or unreadable: the children are still
            // walked and inherit the region flags unchanged.
            bool childRejected = frame.insideRejectedRegion;
            bool childToolbar = frame.insideMeetingToolbar;
            bool childParentIsWebArea = false;

            auto roleRead = reader_.attribute(Attr::role, frame.element);
            if (roleRead.isFailure()) incomplete = true;
            if (const std::string* role = roleRead.string()) {
                // Tested before the rejected-region check, so a dialog is also noticed when its
                // web area lies inside a scroll area. An unreadable subrole counts as a dialog: a
                // window is rather reported as covered than wrongly as free.
                if (frame.parentIsWebArea && *role == "AXGroup") {
                    auto subrole = reader_.attribute(Attr::subrole, frame.element);
                    const std::string* text = subrole.string();
                    if (subrole.isFailure() || (text != nullptr && modalDialogSubroles().contains(*text))) {
                        result.hasModal = true;
                    }
                }
                if (!frame.insideRejectedRegion) {
                    bool isToolbar = false;
                    // Title or description may carry the label. A failed read matters only if
                    // neither matched: if the title fails but the description matches, the toolbar
                    // is recognized and the scan stays complete.
                    if (*role == "AXToolbar" && !matcher.toolbarLabels.empty()) {
                        bool failed = false;
                        for (Attr attribute : {Attr::title, Attr::description}) {
                            auto read = reader_.attribute(attribute, frame.element);
                            if (read.isFailure()) failed = true;
                            if (const std::string* text = read.string();
                                text != nullptr && containsTrimmed(matcher.toolbarLabels, *text)) {
                                isToolbar = true;
                                break;
                            }
                        }
                        if (!isToolbar && failed) incomplete = true;
                    }
                    if (*role == "AXButton") {
                        auto descriptionRead = reader_.attribute(Attr::description, frame.element);
                        if (descriptionRead.isFailure()) incomplete = true;
                        std::optional<std::string> description;
                        if (const std::string* text = descriptionRead.string()) {
                            description = CaptureFoundation::text::trimmed(*text);
                        }
                        // The description decides first and qualifiesControl comes last in the
                        // conditions, so only buttons with a fitting text cost further reads or
                        // can mark the scan incomplete through them.
                        auto state = matcher.microphoneState(description ? &*description : nullptr);
                        if ((state == MeetingObserverMicrophoneState::muted ||
                             state == MeetingObserverMicrophoneState::live) &&
                            (matcher.toolbarLabels.empty() || frame.insideMeetingToolbar) &&
                            qualifiesControl(frame.element, matcher.muteIdentifier, incomplete)) {
                            result.candidates.push_back(frame.element);
                        }
                        // Unlike the mute button, the leave button need not be inside the meeting
                        // toolbar.
                        if (description && matcher.leaveDescriptions.contains(*description) &&
                            qualifiesControl(frame.element, matcher.leaveIdentifier, incomplete)) {
                            result.hasLeave = true;
                        }
                        if (matcher.hasLobbyMarkers()) result.lobbyCandidates.push_back(frame.element);
                    }
                    // Reached only outside rejected regions, so a rejection once inherited is
                    // never lifted by a deeper element.
                    childRejected = rejectedAncestorRoles().contains(*role);
                    childToolbar = frame.insideMeetingToolbar || isToolbar;
                }
                childParentIsWebArea = *role == "AXWebArea";
            }

            // Children are read even at the depth limit, just to learn whether anything lies
            // below. With a limit of 2, the window at depth 0 and elements at depths 1 and 2 are
            // examined; a child of the latter is not, and its presence marks the scan incomplete.
            auto childrenRead = reader_.children(frame.element);
            if (frame.depth >= budget_.scanDepthLimit) {
                if (childrenRead.isFailure() || !childrenRead.elements().empty()) incomplete = true;
                continue;
            }
            if (childrenRead.isAbsent()) continue;
            if (childrenRead.isFailure()) {
                incomplete = true;
                continue;
            }
            auto& children = childrenRead.elements();
            // With a limit of 100 and 130 children, the first 100 are pushed and the 100th is
            // visited first.
            if (children.size() > childLimit) incomplete = true;
            const std::size_t count = std::min(children.size(), childLimit);
            for (std::size_t i = 0; i < count; ++i) {
                stack.push_back(Frame{std::move(children[i]), frame.depth + 1, childRejected, childToolbar,
                                      childParentIsWebArea});
            }
        }
        return result;
    }

    const Reader& reader_;
    const CaptureClock& clock_;
    const DesktopMeetingAXBudget& budget_;
};

}  // namespace desktop_scan_detail

// Reads one known control without a walk. Unreachable means that the state could not be learned,
// because the description is missing or a read failed; unknown means that the element answered but
// does not currently pass as the mute button, being disabled or having another text or identifier.
template <class Element>
DesktopMuteRead desktopMuteRead(const Element& control, const AccessibilityReading<Element>& reader,
                                const DesktopMeetingControlMatching& matcher) {
    using Attr = AccessibilityScalarAttribute;
    auto description = reader.attribute(Attr::description, control);
    if (!description.isPresent()) return DesktopMuteRead::unreachable();
    auto state = matcher.microphoneState(description.string());
    // An unrecognized text settles the result, so the remaining reads are skipped.
    if (state == MeetingObserverMicrophoneState::unknown) return DesktopMuteRead::state(state);
    auto enabled = reader.attribute(Attr::enabled, control);
    if (enabled.isFailure()) return DesktopMuteRead::unreachable();
    if (!enabled.isFlagTrue()) return DesktopMuteRead::state(MeetingObserverMicrophoneState::unknown);
    if (!matcher.muteIdentifier) return DesktopMuteRead::state(state);
    auto identifier = reader.attribute(Attr::identifier, control);
    if (identifier.isFailure()) return DesktopMuteRead::unreachable();
    const std::string* text = identifier.string();
    if (text == nullptr || *text != *matcher.muteIdentifier) {
        return DesktopMuteRead::state(MeetingObserverMicrophoneState::unknown);
    }
    return DesktopMuteRead::state(state);
}

template <class Element>
DesktopMeetingInspection<Element> desktopMeetingScan(const AccessibilityReading<Element>& reader,
                                                     const CaptureClock& clock, const DesktopMeetingAXBudget& budget,
                                                     const Element& application,
                                                     const DesktopMeetingControlMatching& matcher,
                                                     const std::optional<Element>& boundWindow) {
    // The engine lives for this call only, so the references it keeps cannot outlast the
    // arguments.
    desktop_scan_detail::DesktopMeetingScanEngine<Element> engine(reader, clock, budget);
    return engine.scan(application, matcher, boundWindow);
}

}  // namespace CaptureClientCore
