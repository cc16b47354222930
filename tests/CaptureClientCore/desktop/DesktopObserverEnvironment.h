#pragma once

// What a desktop meeting observer runs on in a test: one virtual clock
// bundle, the main executor, the in-process Accessibility tree read through
// the system reader, and a sleeper on the virtual timers.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "CaptureClientCore/desktop/DesktopMeetingAXBudget.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "platform/accessibility/InProcessAccessibility.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace DesktopTestSupport {

struct DesktopObserverEnvironment {
    CaptureTestSupport::CaptureTestClocks clocks;
    boost::asio::any_io_executor main = clocks.runtime().makeStrand();
    std::shared_ptr<CapturePlatform::InProcessAccessibility> ax =
        std::make_shared<CapturePlatform::InProcessAccessibility>(main);
    CaptureClientCore::DesktopMeetingAXBudget budget;
    std::shared_ptr<CaptureClientCore::SystemAccessibilityReader> reader =
        std::make_shared<CaptureClientCore::SystemAccessibilityReader>(budget, ax);
    std::shared_ptr<CaptureClientCore::CaptureRetrySleeper> sleeper =
        std::make_shared<CaptureClientCore::TaskCaptureRetrySleeper>(clocks.runtime());
};

}  // namespace DesktopTestSupport
