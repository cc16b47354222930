// Construction of the signed clients of the account, calendar, home,
// install-report and meeting-start family: what each refuses, and in which
// order.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaptureClientCore/webapi/CaptureAccountClient.h"
#include "CaptureClientCore/webapi/CaptureCloudCalendarClient.h"
#include "CaptureClientCore/webapi/CaptureHomeClient.h"
#include "CaptureClientCore/webapi/CaptureInstallReportClient.h"
#include "CaptureClientCore/webapi/CaptureMeetingStartClient.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;

using Clock = std::function<int64_t()>;
using Sender = std::shared_ptr<CaptureHandoffRequestSending>;
// Makes one client on the base; nothing when it was made.
using Maker = std::function<void(Bench&, const Url&, Sender, Clock)>;

// Erases the client type behind one signature, so a single table can hold all the clients. The
// signer comes from the bench; the base, sender and clock stay open, because those are what the
// rows vary.
template <class Client>
Maker maker() {
    return [](Bench& b, const Url& base, Sender sender, Clock clock) {
        std::shared_ptr<Client> client =
            Client::create(b.runtime, base, b.signer, std::move(sender), std::move(clock));
        // A fatal assertion leaves only this lambda, so outcome() would still return "made" for a
        // null client; the recorded failure is what fails the test.
        ASSERT_NE(client, nullptr);
    };
}

// What construction threw: the invalid_argument's text, the handoff
// error's description, or "made".
std::string outcome(const std::function<void()>& make) {
    // Exceptions of other types are not turned into text. They leave this function and fail the
    // test through the test framework.
    try {
        make();
        return "made";
    } catch (const std::invalid_argument& refused) {
        return refused.what();
    } catch (const CaptureHandoffError& error) {
        // describe() takes an exception_ptr, so the caught error is wrapped again to get the same
        // text as the expected value.
        return describe(std::make_exception_ptr(error));
    }
}

TEST(CaptureWebAPISignedClientTests, EachClientRefusesAMissingSenderOrClockByName) {
    struct Row {
        const char* name;
        Maker make;
    };
    const std::vector<Row> rows{
        {"CaptureAccountClient", maker<CaptureAccountClient>()},
        {"CaptureCloudCalendarClient", maker<CaptureCloudCalendarClient>()},
        {"CaptureHomeClient", maker<CaptureHomeClient>()},
        {"CaptureInstallReportClient", maker<CaptureInstallReportClient>()},
        {"CaptureMeetingStartClient", maker<CaptureMeetingStartClient>()},
    };
    for (const Row& row : rows) {
        // A fresh bench for each row keeps one client's construction from affecting the next.
        Bench b;
        // The lambda holds its own shared pointer to the number, so a client that keeps the clock
        // does not depend on the bench's member.
        const Clock clock = [now = b.now]() { return now->load(); };
        const std::string refusal = std::string(row.name) + " needs a sender and a clock";
        // This base parses as a URL, so the dereference is valid, yet each client's create() must
        // refuse it.
        const Url unformable = *Url::parse("http://api.example.com");
        const std::string transportFailure =
            describe(std::make_exception_ptr(CaptureHandoffError::transportFailure()));
        EXPECT_EQ(outcome([&] { row.make(b, b.base, b.sender, clock); }), "made") << row.name;
        // The refusal text is the same whether the sender, the clock or both are missing, so these
        // three rows share one expected string.
        EXPECT_EQ(outcome([&] { row.make(b, b.base, nullptr, clock); }), refusal) << row.name;
        EXPECT_EQ(outcome([&] { row.make(b, b.base, b.sender, Clock()); }), refusal) << row.name;
        EXPECT_EQ(outcome([&] { row.make(b, b.base, nullptr, Clock()); }), refusal) << row.name;
        // The endpoint is formed first: an unusable base wins over a
        // missing sender.
        EXPECT_EQ(outcome([&] { row.make(b, unformable, nullptr, Clock()); }), transportFailure) << row.name;
        // With a valid sender and clock the failure can only come from the base, which confirms
        // the reading of the row above.
        EXPECT_EQ(outcome([&] { row.make(b, unformable, b.sender, clock); }), transportFailure) << row.name;
    }
}

}  // namespace
