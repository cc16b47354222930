// Reply records' JSON forms and the handoff parking queue.

#include <gtest/gtest.h>

#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;
namespace json = CaptureFoundation::json;

// Turns a decoding error into nullopt, so a refusal can be checked as a plain value. Only
// JsonDecodingError is translated; another exception type leaves the helper and fails the test.
template <class Record>
std::optional<Record> decoded(std::string_view text) {
    try {
        return Record::fromJson(json::parse(text));
    } catch (const CaptureFoundation::JsonDecodingError&) {
        return std::nullopt;
    }
}

TEST(CaptureHandoffRecordsTests, RepliesDecodeByTheirKeyRules) {
    // A null issuedAt and the unknown key "extra" must not stop the decoding, and the nested
    // binding is decoded along with its parent.
    const std::optional<CaptureHandoffChallenge> challenge = decoded<CaptureHandoffChallenge>(
        R"({"handoffId":"handoff-1","nonce":"nonce-1","hostId":"host-1","meetingId":"meeting-1",)"
        R"("sessionId":"session-1","installId":"install-1","protocolVersion":1,"expiresAt":1700000000000,)"
        R"("issuedAt":null,"extra":true,"observerBinding":{"bindingId":"binding_0123456789abcdef","provider":"zoom",)"
        R"("locator":"zoom:0123456789abcdefghijABCDEFGHIJKL","initialMicrophoneMuted":true}})");
    ASSERT_TRUE(challenge);
    CaptureHandoffChallenge expected = sampleChallenge();
    expected.observerBinding = sampleBinding();
    EXPECT_EQ(*challenge, expected);
    // The expected record goes through encoded text and back before the comparison, so the check
    // covers writing and parsing as well as toJson.
    EXPECT_TRUE(json::equivalent(challenge->toJson(), json::parse(json::encode(expected.toJson()))));

    EXPECT_FALSE(decoded<CaptureHandoffChallenge>(R"({"handoffId":"h"})"));
    EXPECT_FALSE(decoded<CaptureCredentialRecoveryChallenge>(
        R"({"challengeId":"c","nonce":"n","hostId":"h","meetingId":"m","sessionId":"s","installId":"i",)"
        R"("protocolVersion":1,"stopRequested":"yes","expiresAt":1})"));
    // The number 1 is not accepted for a boolean; the next check differs only in using true, and
    // decodes.
    EXPECT_FALSE(decoded<CaptureInstallationRegistrationResult>(R"({"installId":"i","registered":1})"));
    // The parentheses around the expected record keep the commas inside its braces from being read
    // as separators between macro arguments.
    EXPECT_EQ(decoded<CaptureInstallationRegistrationResult>(R"({"installId":"i","registered":true})"),
              (CaptureInstallationRegistrationResult{"i", true}));
    // An absent handoffUrl and a null one both decode to the default response. A value of the
    // wrong type, or a top level that is not an object, is refused rather than treated as absent.
    EXPECT_EQ(decoded<CapturePendingHandoffResponse>("{}"), CapturePendingHandoffResponse{});
    EXPECT_EQ(decoded<CapturePendingHandoffResponse>(R"({"handoffUrl":null})"), CapturePendingHandoffResponse{});
    EXPECT_FALSE(decoded<CapturePendingHandoffResponse>(R"({"handoffUrl":3})"));
    EXPECT_FALSE(decoded<CapturePendingHandoffResponse>("[]"));
    EXPECT_EQ(decoded<CaptureCredentialRecoveryTerminal>(
                  R"({"terminal":true,"hostId":"h","meetingId":"m","sessionId":"s","installId":"i","protocolVersion":1})"),
              (CaptureCredentialRecoveryTerminal{true, "h", "m", "s", "i", 1}));
    // The unset last field is left out instead of being written as null. Unlike the request
    // bodies, these keys are not in alphabetical order.
    EXPECT_EQ(json::encode(CaptureInstallationRegistrationChallenge{"c", "n", "i", "k", 1, 2, std::nullopt}.toJson()),
              R"({"challengeId":"c","nonce":"n","installId":"i","publicKey":"k","protocolVersion":1,"expiresAt":2})");
}

TEST(CaptureHandoffRecordsTests, ParkingKeepsOrderAndRefusesDuplicates) {
    CaptureHandoffSelectionParking parking;
    const CaptureHandoffURL first("a", 1);
    const CaptureHandoffURL second("b", 1);
    EXPECT_FALSE(parking.isParked());
    EXPECT_TRUE(parking.park(first));
    // A separately built URL with the same values is a duplicate, so parking compares by value.
    // The refusal leaves the queue as it was, and the count is 2 after the second URL joins.
    EXPECT_FALSE(parking.park(CaptureHandoffURL("a", 1)));
    EXPECT_TRUE(parking.park(second));
    EXPECT_EQ(parking.count(), 2);

    // The three combinations in which at least one condition is missing. Both calls must return
    // nothing, and the take must not remove anything either.
    for (auto [microphone, application] : {std::pair{false, true}, {true, false}, {false, false}}) {
        EXPECT_EQ(parking.takeIfReady(microphone, application), std::nullopt);
        EXPECT_EQ(parking.nextIfReady(microphone, application), std::nullopt);
    }
    EXPECT_EQ(parking.count(), 2);
    // Looking at the next entry leaves it parked, whereas takeIfReady further down removes it.
    EXPECT_EQ(parking.nextIfReady(true, true), first);
    EXPECT_EQ(parking.count(), 2);
    // Discarding works only on the entry at the head. The same call succeeds below, once taking
    // the first URL has moved this one to the front.
    EXPECT_FALSE(parking.discardFirst(second)) << "never one further back";
    EXPECT_EQ(parking.count(), 2);
    EXPECT_EQ(parking.takeIfReady(true, true), first);
    EXPECT_TRUE(parking.discardFirst(second));
    EXPECT_FALSE(parking.isParked());
    EXPECT_EQ(parking.first(), std::nullopt);
    // With both conditions met, an empty queue still answers nullopt.
    EXPECT_EQ(parking.takeIfReady(true, true), std::nullopt);
}

}  // namespace
