/*
 * Keeps the process-wide app and system languages, chooses them from system identifiers or an
 * account setting, and resolves three-language texts against the current one. Lasting changes go
 * through `changeCurrent`, which swaps the value under the lock and posts after releasing it;
 * temporary ones call `exchangeCurrent` directly and so stay silent. Texts flow from `tr` or
 * `CaptureText::resolved` through `pick`, where French spacing is applied.
 */
#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"

#include "foundation/Json.h"
#include "platform/locale/LocaleProvider.h"
#include "platform/notifications/NotificationCenter.h"

namespace CaptureCapability {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

constexpr std::string_view kNoBreakSpace = "\u00A0";

// Indexed by the enumerator's value in `rawValue`, so the order must match `Value`: en 0, ja 1, fr
// 2.
constexpr std::array<std::string_view, 3> kRawValues{"en", "ja", "fr"};

// The app language and the system's, each read or written alone under a
// small lock that is never held across two steps. Created on first use and
// never freed.
struct LanguageState {
    std::mutex lock;
    CaptureAppLanguage current = CaptureAppLanguage::en;
    CaptureAppLanguage system = CaptureAppLanguage::en;
};

LanguageState& state() {
    // Left allocated so that code running during static destruction can still read the language.
    static auto* shared = new LanguageState();
    return *shared;
}

// Serializes the bodies of withLanguage across threads.
std::recursive_mutex& withLanguageLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Writes `current` and gives back the value it replaced.
CaptureAppLanguage exchangeCurrent(CaptureAppLanguage language) {
    // Reading and writing under one lock gives each caller exactly the value its own write
    // replaced, which both the change test and the later restore depend on.
    auto& shared = state();
    std::lock_guard guard(shared.lock);
    const CaptureAppLanguage previous = shared.current;
    shared.current = language;
    return previous;
}

void postDidChange() {
    CapturePlatform::NotificationCenter::defaultCenter().post(
        std::string(CaptureAppLanguage::didChangeNotification));
}

// Sets `current`; posts when the write replaced a different language.
void changeCurrent(CaptureAppLanguage language) {
    const CaptureAppLanguage previous = exchangeCurrent(language);
    // The state lock is not recursive and is already free here, so an observer may call
    // `current()` or `setCurrent` from inside the notification.
    if (previous != language) postDidChange();
}

// The identifier lower-cased and split at "-" and "_", empty pieces
// dropped; only the first piece matters to callers.
std::optional<std::string> firstSubtag(std::string_view identifier) {
    // Leading separators are skipped, so "_fr-CA" gives "fr", while "" and "--" give nothing.
    std::size_t start = 0;
    while (start < identifier.size() && (identifier[start] == '-' || identifier[start] == '_')) ++start;
    if (start == identifier.size()) return std::nullopt;
    std::size_t end = start;
    while (end < identifier.size() && identifier[end] != '-' && identifier[end] != '_') ++end;
    std::string piece(identifier.substr(start, end - start));
    for (char& c : piece) {
        // Only ASCII letters are folded, which keeps the result independent of the C locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return piece;
}

// `from` must not be empty, since an empty match would be found at every position and the loop
// would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Continues after the inserted text, so a replacement is not searched again. In "Quoi ?"
        // the match at byte 4 becomes three bytes and the search resumes at 7.
        position += to.size();
    }
}

}  // namespace

// ---- CaptureAppLanguage ---------------------------------------------------

std::string_view CaptureAppLanguage::rawValue() const { return kRawValues[static_cast<std::size_t>(value_)]; }

std::optional<CaptureAppLanguage> CaptureAppLanguage::fromRawValue(std::string_view rawValue) {
    for (const auto language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

CaptureAppLanguage CaptureAppLanguage::fromIdentifier(std::optional<std::string_view> identifier) {
    if (!identifier) return en;
    const auto first = firstSubtag(*identifier);
    if (!first) return en;
    if (*first == "ja") return ja;
    if (*first == "fr") return fr;
    return en;
}

const std::array<CaptureAppLanguage, 3>& CaptureAppLanguage::allCases() {
    static constexpr std::array<CaptureAppLanguage, 3> cases{en, ja, fr};
    return cases;
}

CaptureAppLanguage CaptureAppLanguage::preferred(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        const auto first = firstSubtag(identifier);
        if (!first) continue;
        // Unsupported languages are passed over rather than turned into en as `fromIdentifier`
        // would do: "de-DE", "fr-CA" gives fr.
        if (auto language = fromRawValue(*first)) return *language;
    }
    return en;
}

CaptureAppLanguage CaptureAppLanguage::current() {
    auto& shared = state();
    std::lock_guard guard(shared.lock);
    return shared.current;
}

void CaptureAppLanguage::setCurrent(CaptureAppLanguage language) { changeCurrent(language); }

CaptureAppLanguage CaptureAppLanguage::system() {
    auto& shared = state();
    std::lock_guard guard(shared.lock);
    return shared.system;
}

void CaptureAppLanguage::adoptSystemLanguage(const std::vector<std::string>& identifiers) {
    const CaptureAppLanguage language = preferred(identifiers);
    {
        auto& shared = state();
        std::lock_guard guard(shared.lock);
        // Stored before `current` changes, so an observer of the notification already reads the
        // new system language. The lock must end with this block, because `changeCurrent` takes it
        // again.
        shared.system = language;
    }
    changeCurrent(language);
}

CaptureAppLanguage CaptureAppLanguage::resolve(const std::optional<std::string>& accountLanguage, bool isSaved,
                                               CaptureAppLanguage system) {
    if (!accountLanguage || !isSaved) return system;
    // The match is exact, without subtag splitting or case folding: a saved "fr-CA" or "FR" falls
    // back to the system language.
    return fromRawValue(*accountLanguage).value_or(system);
}

void CaptureAppLanguage::adoptAccountLanguage(const std::optional<std::string>& accountLanguage, bool isSaved) {
    changeCurrent(resolve(accountLanguage, isSaved, system()));
}

void CaptureAppLanguage::useSystemLanguage() { changeCurrent(system()); }

// `serial_` is declared before `previous_`, so the lock is held before the language is exchanged.
CaptureAppLanguage::TemporaryLanguage::TemporaryLanguage(CaptureAppLanguage language)
    : serial_(withLanguageLock()), previous_(exchangeCurrent(language).value()) {}

// The body runs before the members are destroyed, so the language is restored while the
// `withLanguage` lock is still held.
CaptureAppLanguage::TemporaryLanguage::~TemporaryLanguage() { exchangeCurrent(previous_); }

CapturePlatform::Locale CaptureAppLanguage::locale() const {
    const CapturePlatform::Locale user = CapturePlatform::userCurrentLocale();
    // Text language and regional habits are kept apart: a user in region JP with the app in
    // English gets "en" with JP and that user's hour cycle.
    return CapturePlatform::Locale{std::string(rawValue()), std::nullopt, user.region, user.hourCycle};
}

std::string CaptureAppLanguage::pick(std::string_view en, std::string_view ja, std::string_view fr) const {
    switch (value_) {
        case Value::en: return std::string(en);
        case Value::ja: return std::string(ja);
        case Value::fr: return frenchTypography(fr);
    }
    // Reached only for a value outside the three enumerators, as each case returns.
    return std::string(en);
}

// Only the one space touching the mark changes; a mark written without a space gets none added. In
// "« »" the opening rule takes the single space and the closing rule then finds nothing.
std::string CaptureAppLanguage::frenchTypography(std::string_view text) {
    std::string out(text);
    const std::string nbsp(kNoBreakSpace);
    // Applied one after another to the whole text, as written.
    replaceAll(out, " ?", nbsp + "?");
    replaceAll(out, " !", nbsp + "!");
    replaceAll(out, " :", nbsp + ":");
    replaceAll(out, " ;", nbsp + ";");
    replaceAll(out, "\u00AB ", "\u00AB" + nbsp);
    replaceAll(out, " \u00BB", nbsp + "\u00BB");
    return out;
}

std::string_view toString(CaptureAppLanguage language) { return language.rawValue(); }

// The unnamed pointer is not read; its type alone tells this overload from those for other types.
std::optional<CaptureAppLanguage> fromString(std::string_view text, CaptureAppLanguage*) {
    return CaptureAppLanguage::fromRawValue(text);
}

std::string tr(std::string_view en, std::string_view ja, std::string_view fr) {
    return CaptureAppLanguage::current().pick(en, ja, fr);
}

// ---- CaptureText ----------------------------------------------------------

CaptureText CaptureText::verbatim(std::string text) { return CaptureText{text, text, text}; }

CaptureText CaptureText::each(const std::function<std::string(CaptureAppLanguage)>& text) {
    CaptureText result;
    // Separate statements fix the order of the calls, which matters when `text` has side effects.
    result.en = text(CaptureAppLanguage::en);
    result.ja = text(CaptureAppLanguage::ja);
    result.fr = text(CaptureAppLanguage::fr);
    return result;
}

std::string CaptureText::resolved() const { return tr(en, ja, fr); }

JsonValue CaptureText::toJson() const {
    JsonValue object = JsonValue::object();
    // French is written as stored, with plain spaces, so a round trip through JSON leaves the text
    // equal.
    json::put(object, "en", en);
    json::put(object, "ja", ja);
    json::put(object, "fr", fr);
    return object;
}

CaptureText CaptureText::fromJson(const JsonValue& value) {
    return CaptureText{json::required<std::string>(value, "en"), json::required<std::string>(value, "ja"),
                       json::required<std::string>(value, "fr")};
}

}  // namespace CaptureCapability

std::size_t std::hash<CaptureCapability::CaptureAppLanguage>::operator()(
    const CaptureCapability::CaptureAppLanguage& language) const noexcept {
    // Each language has its own raw text, so equal languages hash alike.
    return std::hash<std::string_view>{}(language.rawValue());
}

std::size_t std::hash<CaptureCapability::CaptureText>::operator()(
    const CaptureCapability::CaptureText& text) const noexcept {
    std::size_t seed = 0;
    for (const std::string* part : {&text.en, &text.ja, &text.fr}) {
        // Mixing in the shifted seed makes position count, so swapping two different texts
        // normally changes the hash. The three parts are the same ones `operator==` compares.
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
