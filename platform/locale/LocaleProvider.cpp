/*
 * Answers the user's locale and preferred languages from environment variables or from fixed
 * values, and holds the provider the process uses. The shorthands at the end ask
 * currentLocaleProvider, which gives the installed provider or, when there is none, a system one
 * made on first use. The system provider reads the environment anew on each call, while the fixed
 * one guards its settable values with a mutex.
 */
#include "platform/locale/LocaleProvider.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace CapturePlatform {

namespace {

// "C" and "POSIX", with or without a codeset or modifier.
bool isPortableLocaleName(std::string_view name) {
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    return base == "C" || base == "POSIX";
}

struct ProviderSlot {
    std::mutex mutex;
    std::shared_ptr<LocaleProvider> installed;  // empty: the system's
};

// Made on first use and never destroyed, so the slot and its mutex can still be used during static
// destruction.
ProviderSlot& providerSlot() {
    static auto* slot = new ProviderSlot();
    return *slot;
}

const std::shared_ptr<LocaleProvider>& systemProvider() {
    static const auto* provider =
        new std::shared_ptr<LocaleProvider>(std::make_shared<SystemLocaleProvider>());
    return *provider;
}

}  // namespace

// ---- SystemLocaleProvider -------------------------------------------------

SystemLocaleProvider::SystemLocaleProvider()
    : SystemLocaleProvider([](const std::string& name) -> std::optional<std::string> {
          // getenv is safe to call concurrently as long as nobody changes
          // the environment, which this process does not do after start.
          const char* value = std::getenv(name.c_str());
          if (value == nullptr) return std::nullopt;
          return std::string(value);
      }) {}

SystemLocaleProvider::SystemLocaleProvider(EnvironmentReader environment)
    : environment_(std::move(environment)) {}

// An empty variable counts as unset: with LC_ALL empty and LANG "fr_CA.UTF-8" the answer is fr-CA.
// With LC_ALL "C" and the same LANG the answer is nothing, because the loop ends at LC_ALL.
std::optional<Locale> SystemLocaleProvider::messagesLocale() const {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = environment_(variable);
        if (!value || value->empty()) continue;
        // The first variable set decides, also when it says "C" or cannot be
        // read: the C library does not look further either.
        if (isPortableLocaleName(*value)) return std::nullopt;
        return Locale::fromName(*value);
    }
    return std::nullopt;
}

Locale SystemLocaleProvider::currentLocale() const {
    // Unset, "C" and unreadable all arrive as nothing and become "en". The hour cycle is looked up
    // after this fallback, since a parsed name carries none.
    Locale locale = messagesLocale().value_or(Locale{"en"});
    locale.hourCycle = defaultHourCycle(locale.language, locale.script, locale.region);
    return locale;
}

std::vector<std::string> SystemLocaleProvider::preferredLanguages() const {
    const auto locale = messagesLocale();
    if (!locale) return {};
    std::vector<std::string> languages;
    // A repeat keeps its first, more preferred place. LANGUAGE "fr_CA:en" with the locale fr_CA
    // gives "fr-CA", "en"; the locale's own language, added last, is already there.
    auto add = [&](std::string identifier) {
        if (std::find(languages.begin(), languages.end(), identifier) == languages.end()) {
            languages.push_back(std::move(identifier));
        }
    };
    if (const auto list = environment_("LANGUAGE"); list && !list->empty()) {
        std::string_view rest(*list);
        while (true) {
            const auto colon = rest.find(':');
            // On the last entry colon is npos, and substr takes all that remains. The test for
            // npos below must come before remove_prefix, because npos + 1 wraps to 0 and the loop
            // would never advance.
            const auto entry = rest.substr(0, colon);
            if (!entry.empty() && !isPortableLocaleName(entry)) {
                if (auto parsed = Locale::fromName(entry)) add(parsed->languageIdentifier());
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    add(locale->languageIdentifier());
    return languages;
}

// ---- FixedLocaleProvider --------------------------------------------------

FixedLocaleProvider::FixedLocaleProvider(Locale locale, std::vector<std::string> preferredLanguages)
    : locale_(std::move(locale)), preferredLanguages_(std::move(preferredLanguages)) {}

Locale FixedLocaleProvider::currentLocale() const {
    std::lock_guard lock(mutex_);
    return locale_;
}

std::vector<std::string> FixedLocaleProvider::preferredLanguages() const {
    std::lock_guard lock(mutex_);
    return preferredLanguages_;
}

// The locale and the languages are set under separate locks, so a reader between two setter calls
// can see the new locale with the old languages.
void FixedLocaleProvider::setCurrentLocale(Locale locale) {
    std::lock_guard lock(mutex_);
    locale_ = std::move(locale);
}

void FixedLocaleProvider::setPreferredLanguages(std::vector<std::string> languages) {
    std::lock_guard lock(mutex_);
    preferredLanguages_ = std::move(languages);
}

// ---- process provider -----------------------------------------------------

void installLocaleProvider(std::shared_ptr<LocaleProvider> provider) {
    auto& slot = providerSlot();
    std::shared_ptr<LocaleProvider> previous;
    {
        std::lock_guard lock(slot.mutex);
        // The replaced provider is moved out and released after the lock is gone, so a destructor
        // that asks for the current provider does not block on this mutex.
        previous = std::exchange(slot.installed, std::move(provider));
    }
}

std::shared_ptr<LocaleProvider> currentLocaleProvider() {
    auto& slot = providerSlot();
    {
        std::lock_guard lock(slot.mutex);
        // The caller gets its own shared_ptr, which keeps the provider alive even if another is
        // installed meanwhile.
        if (slot.installed) return slot.installed;
    }
    return systemProvider();
}

Locale userCurrentLocale() { return currentLocaleProvider()->currentLocale(); }

std::vector<std::string> systemPreferredLanguages() { return currentLocaleProvider()->preferredLanguages(); }

}  // namespace CapturePlatform
