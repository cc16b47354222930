/*
 * Checks when ownership evidence ties an audio process to a selected application, and how that
 * evidence passes through JSON. The first test runs a table through provesOwnership with one fixed
 * question: Safari as the selection, 40 as its process id and two known hosts. The second encodes
 * values, parses them back, and then damages one key at a time to see decoding throw.
 */
#include <gtest/gtest.h>

#include "capture_capability/AudioProcessOwnership.h"
#include "foundation/Json.h"

using namespace CaptureCapability;

namespace {
const std::set<std::string> kKnown{"com.apple.Safari", "com.google.Chrome"};
}

TEST(AudioProcessOwnershipTest, ProofByLineageOrSigning) {
    struct Case {
        const char* what;
        AudioProcessOwnership ownership;
        bool proves;
    };
    // Values are listed as ancestor process ids, lineage verified, signing hosts, signing
    // verified, ambiguous. {50, 40} proves ownership because it contains the selected id 40 and
    // the lineage flag is true; {51} does not contain it. Two known signing hosts cancel even a
    // verified lineage through 40.
    const Case cases[] = {
        {"verified lineage through a selected process", {{50, 40}, true, {}, false, false}, true},
        {"unverified lineage through a selected process", {{50, 40}, false, {}, false, false}, false},
        {"verified lineage elsewhere", {{51}, true, {}, false, false}, false},
        {"verified signing by the selected application", {{}, false, {"com.apple.Safari"}, true, false}, true},
        {"signing names it but is not verified", {{}, false, {"com.apple.Safari"}, false, false}, false},
        {"signing by an unknown host only", {{}, false, {"com.example.Other"}, true, false}, false},
        {"two known hosts even with lineage", {{40}, true, {"com.apple.Safari", "com.google.Chrome"}, true, false}, false},
        {"ambiguous with both proofs", {{40}, true, {"com.apple.Safari"}, true, true}, false},
        {"unavailable", AudioProcessOwnership::unavailable(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ownership.provesOwnership("com.apple.Safari", {40}, kKnown), c.proves) << c.what;
    }
}

TEST(AudioProcessOwnershipTest, JsonHasExactlyTheFiveKeys) {
    auto json = AudioProcessOwnership::unavailable().toJson();
    // Comparing the whole text fixes the order of the keys as well as their names.
    EXPECT_EQ(CaptureFoundation::json::encode(json),
              R"({"ancestorPIDs":[],"lineageVerified":false,"signingHostBundleIdentifiers":[],"signingVerified":false,"isAmbiguous":false})");
    AudioProcessOwnership ownership{{12, 1}, true, {"com.apple.Safari"}, true, false};
    auto text = CaptureFoundation::json::encode(ownership.toJson());
    auto parsed = CaptureFoundation::json::parse(text);
    // Decoding must tolerate a key it does not know, so the value still comes back equal.
    parsed["extra"] = 1;
    EXPECT_EQ(AudioProcessOwnership::fromJson(parsed), ownership);
    for (const char* key : {"ancestorPIDs", "lineageVerified", "signingHostBundleIdentifiers", "signingVerified", "isAmbiguous"}) {
        auto missing = ownership.toJson();
        // Every key is required; a missing one throws instead of falling back to a default.
        missing.erase(key);
        EXPECT_THROW(AudioProcessOwnership::fromJson(missing), CaptureFoundation::JsonDecodingError) << key;
    }
    auto wrongType = ownership.toJson();
    wrongType["isAmbiguous"] = "no";
    EXPECT_THROW(AudioProcessOwnership::fromJson(wrongType), CaptureFoundation::JsonDecodingError);
}
