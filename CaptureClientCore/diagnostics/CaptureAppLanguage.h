#pragma once

// User-visible texts in English, Japanese and French, and the process-wide
// app language that picks one of the three.
//
// Every text is written where it is used as a triple of literals: resolved
// at once with `tr(en, ja, fr)` or kept in a `CaptureText` and resolved
// later with `resolved()`. French comes out with French typography (no-break
// spaces around « », before ? ! : ;).
//
// The app language (`CaptureAppLanguage::current()`) and the language last
// taken from the system (`CaptureAppLanguage::system()`) are process-wide;
// each read or write takes a small lock on its own. Every change of the app
// language, except the temporary ones of `withLanguage`, posts
// "CaptureAppLanguageDidChange" on the default notification center,
// synchronously on the changing thread, after the lock is released.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/JsonFwd.h"
#include "platform/locale/Locale.h"

namespace CaptureCapability {

class CaptureAppLanguage {
public:
    enum Value { en, ja, fr };

    // The change notification's name.
    static constexpr std::string_view didChangeNotification = "CaptureAppLanguageDidChange";

    constexpr CaptureAppLanguage(Value value) : value_(value) {}  // NOLINT: implicit on purpose

    constexpr Value value() const { return value_; }
    // "en", "ja" or "fr".
    std::string_view rawValue() const;
    // "en", "ja" or "fr" exactly; any other text gives nothing.
    static std::optional<CaptureAppLanguage> fromRawValue(std::string_view rawValue);
    // A language identifier such as a locale name; never fails: the first
    // subtag (split at "-" and "_", case-insensitive) "ja" gives ja, "fr"
    // gives fr, anything else, no identifier and an empty one give en.
    static CaptureAppLanguage fromIdentifier(std::optional<std::string_view> identifier);

    // en, ja, fr in declaration order.
    static const std::array<CaptureAppLanguage, 3>& allCases();

    // The first identifier of the list whose first subtag is exactly "en",
    // "ja" or "fr"; en when there is none.
    static CaptureAppLanguage preferred(const std::vector<std::string>& identifiers);

    // The app language; en at start.
    static CaptureAppLanguage current();
    // Sets the app language; posts the change notification when it changed.
    static void setCurrent(CaptureAppLanguage language);
    // The language last adopted from the system's preferred languages; en at start.
    static CaptureAppLanguage system();

    // Sets `system` to `preferred(identifiers)`, then `current` to the same
    // language (posting when `current` changed).
    static void adoptSystemLanguage(const std::vector<std::string>& identifiers);
    // The account language when it is present, saved and exactly "en", "ja"
    // or "fr"; otherwise the fallback.
    static CaptureAppLanguage resolve(const std::optional<std::string>& accountLanguage, bool isSaved,
                                      CaptureAppLanguage system);
    // Sets `current` to `resolve(accountLanguage, isSaved, system())`.
    static void adoptAccountLanguage(const std::optional<std::string>& accountLanguage, bool isSaved);
    // Sets `current` to `system()`.
    static void useSystemLanguage();

    // Runs `body` with the app language set to `language` for every thread,
    // and gives back its result (or rethrows its exception) after restoring
    // the language it found. Neither change posts a notification.
    //
    // Calls of `withLanguage` run one at a time across the process (a
    // recursive lock, so a body may nest further calls on its own thread):
    // two overlapping calls on different threads would otherwise restore in
    // the wrong order and leave the language changed for good. A body must
    // therefore not wait for another thread that itself calls
    // `withLanguage`.
    template <class Body>
    static std::invoke_result_t<Body&> withLanguage(CaptureAppLanguage language, Body&& body) {
        const TemporaryLanguage scope(language);
        return std::invoke(body);
    }

    // The locale for formatting in this language: this language, no
    // script, the region and hour cycle of the user's current locale.
    CapturePlatform::Locale locale() const;

    // The text for this language, French through `frenchTypography`.
    std::string pick(std::string_view en, std::string_view ja, std::string_view fr) const;

    // The text with French spacing: the space before "?", "!", ":", ";"
    // and "»" and the space after "«" become U+00A0 NO-BREAK SPACE.
    static std::string frenchTypography(std::string_view text);

    bool operator==(const CaptureAppLanguage&) const = default;

private:
    // Holds the process-wide withLanguage lock, sets the language, and
    // restores the earlier one when destroyed.
    class TemporaryLanguage {
    public:
        explicit TemporaryLanguage(CaptureAppLanguage language);
        ~TemporaryLanguage();
        TemporaryLanguage(const TemporaryLanguage&) = delete;
        TemporaryLanguage& operator=(const TemporaryLanguage&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> serial_;
        Value previous_;
    };

    Value value_;
};

// The raw-text table of the enumeration, for JSON and lookups.
std::string_view toString(CaptureAppLanguage language);
std::optional<CaptureAppLanguage> fromString(std::string_view text, CaptureAppLanguage*);

// The text of the current app language; the French one through
// `CaptureAppLanguage::frenchTypography`.
std::string tr(std::string_view en, std::string_view ja, std::string_view fr);

// One user-visible text in the three languages (French stored without
// typography).
struct CaptureText {
    std::string en;
    std::string ja;
    std::string fr;

    // The same text in all three places.
    static CaptureText verbatim(std::string text);
    // Built by calling `text` for en, then ja, then fr.
    static CaptureText each(const std::function<std::string(CaptureAppLanguage)>& text);

    // The text for the current app language, as `tr` gives it.
    std::string resolved() const;

    // {"en": …, "ja": …, "fr": …}, in this order; all three keys are
    // required strings, other keys are ignored.
    CaptureFoundation::JsonValue toJson() const;
    static CaptureText fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureText&) const = default;
};

}  // namespace CaptureCapability

CAPTURE_JSON_ENUM(CaptureCapability::CaptureAppLanguage);

template <>
struct std::hash<CaptureCapability::CaptureAppLanguage> {
    std::size_t operator()(const CaptureCapability::CaptureAppLanguage& language) const noexcept;
};

template <>
struct std::hash<CaptureCapability::CaptureText> {
    std::size_t operator()(const CaptureCapability::CaptureText& text) const noexcept;
};
