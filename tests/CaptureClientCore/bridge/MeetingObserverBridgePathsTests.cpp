/*
 * Checks the retry waits, file locations, host manifest, extension id rule and descriptor decoding
 * that the bridge relies on. Most tests are tables of inputs and expected results, walked in a
 * loop with a trace that names the failing row. The home directory test changes the HOME variable
 * of the whole process, so it goes through a scoped helper that puts the old value back even if a
 * check fails.
 */
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using Paths = MeetingObserverBridgePaths;
using Retry = MeetingObserverHostRetryPolicy;

// The wait doubles from 250 to 2000 and then stays there: 250 + 500 + 1000 + 6 × 2000 = 13750. A
// tenth wait would bring the sum to 15750, so changing any of the three constants can alter this
// list.
TEST(MeetingObserverHostRetryPolicyTests, TheHostScheduleIsNineWaitsOf13750Ms) {
    const auto delays = Retry::delaysMilliseconds(Retry::initialDelayMs, Retry::maximumDelayMs, Retry::budgetMs);
    EXPECT_EQ(delays, (std::vector<int64_t>{250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), int64_t{0}), 13750);
}

struct DelayCase {
    int64_t initial, maximum, budget;
    std::vector<int64_t> delays;
};

// Waits are added only while their sum stays within the budget, and a wait that does not fit is
// dropped, not shortened: with 10, 10 and 19 the second 10 would reach 20, so one remains.
// Reaching the budget exactly is allowed, as in 100 + 150 + 150 = 400, where the doubled 200 is
// capped to 150. An initial wait of zero or less, a maximum below the initial wait, or a budget
// too small for the first wait gives an empty list.
TEST(MeetingObserverHostRetryPolicyTests, DelaysDoubleUpToTheMaximumWithinTheBudget) {
    // The last two rows guard the arithmetic: big / 2 + 1 is 2^62, and doubling it gives 2^63, one
    // more than int64_t can hold.
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    const std::vector<DelayCase> cases{
        {0, 10, 100, {}},
        {-5, 10, 100, {}},
        {10, 5, 100, {}},
        {10, 10, 0, {}},
        {10, 10, 9, {}},
        {10, 10, 10, {10}},
        {10, 10, 19, {10}},
        {10, 10, 20, {10, 10}},
        {100, 1000, 700, {100, 200, 400}},
        {100, 150, 400, {100, 150, 150}},
        {big, big, big, {big}},
        {big / 2 + 1, big, big, {big / 2 + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "," << c.maximum << "," << c.budget);
        EXPECT_EQ(Retry::delaysMilliseconds(c.initial, c.maximum, c.budget), c.delays);
    }
}

// One-millisecond waits would need about 2^63 entries to use up this budget, so the list is cut at
// 65536 entries instead of exhausting memory.
TEST(MeetingObserverHostRetryPolicyTests, AHugeBudgetGivesABoundedList) {
    const auto delays = Retry::delaysMilliseconds(1, 1, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(delays.size(), 65536u);
}

// The comparison is case-sensitive and takes the whole name; whatever does not match, even an
// empty name, lands in the dev directory and so stays apart from production files. The descriptor
// and the socket share that directory.
TEST(MeetingObserverBridgePathsTests, RendezvousDirectoryDependsOnlyOnTheProductionNameExactly) {
    const std::filesystem::path home = "/Users/someone";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"com.kelbrin.meeting_observer", "production"},
        {"com.kelbrin.meeting_observer.dev", "dev"},
        {"com.kelbrin.Meeting_Observer", "dev"},
        {"", "dev"},
    };
    for (const auto& [name, flavour] : cases) {
        SCOPED_TRACE(name);
        const auto expected = home / "Library/Application Support/Kelbrin/MeetingObserver" / flavour;
        EXPECT_EQ(Paths::directory(name, home), expected);
        EXPECT_EQ(Paths::descriptorURL(name, home), expected / "bridge.json");
        EXPECT_EQ(Paths::socketURL(name, home), expected / "bridge.sock");
    }
    EXPECT_EQ(Paths::nativeHostName, Paths::developmentNativeHostName);
}

TEST(MeetingObserverBridgePathsTests, ManifestHasItsFiveEntriesAndSortedBytes) {
    const auto manifest = Paths::nativeMessagingManifest("/Applications/Kelbrin.app/Contents/MacOS/host",
                                                         Paths::productionNativeHostName,
                                                         Paths::productionExtensionID);
    // Compares exact bytes, so both options matter: sorted keys fix the order from allowed_origins
    // to type, and slash escaping writes each / as \/. The raw string literals keep those
    // backslashes as they are.
    EXPECT_EQ(json::encode(manifest, {.escapeSlash = true, .sortedKeys = true}),
              R"({"allowed_origins":["chrome-extension:\/\/gbnfpoaeicldmhkjgbnfpoaeicldmhkj\/"],)"
              R"("description":"Kelbrin meeting observer bridge","name":"com.kelbrin.meeting_observer",)"
              R"("path":"\/Applications\/Kelbrin.app\/Contents\/MacOS\/host","type":"stdio"})");
    // The id is wrapped as given, with a closing slash; "abc" would fail isValidExtensionID, so
    // building an origin does not validate the id.
    EXPECT_EQ(Paths::allowedOrigins("abc"), (std::vector<std::string>{"chrome-extension://abc/"}));
}

// The rows sit on the edges of the rule: 31 and 33 letters fail around 32, and p passes where q
// fails. The row ending in "/." has the right length, so only its characters can refuse it.
TEST(MeetingObserverBridgePathsTests, ExtensionIdsAreThirtyTwoLettersFromAToP) {
    const std::vector<std::pair<std::string, bool>> cases{
        {std::string(Paths::developmentExtensionID), true},
        {std::string(Paths::productionExtensionID), true},
        {std::string(32, 'p'), true},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {std::string(31, 'a') + "q", false},
        {std::string(31, 'a') + "A", false},
        {std::string(30, 'a') + "/.", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Paths::isValidExtensionID(id), valid);
    }
}

// Unlike the strict message decoders, this one tolerates extra keys, and a protocolVersion of 2
// still decodes because only the type is checked here.
TEST(MeetingObserverBridgeDescriptorTests, ReadsTheThreeKeysWithTheirTypesAndIgnoresOthers) {
    struct Case {
        const char* text;
        bool decodes;
    };
    const std::vector<Case> cases{
        {R"({"protocolVersion":1,"socketPath":"/s","challenge":"c"})", true},
        {R"({"protocolVersion":2,"socketPath":"/s","challenge":"c","extra":[1]})", true},
        {R"({"socketPath":"/s","challenge":"c"})", false},
        {R"({"protocolVersion":"1","socketPath":"/s","challenge":"c"})", false},
        {R"({"protocolVersion":1,"socketPath":null,"challenge":"c"})", false},
        {R"({"protocolVersion":1,"socketPath":"/s","challenge":7})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool decoded = true;
        // Every text is well-formed JSON, so a refusal comes from a key or its type. An exception
        // of another kind is not caught here and fails the test.
        try {
            MeetingObserverBridgeDescriptor::fromJson(json::parse(c.text));
        } catch (const CaptureFoundation::CaptureError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes);
    }
    const MeetingObserverBridgeDescriptor descriptor{1, "/tmp/x/bridge.sock", std::string(43, 'A')};
    EXPECT_EQ(MeetingObserverBridgeDescriptor::fromJson(descriptor.toJson()), descriptor);
}

// Sets HOME for the life of the object and restores it after.
class ScopedHome {
public:
    // A null value means that HOME must be absent, which differs from an empty HOME. The old value
    // is copied into a string first, since setenv may invalidate the pointer returned by getenv.
    explicit ScopedHome(const char* value) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    // Empty when HOME was not set at the start, so the destructor removes the variable instead of
    // leaving an empty one.
    std::optional<std::string> saved_;
};

TEST(MeetingObserverBridgePathsTests, HomeComesFromTheEnvironmentThenThePasswordDatabase) {
    {
        ScopedHome home("/tmp/some-home");
        EXPECT_EQ(Paths::currentHomeDirectory(), std::filesystem::path("/tmp/some-home"));
    }
    // Declared outside the block so that the answer found without HOME outlives that scope and
    // serves as the reference for the next one.
    std::optional<std::filesystem::path> fromDatabase;
    {
        ScopedHome home(nullptr);
        fromDatabase = Paths::currentHomeDirectory();
    }
    {
        // A relative or empty value is not a home: the database answers.
        ScopedHome relative("relative/home");
        EXPECT_EQ(Paths::currentHomeDirectory(), fromDatabase);
        // Nested on purpose: this object saves "relative/home", and since destruction runs in
        // reverse order, the outer one restores the original value last.
        ScopedHome empty("");
        EXPECT_EQ(Paths::currentHomeDirectory(), fromDatabase);
    }
    // The password database may have no entry for the user; the comparisons above then match two
    // empty optionals, and there is no path to check.
    if (fromDatabase) {
        EXPECT_TRUE(fromDatabase->is_absolute());
    }
}

}  // namespace
}  // namespace CaptureClientCore
