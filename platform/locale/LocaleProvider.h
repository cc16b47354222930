#pragma once

// Where the user's current locale and the system's preferred languages come
// from. The process has one provider: by default the system's, read from
// the environment as the C library and gettext do; tests install a
// `FixedLocaleProvider`.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale/Locale.h"

namespace CapturePlatform {

class LocaleProvider {
public:
    virtual ~LocaleProvider() = default;
    // The user's current locale, with region and hour cycle.
    virtual Locale currentLocale() const = 0;
    // Language identifiers, most preferred first ("fr-CA", "fr", "en").
    virtual std::vector<std::string> preferredLanguages() const = 0;
};

// The environment's reading:
// - the locale is the first of LC_ALL, LC_MESSAGES and LANG that is set and
//   not empty; its hour cycle is ICU's default for its language, script and
//   region. With none set, or with "C"/"POSIX", the locale is "en" without
//   region.
// - the preferred languages are the entries of LANGUAGE (a ":"-separated
//   list) followed by the locale's own language, without repeats. As with
//   gettext, LANGUAGE counts only when the locale is not "C"/"POSIX"; the
//   list is empty when the locale is "C"/"POSIX" or unset. Unreadable
//   entries are skipped.
class SystemLocaleProvider final : public LocaleProvider {
public:
    // Gives the value of an environment variable, or nothing when unset.
    using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

    SystemLocaleProvider();  // reads the process environment
    explicit SystemLocaleProvider(EnvironmentReader environment);

    Locale currentLocale() const override;
    std::vector<std::string> preferredLanguages() const override;

private:
    std::optional<Locale> messagesLocale() const;
    EnvironmentReader environment_;
};

// Answers what it was given; settable at any time from any thread.
class FixedLocaleProvider final : public LocaleProvider {
public:
    FixedLocaleProvider(Locale locale, std::vector<std::string> preferredLanguages);

    Locale currentLocale() const override;
    std::vector<std::string> preferredLanguages() const override;

    void setCurrentLocale(Locale locale);
    void setPreferredLanguages(std::vector<std::string> languages);

private:
    mutable std::mutex mutex_;
    Locale locale_;
    std::vector<std::string> preferredLanguages_;
};

// Replaces the process's provider; none restores the system's.
void installLocaleProvider(std::shared_ptr<LocaleProvider> provider);
std::shared_ptr<LocaleProvider> currentLocaleProvider();

// Shorthands for the installed provider.
Locale userCurrentLocale();
std::vector<std::string> systemPreferredLanguages();

}  // namespace CapturePlatform
