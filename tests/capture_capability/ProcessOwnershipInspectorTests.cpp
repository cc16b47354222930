/*
 * Checks how ProcessOwnershipInspector gathers evidence about who owns a process: a walk up the
 * parent chain, a walk up the code-signing hosts, and the ownership record that joins the two.
 * Each test fills in-memory process and signing sources, hands them to an inspector and compares
 * the evidence with an exact expected value. The two walks are tested apart from tables of cases,
 * then together. Evidence is a list of what was found with a verified flag and an ambiguous flag,
 * and much of the tables is about telling absent proof from contradictory proof.
 */
#include <gtest/gtest.h>

#include "capture_capability/ProcessOwnershipInspector.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

// Holds the two sources that a test fills. They are shared with the inspectors made from it, so a
// fresh Platform for each table row keeps one case from leaking into the next.
struct Platform {
    std::shared_ptr<InMemoryProcessInformation> processes = std::make_shared<InMemoryProcessInformation>();
    std::shared_ptr<InProcessCodeSigning> signing = std::make_shared<InProcessCodeSigning>();
    ProcessOwnershipInspector inspector(SigningRequirements requirements = {}) const {
        return ProcessOwnershipInspector(processes, signing, std::move(requirements));
    }
};

using Lineage = ProcessOwnershipInspector::LineageEvidence;
using Signing = ProcessOwnershipInspector::SigningEvidence;

const CodeSigningRequirement kSafariRequirement{"anchor apple"};

}  // namespace

TEST(ProcessOwnershipInspectorTest, Lineage) {
    struct Case {
        const char* name;
        std::function<void(InMemoryProcessInformation&)> build;
        Lineage expected;
    };
    // Expected values read as ancestors nearest first, then verified, then ambiguous. Reaching
    // process 1 verifies the chain, and neither 1 nor the starting process is listed. A parent id
    // of 0 or an unreadable starting process gives no proof without ambiguity, while a negative
    // parent id counts as ambiguous.
    const Case cases[] = {
        {"parent is process 1", [](auto& p) { p.setProcess(502, 1); }, {{}, true, false}},
        {"chain to process 1",
         [](auto& p) {
             // Start times fall from 110 to 105 to 100 going up, so each parent is older than its
             // child and the walk may go on.
             p.setProcess(502, 501, 110);
             p.setProcess(501, 500, 105);
             p.setProcess(500, 1, 100);
         },
         {{501, 500}, true, false}},
        {"chain ends at 0", [](auto& p) {
             p.setProcess(502, 501);
             p.setProcess(501, 0);
         },
         {{501}, false, false}},
        
        {"unreadable process", [](auto&) {}, {{}, false, false}},
        {"vanished parent", [](auto& p) {
             // 500 is named as a parent but has no entry of its own. It is left out of the
             // ancestors, and the break in the chain counts as ambiguous.
             p.setProcess(502, 501);
             p.setProcess(501, 500);
         },
         {{501}, false, true}},
        {"cycle", [](auto& p) {
             // The walk goes 501, 503 and then meets 501 again. It must stop at the repeat, or it
             // would never end; the ancestors found so far are kept.
             p.setProcess(502, 501);
             p.setProcess(501, 503);
             p.setProcess(503, 501);
         },
         {{501, 503}, false, true}},
        {"cycle through the process itself", [](auto& p) {
             // The starting process has to count as visited too, since 502 comes back as the
             // parent of 501 and must not appear among its own ancestors.
             p.setProcess(502, 501);
             p.setProcess(501, 502);
         },
         {{501}, false, true}},
        {"own parent", [](auto& p) {
             p.setProcess(502, 501);
             p.setProcess(501, 501);
         },
         {{501}, false, true}},
        // The parent exited and its id now names a process that started
        // after the child: not the child's parent.
        {"reused parent id",
         [](auto& p) {
             // The third arguments are equal, so the last one, the finer part of the start time,
             // decides. 501 is dropped although its own parent is process 1.
             p.setProcess(502, 501, 200, 0);
             p.setProcess(501, 1, 200, 1);
         },
         {{}, false, true}},
        {"reused grandparent id",
         [](auto& p) {
             // Each parent is compared with its direct child, not with the process asked about:
             // 500 started at 260, before 502 at 300 but after 501 at 250, so it is refused while
             // 501 stays.
             p.setProcess(502, 501, 300);
             p.setProcess(501, 500, 250);
             p.setProcess(500, 1, 260);
         },
         {{501}, false, true}},
        {"parent started in the same tick", [](auto& p) {
             // Equal start times are accepted; a parent is refused when it started strictly later.
             p.setProcess(502, 501, 200, 10);
             p.setProcess(501, 1, 200, 10);
         },
         {{501}, true, false}},
        {"negative parent", [](auto& p) { p.setProcess(502, -4); }, {{}, false, true}},
    };
    for (const auto& c : cases) {
        Platform platform;
        c.build(*platform.processes);
        EXPECT_EQ(platform.inspector().readLineage(502), c.expected) << c.name;
    }
}

TEST(ProcessOwnershipInspectorTest, SigningHosts) {
    struct Case {
        const char* name;
        std::function<void(InProcessCodeSigning&)> build;
        SigningRequirements requirements;
        Signing expected;
    };
    // Builds a host chain, given nearest first, and makes guest the code found for process 600.
    // Codes are added from the outermost inwards, because each one needs the handle of its host:
    // for hosts a, b the order is b, a, guest. With no hosts the guest is left without one.
    auto chain = [](InProcessCodeSigning& s, std::vector<std::string> hosts, InProcessCodeSigning::CodeObject guest) {
        std::optional<SecCode> above;
        for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
            // Each host here satisfies the requirement, so a case turns on whether the inspector
            // was given one for that identifier.
            above = s.addCode({.identifier = *it, .satisfies = {kSafariRequirement}, .host = above});
        }
        guest.host = above;
        s.setGuest(600, s.addCode(guest));
    };
    // Holds 17 names, host.0 to host.16, one more than the walk records. The first 16 are
    // expected, with the ambiguous flag because the chain was cut short.
    std::vector<std::string> sixteen;
    for (int i = 0; i < 17; ++i) sixteen.push_back("host." + std::to_string(i));
    std::vector<std::string> firstSixteen(sixteen.begin(), sixteen.begin() + 16);
    const SigningRequirements safari{{"com.apple.Safari", kSafariRequirement}};
    // errSecCSMultipleGuests counts as ambiguous for the guest and for a host lookup alike, while
    // a missing guest, a guest that fails validation and another lookup error give empty evidence
    // without that flag. A repeated identifier ends the walk: a, b, a gives a, b and ambiguity.
    const Case cases[] = {
        {"no guest", [](auto&) {}, {}, {{}, false, false}},
        {"several guests", [](auto& s) { s.setGuestStatus(600, errSecCSMultipleGuests); }, {}, {{}, false, true}},
        {"invalid guest", [&](auto& s) { chain(s, {"com.apple.Safari"}, {.validity = errSecCSUnsigned}); }, safari,
         {{}, false, false}},
        {"no host at all", [&](auto& s) { chain(s, {}, {}); }, safari, {{}, false, false}},
        {"required host", [&](auto& s) { chain(s, {"com.apple.Safari"}, {}); }, safari, {{"com.apple.Safari"}, true, false}},
        // A bare identifier is a claim, not a proof.
        {"host without a requirement", [&](auto& s) { chain(s, {"com.apple.Safari"}, {}); }, {},
         {{"com.apple.Safari"}, false, false}},
        {"host failing its requirement",
         [&](auto& s) {
             // This host satisfies no requirement, so it is still listed but does not verify the
             // signing evidence.
             auto top = s.addCode({.identifier = "com.apple.Safari"});
             s.setGuest(600, s.addCode({.host = top}));
         },
         safari, {{"com.apple.Safari"}, false, false}},
        {"repeated identifier", [&](auto& s) { chain(s, {"a", "b", "a"}, {}); }, {}, {{"a", "b"}, false, true}},
        {"sixteen hosts and more", [&](auto& s) { chain(s, sixteen, {}); }, {}, {firstSixteen, false, true}},
        {"host lookup says several guests",
         [&](auto& s) { s.setGuest(600, s.addCode({.hostStatus = errSecCSMultipleGuests})); }, {}, {{}, false, true}},
        {"host lookup fails", [&](auto& s) { s.setGuest(600, s.addCode({.hostStatus = -1})); }, {}, {{}, false, false}},
        {"unreadable host identifier",
         [&](auto& s) {
             auto top = s.addCode({.identifier = std::nullopt});
             s.setGuest(600, s.addCode({.host = top}));
         },
         {}, {{}, false, false}},
    };
    for (const auto& c : cases) {
        Platform platform;
        c.build(*platform.signing);
        EXPECT_EQ(platform.inspector(c.requirements).readSigningHosts(600), c.expected) << c.name;
    }
}

TEST(ProcessOwnershipInspectorTest, ProcessOneHasNoVerifiedLineage) {
    Platform platform;
    platform.processes->setProcess(1, 0);
    // Verification comes from reaching process 1 as a parent. Starting at process 1 the first
    // parent is 0, which ends the chain unproven.
    EXPECT_EQ(platform.inspector().readLineage(1), (Lineage{{}, false, false}));
}

TEST(ProcessOwnershipInspectorTest, OwnershipCombinesBothReadings) {
    Platform platform;
    platform.processes->setProcess(700, 650);
    platform.processes->setProcess(650, 1);
    platform.signing->setGuestStatus(700, errSecCSMultipleGuests);
    const auto ownership = platform.inspector().ownership(700);
    EXPECT_EQ(ownership.ancestorPIDs, std::vector<int32_t>{650});
    EXPECT_TRUE(ownership.lineageVerified);
    EXPECT_TRUE(ownership.isAmbiguous);  // from the signing side
    // The lineage 700, 650, 1 is verified and 650 is an accepted owner, yet ambiguity on either
    // side is enough to refuse ownership.
    EXPECT_FALSE(ownership.provesOwnership("com.apple.Safari", {650}, {"com.apple.Safari"}));
    // Ids that are not positive give the unavailable record rather than an error.
    EXPECT_EQ(platform.inspector().ownership(0), AudioProcessOwnership::unavailable());
    EXPECT_EQ(platform.inspector().ownership(-3), AudioProcessOwnership::unavailable());
}

// Where signing information cannot be read (this platform), every ownership
// is proven by lineage alone.
TEST(ProcessOwnershipInspectorTest, UnreadableSigningLeavesLineageAsTheOnlyProof) {
    auto processes = std::make_shared<InMemoryProcessInformation>();
    processes->setProcess(700, 650);
    processes->setProcess(650, 1);
    ProcessOwnershipInspector inspector(processes, std::make_shared<UnreadableCodeSigning>(),
                                        {{"com.apple.Safari", kSafariRequirement}});
    const auto ownership = inspector.ownership(700);
    EXPECT_TRUE(ownership.signingHostBundleIdentifiers.empty());
    EXPECT_FALSE(ownership.signingVerified);
    // Signing that cannot be read must not count as ambiguous, or it would block the lineage proof
    // checked next.
    EXPECT_FALSE(ownership.isAmbiguous);
    EXPECT_TRUE(ownership.provesOwnership("com.apple.Safari", {650}, {"com.apple.Safari"}));
    // 651 is not an ancestor of 700, and without signing evidence the accepted host identifier
    // cannot make up for that.
    EXPECT_FALSE(ownership.provesOwnership("com.apple.Safari", {651}, {"com.apple.Safari"}));
}
