#pragma once

// A locale as the system reports it: language, optional script, optional
// region and the hour cycle used for times.
//
// `identifier()` is BCP-47: language, then script, then region, joined by
// "-", and the hour cycle as the Unicode extension "-u-hc-<cycle>"
// ("fr-CA-u-hc-h12", "ja-JP-u-hc-h23", "zh-Hans-CN"). `languageIdentifier()`
// is the same without the extension ("fr-CA").

#include <optional>
#include <string>
#include <string_view>

namespace CapturePlatform {

// 12-hour clock from 0 (h11) or 12 (h12); 24-hour clock from 0 (h23) or 1 (h24).
enum class HourCycle { h11, h12, h23, h24 };

std::string_view toString(HourCycle cycle);
std::optional<HourCycle> hourCycleFromString(std::string_view text);

struct Locale {
    std::string language;               // lower case, 2 or 3 letters ("fr")
    std::optional<std::string> script;  // title case, 4 letters ("Hans")
    std::optional<std::string> region;  // upper case, 2 letters or 3 digits ("CA", "419")
    std::optional<HourCycle> hourCycle;

    std::string languageIdentifier() const;
    std::string identifier() const;

    // Reads a POSIX locale name, "language[_REGION][.codeset][@modifier]"
    // ("fr_CA.UTF-8", "sr_RS@latin"), or a BCP-47 tag without extensions
    // ("fr-CA", "zh-Hans-CN"). Subtags are matched case-insensitively and
    // stored in canonical case; the modifiers "latin" and "cyrillic" give
    // the script, other modifiers and the codeset are dropped, as are
    // variant subtags after the region. Gives nothing for an empty name,
    // "C", "POSIX" (with any codeset) and malformed names. The hour cycle is
    // left empty: it is not part of the name.
    static std::optional<Locale> fromName(std::string_view name);

    bool operator==(const Locale&) const = default;
};

// The hour cycle a locale of this language, script and region uses by
// default, from ICU's locale data.
std::optional<HourCycle> defaultHourCycle(std::string_view language,
                                          const std::optional<std::string>& script,
                                          const std::optional<std::string>& region);

}  // namespace CapturePlatform
