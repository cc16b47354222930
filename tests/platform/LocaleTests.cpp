/*
 * Checks how locales are parsed, printed and chosen, from single names up to the provider in force
 * for the whole process. Names go through Locale::fromName, which gives either a canonical locale
 * or nullopt, and the provider tests build on the same names by feeding them in as environment
 * variables. SystemLocaleProvider takes its variable lookup as a function, so these tests run on a
 * map and don't depend on the machine's settings. The last fixture swaps the process-wide provider
 * and has to put the default back, since that state is shared by later tests.
 */
#include "platform/locale/Locale.h"
#include "platform/locale/LocaleProvider.h"

#include <gtest/gtest.h>

#include <map>

namespace CapturePlatform {
namespace {

using std::nullopt;

// One row of the name table. An expected value of nullopt means that the whole name must be
// refused, not that a part of it is missing.
struct NameCase {
    // Becomes the suffix of the generated test's name, so it has to be unique in its table and
    // made of letters, digits and underscores.
    const char* label;
    std::string name;
    std::optional<Locale> expected;
};

class LocaleNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LocaleNameTest, ParsesPosixAndBcp47Names) {
    const auto& c = GetParam();
    EXPECT_EQ(Locale::fromName(c.name), c.expected);
}

// Codesets, variants and extensions are dropped, while a script modifier is kept:
// "sr_RS.UTF-8@cyrillic" loses ".UTF-8" and gains the script "Cyrl", but "@euro" leaves no trace.
// An empty subtag is different from an unwanted one, so "fr__CA" and "fr-" are refused outright
// instead of being read as "fr". The C and POSIX names carry no language and give nullopt too.
INSTANTIATE_TEST_SUITE_P(
    Names, LocaleNameTest,
    ::testing::Values(
        NameCase{"posix_with_codeset", "fr_CA.UTF-8", Locale{"fr", nullopt, "CA"}},
        NameCase{"posix_plain", "ja_JP", Locale{"ja", nullopt, "JP"}},
        NameCase{"language_only", "de", Locale{"de"}},
        NameCase{"canonical_case", "FR_ca.utf8", Locale{"fr", nullopt, "CA"}},
        NameCase{"bcp47_region", "en-US", Locale{"en", nullopt, "US"}},
        NameCase{"bcp47_script_region", "zh-hans-cn", Locale{"zh", "Hans", "CN"}},
        NameCase{"numeric_region", "es_419.UTF-8", Locale{"es", nullopt, "419"}},
        NameCase{"latin_modifier", "sr_RS@latin", Locale{"sr", "Latn", "RS"}},
        NameCase{"codeset_then_modifier", "sr_RS.UTF-8@cyrillic", Locale{"sr", "Cyrl", "RS"}},
        NameCase{"other_modifier_dropped", "de_DE@euro", Locale{"de", nullopt, "DE"}},
        NameCase{"three_letter_language", "fil_PH", Locale{"fil", nullopt, "PH"}},
        NameCase{"variant_dropped", "ca_ES_valencia", Locale{"ca", nullopt, "ES"}},
        NameCase{"extension_dropped", "en-US-u-hc-h23", Locale{"en", nullopt, "US"}},
        NameCase{"c_locale", "C", nullopt},
        NameCase{"c_utf8", "C.UTF-8", nullopt},
        NameCase{"posix_locale", "POSIX", nullopt},
        NameCase{"empty", "", nullopt},
        NameCase{"codeset_only", ".UTF-8", nullopt},
        NameCase{"missing_language", "_CA", nullopt},
        NameCase{"one_letter_language", "f_CA", nullopt},
        NameCase{"long_language", "french", nullopt},
        NameCase{"empty_subtag", "fr__CA", nullopt},
        NameCase{"trailing_separator", "fr-", nullopt},
        NameCase{"non_ascii", "fr_\xC3\x89T", nullopt},
        NameCase{"path_like", "../../etc", nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// The hour cycle shows up only in identifier(), as a "-u-hc-" suffix after the other subtags. A
// locale without one, such as zh-Hans-CN here, gives the same text from both methods.
TEST(LocaleIdentifierTest, Bcp47WithHourCycleExtension) {
    struct Case {
        Locale locale;
        std::string languageIdentifier;
        std::string identifier;
    };
    const std::vector<Case> table{
        {Locale{"fr", nullopt, "CA", HourCycle::h12}, "fr-CA", "fr-CA-u-hc-h12"},
        {Locale{"ja", nullopt, "JP", HourCycle::h23}, "ja-JP", "ja-JP-u-hc-h23"},
        {Locale{"zh", "Hans", "CN"}, "zh-Hans-CN", "zh-Hans-CN"},
        {Locale{"en", nullopt, nullopt, HourCycle::h11}, "en", "en-u-hc-h11"},
        {Locale{"de", nullopt, nullopt, HourCycle::h24}, "de", "de-u-hc-h24"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(c.locale.languageIdentifier(), c.languageIdentifier);
        EXPECT_EQ(c.locale.identifier(), c.identifier);
    }
}

TEST(HourCycleTest, TextRoundTripAndUnknown) {
    for (auto cycle : {HourCycle::h11, HourCycle::h12, HourCycle::h23, HourCycle::h24}) {
        EXPECT_EQ(hourCycleFromString(toString(cycle)), cycle);
    }
    // Matching is by exact case, unlike the subtags in fromName, where "FR_ca" is accepted.
    EXPECT_EQ(hourCycleFromString("H12"), nullopt);
    EXPECT_EQ(hourCycleFromString(""), nullopt);
}

// Language alone doesn't settle the answer: "en" gives h12 with US and h23 with GB. With no region
// at all, "en" falls back to h12, which the environment cases below rely on.
TEST(HourCycleTest, RegionalDefaultsFromLocaleData) {
    struct Case {
        std::string language;
        std::optional<std::string> region;
        HourCycle expected;
    };
    const std::vector<Case> table{
        {"en", "US", HourCycle::h12}, {"en", "GB", HourCycle::h23}, {"fr", "FR", HourCycle::h23},
        {"ja", "JP", HourCycle::h23}, {"de", "DE", HourCycle::h23}, {"en", nullopt, HourCycle::h12},
    };
    for (const auto& c : table) {
        // A missing region leaves a bare trailing dash in the trace, as in "en-".
        SCOPED_TRACE(c.language + "-" + c.region.value_or(""));
        EXPECT_EQ(defaultHourCycle(c.language, nullopt, c.region), c.expected);
        // A second answer comes from the cache and must agree.
        EXPECT_EQ(defaultHourCycle(c.language, nullopt, c.region), c.expected);
    }
}

using Environment = std::map<std::string, std::string>;

// Builds a provider that sees only the given variables. The lambda holds its own copy of the map,
// so the provider can outlive the argument. An absent name gives nullopt while a variable set to
// "" gives an empty string, and the cases need both.
SystemLocaleProvider providerFor(Environment environment) {
    return SystemLocaleProvider([environment](const std::string& name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return nullopt;
        return it->second;
    });
}

// The locale and the preferred list are separate expectations, because LANGUAGE affects only the
// list.
struct EnvironmentCase {
    const char* label;
    Environment environment;
    Locale locale;
    std::vector<std::string> preferred;
};

class SystemLocaleProviderTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(SystemLocaleProviderTest, ReadsLocaleAndPreferredLanguagesFromEnvironment) {
    const auto& c = GetParam();
    const auto provider = providerFor(c.environment);
    EXPECT_EQ(provider.currentLocale(), c.locale);
    EXPECT_EQ(provider.preferredLanguages(), c.preferred);
}

// The first non-empty value among LC_ALL, LC_MESSAGES and LANG decides the locale, and a C value
// ends the search there with plain English and an empty list. Otherwise LANGUAGE entries come
// first and the locale's own name last: "fr_CA:fr::en" with LANG en_US gives fr-CA, fr, en, en-US.
// Empty, unreadable and repeated entries are left out, so "ja:bad entry:ja_JP:C:ja" shrinks to ja,
// ja-JP.
INSTANTIATE_TEST_SUITE_P(
    Environments, SystemLocaleProviderTest,
    ::testing::Values(
        EnvironmentCase{"lang_only", {{"LANG", "fr_CA.UTF-8"}}, Locale{"fr", nullopt, "CA", HourCycle::h23}, {"fr-CA"}},
        EnvironmentCase{"lc_all_wins",
                        {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
                        Locale{"en", nullopt, "US", HourCycle::h12},
                        {"en-US"}},
        EnvironmentCase{"lc_messages_before_lang",
                        {{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}},
                        Locale{"ja", nullopt, "JP", HourCycle::h23},
                        {"ja-JP"}},
        EnvironmentCase{"empty_values_skipped",
                        {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_GB.UTF-8"}},
                        Locale{"en", nullopt, "GB", HourCycle::h23},
                        {"en-GB"}},
        EnvironmentCase{"language_list_first",
                        {{"LANGUAGE", "fr_CA:fr::en"}, {"LANG", "en_US.UTF-8"}},
                        Locale{"en", nullopt, "US", HourCycle::h12},
                        {"fr-CA", "fr", "en", "en-US"}},
        EnvironmentCase{"language_list_repeats_and_bad_entries_dropped",
                        {{"LANGUAGE", "ja:bad entry:ja_JP:C:ja"}, {"LANG", "ja_JP.UTF-8"}},
                        Locale{"ja", nullopt, "JP", HourCycle::h23},
                        {"ja", "ja-JP"}},
        EnvironmentCase{"c_locale_ignores_language_list",
                        {{"LANGUAGE", "fr"}, {"LANG", "C.UTF-8"}},
                        Locale{"en", nullopt, nullopt, HourCycle::h12},
                        {}},
        EnvironmentCase{"c_stops_the_search", {{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}},
                        Locale{"en", nullopt, nullopt, HourCycle::h12}, {}},
        EnvironmentCase{"nothing_set", {}, Locale{"en", nullopt, nullopt, HourCycle::h12}, {}},
        EnvironmentCase{"unreadable_locale", {{"LANG", "??"}}, Locale{"en", nullopt, nullopt, HourCycle::h12}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

class LocaleProviderSwitchTest : public ::testing::Test {
protected:
    // Runs even when an assertion has ended the test early, so a fixed provider can't leak into
    // tests that follow in the same process.
    void TearDown() override { installLocaleProvider(nullptr); }
};

TEST_F(LocaleProviderSwitchTest, InstalledProviderAnswersUntilRemoved) {
    // The test keeps its own pointer to the provider so that it can change the answers after
    // installing it.
    auto fixed = std::make_shared<FixedLocaleProvider>(Locale{"de", nullopt, "CH", HourCycle::h23},
                                                       std::vector<std::string>{"de-CH", "fr"});
    installLocaleProvider(fixed);
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(userCurrentLocale(), (Locale{"de", nullopt, "CH", HourCycle::h23}));
    EXPECT_EQ(systemPreferredLanguages(), (std::vector<std::string>{"de-CH", "fr"}));

    // Changes made after installation must be visible at once, which shows that the global
    // functions ask the provider again and keep no earlier answer.
    fixed->setCurrentLocale(Locale{"en", nullopt, "AU", HourCycle::h12});
    fixed->setPreferredLanguages({"en-AU"});
    EXPECT_EQ(userCurrentLocale().region, "AU");
    EXPECT_EQ(systemPreferredLanguages(), (std::vector<std::string>{"en-AU"}));

    installLocaleProvider(nullptr);
    // The cast gives null for a provider of another type, so a non-null result shows that removal
    // brought the system provider back.
    EXPECT_NE(dynamic_cast<SystemLocaleProvider*>(currentLocaleProvider().get()), nullptr);
}

}  // namespace
}  // namespace CapturePlatform
