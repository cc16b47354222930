/*
 * Walks an accessibility tree depth first, where one recursive call copies one element and then
 * its children into a node. Each call spends from the shared node count, checks the limits and the
 * clock, and reads the role before the attributes that depend on it. An unreadable part or a
 * crossed limit returns none, and every caller up the recursion passes that on. What an element
 * needs to know about its ancestors travels down as a marker argument, not as walker state.
 */
#pragma once

// Copies one window (or any element) into a `PlatformAXNode` tree within a
// node, depth and children budget and a wall-clock deadline, reading only
// what the current application's parser needs. A read yields the whole
// tree or nothing; a partial tree never reaches a parser.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "CaptureClientCore/cues/PlatformAXNode.h"
#include "CaptureClientCore/desktop/PlatformSpeakerScanning.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureClientCore {

// The walker enforces only the three limits. Time reaches it as an absolute deadline, so the
// caller has to turn scanBudgetMs into one.
struct PlatformAXScanBudget {
    int64_t intervalMs = 100;     // between two scans of one meeting
    int64_t scanBudgetMs = 40;    // wall-clock budget of one scan
    int64_t nodeLimit = 3000;     // most elements one walker visits
    int64_t depthLimit = 60;      // deepest level; the starting element is 0
    int64_t childrenLimit = 256;  // most children of one element

    bool operator==(const PlatformAXScanBudget&) const = default;
};

template <class Reader>
class PlatformAXTreeWalker {
public:
    using Element = typename Reader::Element;

    // Where an element sits relative to the Zoom participants panel.
    enum class ZoomPanelAncestor { none, scrollArea, participantsList, participantRow };

    // Reader and clock are kept by reference and must outlive the walker. The deadline is compared
    // with this clock's nowMilliseconds(), so it must be on the same time base.
    PlatformAXTreeWalker(const Reader& reader, const CaptureClock& clock, PlatformAXScanBudget budget, int64_t deadline,
                         bool readClasses, bool readRootTitle, bool readValues,
                         bool allowZoomPanelCellDescriptionFailure, std::set<std::string> requiredFrameRoles)
        : reader_(reader), clock_(clock), budget_(budget), deadline_(deadline), readClasses_(readClasses),
          readRootTitle_(readRootTitle), readValues_(readValues),
          allowZoomPanelCellDescriptionFailure_(allowZoomPanelCellDescriptionFailure),
          requiredFrameRoles_(std::move(requiredFrameRoles)) {}

    // The tree below `element`, or none when any part was unreadable or
    // outside the limits (then `overBudget()` tells which).
    std::optional<PlatformAXNode> read(const Element& element, int64_t depth = 0,
                                       ZoomPanelAncestor parent = ZoomPanelAncestor::none) {
        // Counted before the check, so the element that breaks the limit is included: with a limit
        // of 3000 the 3001st fails the read and nodes() returns 3001.
        ++nodes_;
        if (nodes_ > budget_.nodeLimit || depth > budget_.depthLimit) {
            overBudget_ = true;
            return std::nullopt;
        }
        // Checked once per element before its attributes are read, so a slow element can overrun
        // the deadline by its own reads. A time equal to the deadline still passes.
        if (clock_.nowMilliseconds() > deadline_) {
            overBudget_ = true;
            return std::nullopt;
        }
        PlatformAXNode node;
        // Returns false only for a failure that is not tolerated. A successful read without a
        // string, like a tolerated failure, leaves the field unset and the walk goes on.
        auto readText = [&](AccessibilityScalarAttribute attribute, std::optional<std::string>& field,
                            bool tolerateFailure) {
            auto result = reader_.attribute(attribute, element);
            if (result.isFailure()) return tolerateFailure;
            if (auto* text = result.string()) field = *text;
            return true;
        };
        if (!readText(AccessibilityScalarAttribute::role, node.role, false)) return std::nullopt;
        if (depth > 0 || readRootTitle_) {
            if (!readText(AccessibilityScalarAttribute::title, node.title, false)) return std::nullopt;
        }
        const bool tolerateDescription = allowZoomPanelCellDescriptionFailure_ && node.role &&
                                         *node.role == "AXCell" && parent == ZoomPanelAncestor::participantRow;
        if (!readText(AccessibilityScalarAttribute::description, node.description, tolerateDescription)) {
            return std::nullopt;
        }
        if (readValues_ && PlatformAXNode::isValueRole(node.role)) {
            if (!readText(AccessibilityScalarAttribute::value, node.value, false)) return std::nullopt;
        }
        if (readClasses_) {
            auto classes = reader_.domClassList(element);
            if (classes.kind() == PlatformAXStringListRead::Case::failure) return std::nullopt;
            node.classes = classes.texts();
        }
        // For these roles a missing frame fails the whole read; for other roles the frame is not
        // even asked for.
        if (node.role && requiredFrameRoles_.contains(*node.role)) {
            node.frame = reader_.frame(element);
            if (!node.frame) return std::nullopt;
        }
        auto children = reader_.children(element);
        // No children attribute means a leaf, which is a valid result, unlike a failed read of the
        // children.
        if (children.isAbsent()) return node;
        if (children.isFailure()) return std::nullopt;
        // Tested before descending, so an element with too many children costs no further reads.
        if (static_cast<int64_t>(children.elements().size()) > budget_.childrenLimit) {
            overBudget_ = true;
            return std::nullopt;
        }
        // The marker advances one level at a time: a scroll area hands down scrollArea, its
        // matching outline participantsList, and that outline's AXRow participantRow, which is
        // what the row's cells see as parent. Any other element in between resets the chain to
        // none, and a scroll area starts it anew at any depth.
        ZoomPanelAncestor marker = ZoomPanelAncestor::none;
        if (node.role && *node.role == "AXScrollArea") {
            marker = ZoomPanelAncestor::scrollArea;
        } else if (parent == ZoomPanelAncestor::scrollArea) {
            if (node.role && *node.role == "AXOutline" && node.description && *node.description == "Participants list") {
                marker = ZoomPanelAncestor::participantsList;
            }
        } else if (parent == ZoomPanelAncestor::participantsList) {
            if (node.role && *node.role == "AXRow") marker = ZoomPanelAncestor::participantRow;
        }
        node.children.reserve(children.elements().size());
        for (const auto& child : children.elements()) {
            auto tree = read(child, depth + 1, marker);
            if (!tree) return std::nullopt;
            node.children.push_back(std::move(*tree));
        }
        return node;
    }

    int64_t nodes() const { return nodes_; }
    bool overBudget() const { return overBudget_; }

private:
    const Reader& reader_;
    const CaptureClock& clock_;
    const PlatformAXScanBudget budget_;
    const int64_t deadline_;
    const bool readClasses_;
    const bool readRootTitle_;
    const bool readValues_;
    const bool allowZoomPanelCellDescriptionFailure_;
    const std::set<std::string> requiredFrameRoles_;
    // Neither this count nor overBudget_ is reset, so a second read on the same walker continues
    // from the first one's spending.
    int64_t nodes_ = 0;
    bool overBudget_ = false;
};

}  // namespace CaptureClientCore
