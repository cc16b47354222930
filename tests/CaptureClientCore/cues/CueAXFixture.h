#pragma once

// Trees for the Accessibility side of the speaker cues: value trees built
// in a line (`node("AXButton").description("Ann")`), and the same trees
// mounted on the in-process Accessibility interface and read through the
// system reader.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXNode.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "platform/accessibility/InProcessAccessibility.h"
#include "tests/support/ManualCaptureClock.h"

namespace CueAXSupport {

using CaptureClientCore::PlatformAXNode;
using CapturePlatform::InProcessAXElement;
using CapturePlatform::ScreenRect;
using Element = CaptureClientCore::SystemAccessibilityReaderElement;

inline constexpr int32_t kPid = 4242;

// A value node built by chained setters.
struct NodeBuilder {
    PlatformAXNode n;
    NodeBuilder& description(std::string t) { n.description = std::move(t); return *this; }
    NodeBuilder& title(std::string t) { n.title = std::move(t); return *this; }
    NodeBuilder& value(std::string t) { n.value = std::move(t); return *this; }
    NodeBuilder& classes(std::vector<std::string> c) { n.classes = std::move(c); return *this; }
    NodeBuilder& frame(double x, double y, double w, double h) { n.frame = ScreenRect{x, y, w, h}; return *this; }
    NodeBuilder& children(std::vector<PlatformAXNode> c) { n.children = std::move(c); return *this; }
    operator PlatformAXNode() const { return n; }
};

inline NodeBuilder node(std::optional<std::string> role = std::nullopt) {
    NodeBuilder b;
    b.n.role = std::move(role);
    return b;
}

// A clock that moves on by `step` milliseconds every time it is read.
class SteppingClock final : public CaptureClientCore::CaptureClock {
public:
    SteppingClock(int64_t start, int64_t step) : now_(start), step_(step) {}
    int64_t nowMilliseconds() const override { return now_.fetch_add(step_); }
    void setStep(int64_t step) { step_ = step; }

private:
    mutable std::atomic<int64_t> now_;
    std::atomic<int64_t> step_;
};

struct AXTreeFixture {
    CaptureFoundation::CaptureTestRuntime runtime;
    boost::asio::any_io_executor main = runtime.makeStrand();
    std::shared_ptr<CapturePlatform::InProcessAccessibility> ax =
        std::make_shared<CapturePlatform::InProcessAccessibility>(main);
    std::shared_ptr<CaptureClientCore::SystemAccessibilityReader> reader =
        std::make_shared<CaptureClientCore::SystemAccessibilityReader>(CaptureClientCore::DesktopMeetingAXBudget{}, ax);
    InProcessAXElement app = ax->addApplication(kPid);

    AXTreeFixture() { ax->setTrusted(true); }

    // Mounts a value tree: every text field becomes its attribute, the
    // frame becomes "AXPosition" and "AXSize", children become "AXChildren".
    InProcessAXElement mount(const PlatformAXNode& tree) {
        auto e = ax->makeElement(kPid, tree.role.value_or(""));
        if (tree.title) e.set("AXTitle", *tree.title);
        if (tree.description) e.set("AXDescription", *tree.description);
        if (tree.value) e.set("AXValue", *tree.value);
        if (tree.identifier) e.set("AXIdentifier", *tree.identifier);
        if (!tree.classes.empty()) e.set("AXDOMClassList", tree.classes);
        if (tree.frame) {
            e.set("AXPosition", CapturePlatform::AXValueObject::point(tree.frame->x, tree.frame->y));
            e.set("AXSize", CapturePlatform::AXValueObject::size(tree.frame->width, tree.frame->height));
        }
        if (!tree.children.empty()) {
            std::vector<InProcessAXElement> children;
            for (const auto& child : tree.children) children.push_back(mount(child));
            e.setChildren(children);
        }
        return e;
    }

    Element ref(const InProcessAXElement& e) const { return Element{e.reference()}; }
};

}  // namespace CueAXSupport
