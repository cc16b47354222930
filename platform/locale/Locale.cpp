/*
 * Parses locale names into canonical subtags, writes them back as BCP-47 and asks ICU which hour
 * cycle a locale uses. Parsing cuts off the codeset and modifier, splits the rest at its
 * separators and walks the pieces from left to right, so a script is recognised only ahead of the
 * region. The letter helpers handle ASCII alone and do not depend on the C library's current
 * locale. Hour cycle answers are shared by the whole process in a cache behind a mutex.
 */
#include "platform/locale/Locale.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace CapturePlatform {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Empty text gives false, where std::all_of alone would give true.
bool allOf(std::string_view text, bool (*predicate)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string uppered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

std::string titled(std::string_view text) {
    std::string out = lowered(text);
    if (!out.empty()) out[0] = upper(out[0]);
    return out;
}

// The loop runs one step past the last character so that the final piece is pushed too. Empty
// pieces are kept: "fr__CA" gives "fr", "" and "CA", which lets fromName refuse the name. The
// pieces are views into the text and must not outlive it.
std::vector<std::string_view> splitSubtags(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '_' || text[i] == '-') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

bool isAlphanumeric(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

}  // namespace

std::string_view toString(HourCycle cycle) {
    switch (cycle) {
        case HourCycle::h11: return "h11";
        case HourCycle::h12: return "h12";
        case HourCycle::h23: return "h23";
        case HourCycle::h24: return "h24";
    }
    return "h23";
}

// Compares against toString, so both directions share one spelling. The match is exact: "h12" is
// found, "H12" is not.
std::optional<HourCycle> hourCycleFromString(std::string_view text) {
    for (auto cycle : {HourCycle::h11, HourCycle::h12, HourCycle::h23, HourCycle::h24}) {
        if (toString(cycle) == text) return cycle;
    }
    return std::nullopt;
}

std::string Locale::languageIdentifier() const {
    std::string out = language;
    if (script) out.append("-").append(*script);
    if (region) out.append("-").append(*region);
    return out;
}

std::string Locale::identifier() const {
    std::string out = languageIdentifier();
    if (hourCycle) out.append("-u-hc-").append(toString(*hourCycle));
    return out;
}

std::optional<Locale> Locale::fromName(std::string_view name) {
    // "sr_RS.UTF-8@latin" gives the base "sr_RS" and the modifier "latin". Without "." or "@" the
    // position is npos, and substr then takes the whole name.
    const auto baseEnd = name.find_first_of(".@");
    const std::string_view base = name.substr(0, baseEnd);
    std::string_view modifier;
    if (const auto at = name.find('@'); at != std::string_view::npos) modifier = name.substr(at + 1);

    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;

    const auto pieces = splitSubtags(base);
    if (std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) {
        return std::nullopt;
    }
    // splitSubtags gives at least one piece, so front() exists.
    if (pieces.front().size() < 2 || pieces.front().size() > 3 || !allOf(pieces.front(), isAsciiLetter)) {
        return std::nullopt;
    }

    Locale locale;
    locale.language = lowered(pieces.front());
    std::size_t next = 1;
    // Length tells script from region. In "zh-Hans-CN" the four letters "Hans" are the script and
    // "CN" is tested next; in "zh-CN" nothing is consumed here, so "CN" is still the piece tested
    // as the region.
    if (next < pieces.size() && pieces[next].size() == 4 && allOf(pieces[next], isAsciiLetter)) {
        locale.script = titled(pieces[next]);
        ++next;
    }
    if (next < pieces.size()) {
        const auto piece = pieces[next];
        if ((piece.size() == 2 && allOf(piece, isAsciiLetter)) || (piece.size() == 3 && allOf(piece, isAsciiDigit))) {
            locale.region = uppered(piece);
            ++next;
        }
    }
    // What follows (variants, extensions) must still be well formed; it is
    // not kept.
    for (; next < pieces.size(); ++next) {
        // A piece that did not fit as script or region lands here as well. In "ca-ES-valencia" the
        // eight-letter variant passes and is dropped; a ninth character would make the whole name
        // unreadable.
        if (pieces[next].size() > 8 || !allOf(pieces[next], isAlphanumeric)) return std::nullopt;
    }

    // A script written in the name wins over the modifier. "sr_RS@latin" has none, so it becomes
    // "sr-Latn-RS".
    if (!locale.script && !modifier.empty()) {
        const auto lowerModifier = lowered(modifier);
        if (lowerModifier == "latin") locale.script = "Latn";
        else if (lowerModifier == "cyrillic") locale.script = "Cyrl";
    }
    return locale;
}

std::optional<HourCycle> defaultHourCycle(std::string_view language,
                                          const std::optional<std::string>& script,
                                          const std::optional<std::string>& region) {
    // Building a pattern generator loads locale data: each answer is kept.
    using Key = std::tuple<std::string, std::string, std::string>;
    static std::mutex cacheMutex;
    // Never destroyed, so a call made while other statics are torn down at exit still finds the
    // map.
    static auto* cache = new std::map<Key, std::optional<HourCycle>>();
    // An absent script or region is keyed as an empty string.
    const Key key{std::string(language), script.value_or(""), region.value_or("")};
    {
        // The lock is released before ICU is asked, so a slow load does not hold up lookups of
        // other locales. Two threads may therefore work out the same key at once.
        std::lock_guard lock(cacheMutex);
        if (auto it = cache->find(key); it != cache->end()) return it->second;
    }

    std::string tag(language);
    if (script) tag.append("-").append(*script);
    if (region) tag.append("-").append(*region);

    std::optional<HourCycle> result;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale = icu::Locale::forLanguageTag(tag, status);
    if (U_SUCCESS(status)) {
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icuLocale, status));
        if (U_SUCCESS(status) && generator) {
            const UDateFormatHourCycle cycle = generator->getDefaultHourCycle(status);
            if (U_SUCCESS(status)) {
                switch (cycle) {
                    case UDAT_HOUR_CYCLE_11: result = HourCycle::h11; break;
                    case UDAT_HOUR_CYCLE_12: result = HourCycle::h12; break;
                    case UDAT_HOUR_CYCLE_23: result = HourCycle::h23; break;
                    case UDAT_HOUR_CYCLE_24: result = HourCycle::h24; break;
                }
            }
        }
    }

    // If another thread stored this key first, emplace keeps that entry. An empty result is stored
    // too, so a locale ICU could not answer for is not tried again.
    std::lock_guard lock(cacheMutex);
    cache->emplace(key, result);
    return result;
}

}  // namespace CapturePlatform
