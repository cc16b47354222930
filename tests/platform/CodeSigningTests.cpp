/*
 * Asks two code signing sources the same kinds of question: the system one, which finds no guest
 * for process 1 and no identifier for an arbitrary code object, and an in-process one that answers
 * from what a test has put into it. For the second, code objects come first, then process IDs are
 * tied to them, and then lookups are made.
 */
#include <gtest/gtest.h>

#include "platform/codesign/CodeSigning.h"
#include "platform/keychain/KeychainStore.h"  // both Security services in one file

using namespace CapturePlatform;

TEST(CodeSigningTest, ThisPlatformFindsNoGuestForAnyProcess) {
    auto system = CodeSigning::system();
    SecCode guest{7};
    EXPECT_NE(system->copyGuestWithPID(1, &guest), errSecSuccess);
    EXPECT_FALSE(guest);
    EXPECT_NE(system->copyGuestWithPID(-1, &guest), errSecCSMultipleGuests);  // never claims ambiguity
    EXPECT_EQ(system->signingIdentifier(SecCode{1}), std::nullopt);
}

TEST(CodeSigningTest, InProcessCodeObjectsAnswerAsDescribed) {
    InProcessCodeSigning signing;
    const CodeSigningRequirement team{"anchor apple generic and certificate leaf[subject.OU] = \"TEAM\""};
    // The top object is added before its guest because the guest's description needs its handle as
    // host.
    const SecCode top = signing.addCode({.identifier = "com.apple.Safari", .satisfies = {team}});
    const SecCode guest = signing.addCode({.identifier = "com.apple.WebKit.WebContent", .host = top});
    const SecCode broken = signing.addCode({.identifier = "x", .validity = errSecCSUnsigned});
    signing.setGuest(100, guest);
    signing.setGuestStatus(101, errSecCSMultipleGuests);

    SecCode found;
    EXPECT_EQ(signing.copyGuestWithPID(100, &found), errSecSuccess);
    EXPECT_EQ(found, guest);
    EXPECT_EQ(signing.copyGuestWithPID(101, &found), errSecCSMultipleGuests);
    EXPECT_EQ(signing.copyGuestWithPID(102, &found), errSecCSNoSuchCode);

    SecCode host;
    EXPECT_EQ(signing.copyHost(guest, &host), errSecSuccess);
    EXPECT_EQ(host, top);
    EXPECT_EQ(signing.copyHost(top, &host), errSecCSNoSuchCode);
    EXPECT_EQ(signing.signingIdentifier(top), "com.apple.Safari");

    EXPECT_EQ(signing.checkValidity(top, nullptr), errSecSuccess);
    EXPECT_EQ(signing.checkValidity(top, &team), errSecSuccess);
    // The guest's host satisfies the requirement, but that does not carry over: the guest lists
    // nothing in satisfies, so it fails.
    EXPECT_EQ(signing.checkValidity(guest, &team), errSecCSReqFailed);
    EXPECT_EQ(signing.checkValidity(broken, nullptr), errSecCSUnsigned);
}
