/*
 * Pins down how the app chooses its language, announces a change of it and turns three-language
 * texts into the one shown. There are two shared values, the system language and the current one.
 * The setters post a notification only when the current value changes, while withLanguage swaps
 * the language for the length of a body and posts nothing. Tests that touch this state use a
 * fixture that resets it before and after and records the posts. The others cover functions that
 * depend only on their input, such as identifier matching, French spacing and the JSON form of
 * CaptureText.
 */
#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "foundation/Json.h"
#include "platform/locale/LocaleProvider.h"
#include "platform/notifications/NotificationCenter.h"

namespace CaptureCapability {
namespace {

using CapturePlatform::NotificationCenter;
using std::nullopt;

const std::string kNbsp = "\u00A0";

// Puts the process-wide language back to en/en and counts change posts.
class CaptureAppLanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty list names no supported language, so the system and the current language both
        // become en. The observer is added only afterwards, so a post caused by this reset is not
        // recorded.
        CaptureAppLanguage::adoptSystemLanguage({});
        observer_ = NotificationCenter::defaultCenter().addScopedObserver(
            std::string(CaptureAppLanguage::didChangeNotification), [this](const CapturePlatform::Notification&) {
                // Reading the language inside the call shows the lock is
                // released before posting and the new value is in place.
                seen_.push_back(CaptureAppLanguage::current());
            });
    }
    void TearDown() override {
        // The observer goes first, so that the reset on the next line is not recorded in seen_.
        observer_.reset();
        CaptureAppLanguage::adoptSystemLanguage({});
        CapturePlatform::installLocaleProvider(nullptr);
    }
    std::size_t posts() const { return seen_.size(); }

    NotificationCenter::ScopedObserver observer_;
    // One entry for each post, holding the language that was current during the notification. It
    // gives both the number of posts and their order.
    std::vector<CaptureAppLanguage> seen_;
};

TEST(CaptureAppLanguageCasesTest, CasesInOrderWithRawValues) {
    const auto& cases = CaptureAppLanguage::allCases();
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(cases[0], CaptureAppLanguage::en);
    EXPECT_EQ(cases[1], CaptureAppLanguage::ja);
    EXPECT_EQ(cases[2], CaptureAppLanguage::fr);
    EXPECT_EQ(cases[0].rawValue(), "en");
    EXPECT_EQ(cases[1].rawValue(), "ja");
    EXPECT_EQ(cases[2].rawValue(), "fr");
    const std::unordered_set<CaptureAppLanguage> set(cases.begin(), cases.end());
    EXPECT_EQ(set.size(), 3u);
}

TEST(CaptureAppLanguageCasesTest, RawValueMustMatchExactly) {
    // The rejected rows show that nothing is trimmed, case-folded or cut at a region here, unlike
    // in fromIdentifier, which reads JA_jp as ja.
    const std::vector<std::pair<std::string, std::optional<CaptureAppLanguage>>> table{
        {"en", CaptureAppLanguage::en}, {"ja", CaptureAppLanguage::ja}, {"fr", CaptureAppLanguage::fr},
        {"EN", nullopt},  {"ja-JP", nullopt}, {" fr", nullopt}, {"", nullopt}, {"de", nullopt}};
    for (const auto& [text, expected] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CaptureAppLanguage::fromRawValue(text), expected);
    }
}

TEST(CaptureAppLanguageCasesTest, JsonUsesRawValue) {
    namespace json = CaptureFoundation::json;
    EXPECT_EQ(json::encodeValue(CaptureAppLanguage(CaptureAppLanguage::ja)), CaptureFoundation::JsonValue("ja"));
    EXPECT_EQ(json::decode<CaptureAppLanguage>(CaptureFoundation::JsonValue("fr")), CaptureAppLanguage::fr);
    // An unknown raw value must fail to decode rather than fall back to en.
    EXPECT_THROW(json::decode<CaptureAppLanguage>(CaptureFoundation::JsonValue("de")),
                 CaptureFoundation::JsonDecodingError);
}

TEST(CaptureAppLanguageMatchingTest, IdentifierMatching) {
    // A supported code has to stand as a whole part between hyphens or underscores, in upper or
    // lower case. So --ja-- gives ja, while fra and jav only begin like a supported code and give
    // en. Input with no part at all, such as _-_, gives en as well.
    const std::vector<std::pair<std::optional<std::string>, CaptureAppLanguage>> table{
        {nullopt, CaptureAppLanguage::en},  {"", CaptureAppLanguage::en},
        {"-", CaptureAppLanguage::en},      {"_-_", CaptureAppLanguage::en},
        {"JA_jp", CaptureAppLanguage::ja},  {"fr-CA", CaptureAppLanguage::fr},
        {"FR", CaptureAppLanguage::fr},     {"--ja--", CaptureAppLanguage::ja},
        {"de", CaptureAppLanguage::en},     {"en-GB", CaptureAppLanguage::en},
        {"fra", CaptureAppLanguage::en},    {"jav", CaptureAppLanguage::en},
        {"zh_Hant_TW", CaptureAppLanguage::en}};
    for (const auto& [identifier, expected] : table) {
        SCOPED_TRACE(identifier.value_or("<none>"));
        const std::optional<std::string_view> view =
            identifier ? std::optional<std::string_view>(*identifier) : nullopt;
        EXPECT_EQ(CaptureAppLanguage::fromIdentifier(view), expected);
    }
}

TEST(CaptureAppLanguageMatchingTest, PreferredTakesFirstSupported) {
    // Unsupported and empty entries are skipped, not read as en. The list with an empty entry, a
    // hyphen, ja_JP and fr therefore passes over two entries and takes ja. EN-us is a real match
    // for en, so the ja after it is not taken. With no match at all the result is en.
    const std::vector<std::pair<std::vector<std::string>, CaptureAppLanguage>> table{
        {{"de-DE", "fr-CA", "en-US"}, CaptureAppLanguage::fr},
        {{"zh-Hans"}, CaptureAppLanguage::en},
        {{}, CaptureAppLanguage::en},
        {{"", "-", "ja_JP", "fr"}, CaptureAppLanguage::ja},
        {{"EN-us", "ja"}, CaptureAppLanguage::en},
        {{"jav", "fra", "fr"}, CaptureAppLanguage::fr},
    };
    for (const auto& [list, expected] : table) {
        EXPECT_EQ(CaptureAppLanguage::preferred(list), expected);
    }
}

TEST(CaptureAppLanguageMatchingTest, ResolveAcceptsOnlySavedExactRawValues) {
    struct Case {
        std::optional<std::string> account;
        bool isSaved;
        CaptureAppLanguage fallback;
        CaptureAppLanguage expected;
    };
    // The account value counts only if isSaved is true and the text is an exact raw value;
    // otherwise the fallback is returned. That is why ja-JP gives the fallback fr, although
    // identifier matching would read it as ja. The row with en and fallback ja shows that a saved
    // en is a choice, not a missing value.
    const std::vector<Case> table{
        {"ja", false, CaptureAppLanguage::fr, CaptureAppLanguage::fr},
        {"ja-JP", true, CaptureAppLanguage::fr, CaptureAppLanguage::fr},
        {"JA", true, CaptureAppLanguage::en, CaptureAppLanguage::en},
        {"fr", true, CaptureAppLanguage::en, CaptureAppLanguage::fr},
        {"en", true, CaptureAppLanguage::ja, CaptureAppLanguage::en},
        {nullopt, true, CaptureAppLanguage::ja, CaptureAppLanguage::ja},
        {"", true, CaptureAppLanguage::ja, CaptureAppLanguage::ja},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.account.value_or("<none>"));
        EXPECT_EQ(CaptureAppLanguage::resolve(c.account, c.isSaved, c.fallback), c.expected);
    }
}

TEST(CaptureAppLanguageTypographyTest, FrenchSpacingTable) {
    // Only a plain space already next to a mark is replaced: before ? ! : ; and the closing
    // guillemet, and after the opening one. No space is added where the text has none, and an
    // existing no-break space is kept. In the row with an opening guillemet and a question mark,
    // one space touches both marks and is still replaced by a single character.
    const std::vector<std::pair<std::string, std::string>> table{
        {"Prêt ?", "Prêt" + kNbsp + "?"},
        {"Attention !", "Attention" + kNbsp + "!"},
        {"Note : ok ; fin", "Note" + kNbsp + ": ok" + kNbsp + "; fin"},
        {"« Réunion »", "«" + kNbsp + "Réunion" + kNbsp + "»"},
        {"Oui  !", "Oui " + kNbsp + "!"},  // of two spaces only the one next to the mark
        {"Quoi ? Vraiment ?", "Quoi" + kNbsp + "? Vraiment" + kNbsp + "?"},
        {"Sans espace?", "Sans espace?"},
        {"Déjà" + kNbsp + "?", "Déjà" + kNbsp + "?"},
        {"« ?", "«" + kNbsp + "?"},
        {"", ""},
        {"Aucun signe", "Aucun signe"},
    };
    for (const auto& [input, expected] : table) {
        SCOPED_TRACE(input);
        EXPECT_EQ(CaptureAppLanguage::frenchTypography(input), expected);
    }
    // The wide no-break space, not the narrow one.
    EXPECT_EQ(CaptureAppLanguage::frenchTypography("a ?").find("\u202F"), std::string::npos);
}

TEST_F(CaptureAppLanguageTest, ResolutionPerLanguageAppliesTypographyOnlyToFrench) {
    const CaptureText text{"Ready ?", "準備 ?", "Prêt ?"};
    // All three texts end in the same space and question mark, so the spacing must depend on the
    // language and not on the text. The calls to tr and resolved take the language from
    // setCurrent, while pick belongs to the language value itself.
    const std::vector<std::pair<CaptureAppLanguage, std::string>> table{
        {CaptureAppLanguage::en, "Ready ?"},
        {CaptureAppLanguage::ja, "準備 ?"},
        {CaptureAppLanguage::fr, "Prêt" + kNbsp + "?"},
    };
    for (const auto& [language, expected] : table) {
        SCOPED_TRACE(std::string(language.rawValue()));
        CaptureAppLanguage::setCurrent(language);
        EXPECT_EQ(tr(text.en, text.ja, text.fr), expected);
        EXPECT_EQ(text.resolved(), expected);
        EXPECT_EQ(language.pick(text.en, text.ja, text.fr), expected);
    }
    // The stored French text keeps its plain spaces.
    EXPECT_EQ(text.fr, "Prêt ?");
}

TEST_F(CaptureAppLanguageTest, SettingCurrentPostsOnlyOnChange) {
    // SetUp leaves the current language at en, so this call changes nothing. Of the next three
    // calls the repeated ja is silent too, which leaves the posts ja and fr.
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::en);
    EXPECT_EQ(posts(), 0u);
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::ja);
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::ja);
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::fr);
    EXPECT_EQ(seen_, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::ja, CaptureAppLanguage::fr}));
    // The system language is kept apart from the current one, so setCurrent must not move it.
    EXPECT_EQ(CaptureAppLanguage::system(), CaptureAppLanguage::en);
}

TEST_F(CaptureAppLanguageTest, AdoptingSystemLanguageEqualToCurrentPostsNothingButStoresSystem) {
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::fr);
    seen_.clear();
    // The list resolves to fr, which is already current, so there is no post even though the
    // stored system language moves from en to fr.
    CaptureAppLanguage::adoptSystemLanguage({"fr-FR", "en"});
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(CaptureAppLanguage::system(), CaptureAppLanguage::fr);
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::fr);

    // Here de is skipped and ja taken. It differs from the current fr, so one post follows and
    // both values end as ja.
    CaptureAppLanguage::adoptSystemLanguage({"de", "ja-JP"});
    EXPECT_EQ(seen_, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::ja}));
    EXPECT_EQ(CaptureAppLanguage::system(), CaptureAppLanguage::ja);
}

TEST_F(CaptureAppLanguageTest, AccountLanguageAndSystemFallback) {
    // Makes ja the system language, so that a later return to it cannot be confused with the
    // default en.
    CaptureAppLanguage::adoptSystemLanguage({"ja"});
    seen_.clear();
    CaptureAppLanguage::adoptAccountLanguage("fr", true);
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::fr);
    CaptureAppLanguage::adoptAccountLanguage("fr", true);  // unchanged: no post
    CaptureAppLanguage::adoptAccountLanguage(nullopt, true);  // back to the system language
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::ja);
    CaptureAppLanguage::adoptAccountLanguage("en", false);  // not saved: stays on the system language
    // Four calls give two posts: fr when the account language is taken, and ja when its absence
    // brings back the system language.
    EXPECT_EQ(seen_, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::fr, CaptureAppLanguage::ja}));
    EXPECT_EQ(CaptureAppLanguage::system(), CaptureAppLanguage::ja);
}

TEST_F(CaptureAppLanguageTest, UseSystemLanguagePostsWhenItDiffers) {
    CaptureAppLanguage::adoptSystemLanguage({"fr"});
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::en);
    seen_.clear();
    // The first call moves the current language from en to fr and posts; the second finds the two
    // equal and stays silent.
    CaptureAppLanguage::useSystemLanguage();
    CaptureAppLanguage::useSystemLanguage();
    EXPECT_EQ(seen_, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::fr}));
}

TEST_F(CaptureAppLanguageTest, WithLanguageGivesResultRestoresAndPostsNothing) {
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::ja);
    seen_.clear();
    // The body runs under fr, so tr picks the third text and applies French spacing to it. The
    // string is then handed out as the result of withLanguage.
    const std::string inside =
        CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [] { return tr("a ?", "b", "c ?"); });
    EXPECT_EQ(inside, "c" + kNbsp + "?");
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::ja);
    EXPECT_EQ(posts(), 0u);

    int calls = 0;
    // This body returns nothing, so withLanguage must also work without a result to pass on.
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::ja);
}

TEST_F(CaptureAppLanguageTest, WithLanguageRestoresWhenBodyThrows) {
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::fr);
    seen_.clear();
    // The lambda states int as its return type because its body only throws. The exception must
    // reach the caller, with the former language back in place.
    EXPECT_THROW(CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja,
                                                  []() -> int { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::fr);
    EXPECT_EQ(posts(), 0u);
}

TEST_F(CaptureAppLanguageTest, WithLanguageNestsOnOneThread) {
    std::vector<CaptureAppLanguage> observed;
    // The inner call must restore ja, the language of the outer body, and not the en from before
    // both calls, hence the order ja, fr, ja, en. If a lock is held while a body runs, the same
    // thread must be able to take it again, or the inner call would never return.
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [&] {
        observed.push_back(CaptureAppLanguage::current());
        CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [&] { observed.push_back(CaptureAppLanguage::current()); });
        observed.push_back(CaptureAppLanguage::current());
    });
    observed.push_back(CaptureAppLanguage::current());
    EXPECT_EQ(observed, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::ja, CaptureAppLanguage::fr,
                                                         CaptureAppLanguage::ja, CaptureAppLanguage::en}));
}

// Two overlapping calls on different threads, the second starting while the
// first runs and lasting past its end: each body sees its own language for
// its whole run, and the language ends where it began.
TEST_F(CaptureAppLanguageTest, OverlappingWithLanguageOnTwoThreadsEndsWhereItBegan) {
    CaptureAppLanguage::setCurrent(CaptureAppLanguage::en);
    seen_.clear();
    for (int round = 0; round < 5; ++round) {
        // These three signals order a round. firstEntered holds back the second thread until the
        // first body runs, secondStarted keeps that body running until the second thread is about
        // to call withLanguage, and firstDone keeps the second body running until the first call
        // has returned.
        std::promise<void> firstEntered;
        std::atomic<bool> secondStarted{false};
        std::atomic<bool> firstDone{false};
        CaptureAppLanguage firstSawAtEnd = CaptureAppLanguage::en;
        CaptureAppLanguage secondSawAtEnd = CaptureAppLanguage::en;

        std::thread first([&] {
            CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [&] {
                firstEntered.set_value();
                while (!secondStarted.load()) std::this_thread::yield();
                // Give the second thread time to enter, if it could.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                firstSawAtEnd = CaptureAppLanguage::current();
            });
            // Set after withLanguage has returned, not inside its body. The first thread does not
            // wait for the second body to begin, so the round ends whether the two calls run side
            // by side or one after the other.
            firstDone.store(true);
        });
        firstEntered.get_future().wait();
        std::thread second([&] {
            secondStarted.store(true);
            CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [&] {
                while (!firstDone.load()) std::this_thread::yield();
                secondSawAtEnd = CaptureAppLanguage::current();
            });
        });
        first.join();
        second.join();
        EXPECT_EQ(firstSawAtEnd, CaptureAppLanguage::ja);
        EXPECT_EQ(secondSawAtEnd, CaptureAppLanguage::fr);
        EXPECT_EQ(CaptureAppLanguage::current(), CaptureAppLanguage::en);
    }
    EXPECT_EQ(posts(), 0u);
}

TEST_F(CaptureAppLanguageTest, LocaleTakesLanguageFromAppAndRegionHourCycleFromUser) {
    CapturePlatform::installLocaleProvider(std::make_shared<CapturePlatform::FixedLocaleProvider>(
        CapturePlatform::Locale{"de", "Latn", "CH", CapturePlatform::HourCycle::h23}, std::vector<std::string>{}));
    const auto locale = CaptureAppLanguage(CaptureAppLanguage::fr).locale();
    // The region CH and the hour cycle h23 come from the user's locale, while de gives way to fr.
    // The script Latn is dropped along with the language it came with.
    EXPECT_EQ(locale, (CapturePlatform::Locale{"fr", nullopt, "CH", CapturePlatform::HourCycle::h23}));
    EXPECT_EQ(locale.identifier(), "fr-CH-u-hc-h23");

    CapturePlatform::installLocaleProvider(std::make_shared<CapturePlatform::FixedLocaleProvider>(
        CapturePlatform::Locale{"en", nullopt, "US", CapturePlatform::HourCycle::h12}, std::vector<std::string>{}));
    EXPECT_EQ(CaptureAppLanguage(CaptureAppLanguage::ja).locale().identifier(), "ja-US-u-hc-h12");
}

TEST(CaptureTextTest, VerbatimAndEach) {
    EXPECT_EQ(CaptureText::verbatim("Kelbrin"), (CaptureText{"Kelbrin", "Kelbrin", "Kelbrin"}));
    std::vector<CaptureAppLanguage> order;
    // The function is called once for each language, en first and fr last. The recorded order
    // would also reveal a repeated call.
    const auto text = CaptureText::each([&](CaptureAppLanguage language) {
        order.push_back(language);
        return "t-" + std::string(language.rawValue());
    });
    EXPECT_EQ(text, (CaptureText{"t-en", "t-ja", "t-fr"}));
    EXPECT_EQ(order, (std::vector<CaptureAppLanguage>{CaptureAppLanguage::en, CaptureAppLanguage::ja,
                                                      CaptureAppLanguage::fr}));
}

TEST(CaptureTextTest, EqualityAndHashTakeAllThreeTexts) {
    const CaptureText base{"a", "b", "c"};
    // The first three differ from base in one field each; the last swaps two texts and would catch
    // a comparison that ignores position. The set size of 5 rests on equality, since a set keeps
    // unequal items even when their hashes collide.
    const std::vector<CaptureText> others{{"x", "b", "c"}, {"a", "x", "c"}, {"a", "b", "x"}, {"b", "a", "c"}};
    std::unordered_set<CaptureText> set{base};
    for (const auto& other : others) {
        EXPECT_NE(base, other);
        set.insert(other);
    }
    EXPECT_EQ(set.size(), 1 + others.size());
    EXPECT_EQ(std::hash<CaptureText>{}(base), std::hash<CaptureText>{}(CaptureText{"a", "b", "c"}));
}

TEST(CaptureTextTest, EncodesKeysInOrderEnJaFr) {
    const CaptureText text{"Stop / go", "停止", "Arrêter ?"};
    // The comparison is on the text, so keys sorted as en, fr, ja would fail. The encoder writes
    // the slash with a backslash and leaves Japanese and accented letters as they are.
    EXPECT_EQ(CaptureFoundation::json::encode(text.toJson()),
              "{\"en\":\"Stop \\/ go\",\"ja\":\"停止\",\"fr\":\"Arrêter ?\"}");
    EXPECT_EQ(CaptureText::fromJson(text.toJson()), text);
}

TEST(CaptureTextTest, DecodingRequiresThreeStringsAndIgnoresOtherKeys) {
    namespace json = CaptureFoundation::json;
    // Key order and extra keys do not matter. A missing, null or non-string value does, and so
    // does a top level that is not an object. Rows with nullopt must throw.
    const std::vector<std::pair<std::string, std::optional<CaptureText>>> table{
        {R"({"fr":"c","ja":"b","en":"a"})", CaptureText{"a", "b", "c"}},
        {R"({"en":"a","ja":"b","fr":"c","de":"d"})", CaptureText{"a", "b", "c"}},
        {R"({"en":"a","ja":"b"})", nullopt},
        {R"({"en":"a","fr":"c"})", nullopt},
        {R"({"en":"a","ja":"b","fr":null})", nullopt},
        {R"({"en":"a","ja":"b","fr":3})", nullopt},
        {R"({"en":["a"],"ja":"b","fr":"c"})", nullopt},
        {R"(["a","b","c"])", nullopt},
        {R"("abc")", nullopt},
    };
    for (const auto& [text, expected] : table) {
        SCOPED_TRACE(text);
        // Every row is valid JSON and is parsed outside the expectations, so the error expected
        // below comes from decoding and not from parsing.
        const auto value = json::parse(text);
        if (expected) {
            EXPECT_EQ(CaptureText::fromJson(value), *expected);
            EXPECT_EQ(json::decode<CaptureText>(value), *expected);
        } else {
            EXPECT_THROW(CaptureText::fromJson(value), CaptureFoundation::JsonDecodingError);
        }
    }
}

}  // namespace
}  // namespace CaptureCapability
