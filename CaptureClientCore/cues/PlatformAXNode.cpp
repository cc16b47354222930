/*
 * Turns labels from a tree of UI elements into answers about people: whether a label can be a
 * display name, whether a subtree shows a pin or spotlight marker, and which names make up a
 * roster. Comparisons with the word lists go through platformAXFolded, so the entries of both
 * lists must be in lower case and NFC to be found. Compiled patterns sit in one process-wide cache
 * behind a mutex; the rest works on its arguments and constant tables.
 */
#include "CaptureClientCore/cues/PlatformAXNode.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <mutex>

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace text = CaptureFoundation::text;

bool PlatformAXNode::isValueRole(const std::optional<std::string>& role) { return role && *role == "AXStaticText"; }

const std::string* PlatformAXNode::labelPointer() const {
    if (description && !description->empty()) return &*description;
    if (title && !title->empty()) return &*title;
    if (isValueRole(role) && value && !value->empty()) return &*value;
    return nullptr;
}

// Composition comes last, so the result is in NFC whatever sequences lower-casing yields.
std::string platformAXFolded(std::string_view t) { return text::nfc(text::lowercased(t)); }

// isNameLike looks for an entry with a space anywhere in the label and compares the others with
// whole words, so each new entry also rejects people who bear that word as a name.
const std::vector<std::string_view>& PlatformAXNames::controlWords() {
    static const std::vector<std::string_view> words{
        "mute",    "unmute",  "video",     "share",      "participant", "chat",       "react",    "record",
        "leave",   "end",     "more",      "apps",       "whiteboard",  "security",   "view",     "gallery",
        "speaker", "companion", "caption", "summary",    "host",        "audio",      "notes",    "minimize",
        "full screen", "close", "settings", "meeting",   "zoom",        "teams",      "camera",   "mic",
        "raise",   "people",  "invite",    "layout",     "options",     "breakout",   "polls",    "q&a",
        "transcript", "join", "start",     "stop",       "menu",        "window",     "toolbar",  "search",
        "speaking", "talking", "muted",    "unmuted",    "screen",      "sharing",    "upgrade",  "pop out"};
    return words;
}

// These match inside longer words: "épingl" finds "épinglé", but a fragment as short as "pin"
// would also hit "opinion".
const std::vector<std::string_view>& PlatformAXNames::pinOrSpotlightMarkers() {
    static const std::vector<std::string_view> markers{
        "unpin", "pinned", "remove pin", "spotlight", "épingl", "projecteur", "スポットライト", "固定を解除",
        "ピン留め", "ピンを外す"};
    return markers;
}

namespace {

// Compiled patterns, shared read-only between threads (RegexPattern is
// safe to share; each match makes its own matcher). Only the parsers'
// fixed patterns are cached, so the map stays small.
class PatternCache {
public:
    // Lookup and compilation share the lock, so two threads that ask for the same new pattern do
    // not both compile it while the map has room. A pattern that fails to compile is cached as
    // null and not tried again. Once the map is full, further patterns are compiled on each call.
    std::shared_ptr<const icu::RegexPattern> get(std::string_view pattern) {
        std::lock_guard lock(mutex_);
        if (auto it = patterns_.find(pattern); it != patterns_.end()) return it->second;
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::shared_ptr<const icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())),
                                       0, parseError, status));
        if (U_FAILURE(status)) compiled.reset();
        if (patterns_.size() < kMaximumPatterns) patterns_.emplace(std::string(pattern), compiled);
        return compiled;
    }

private:
    static constexpr std::size_t kMaximumPatterns = 128;
    std::mutex mutex_;
    // The transparent comparator lets find take a string_view without building a std::string.
    std::map<std::string, std::shared_ptr<const icu::RegexPattern>, std::less<>> patterns_;
};

PatternCache& patternCache() {
    static PatternCache cache;
    return cache;
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> PlatformAXNames::firstMatch(std::string_view pattern, std::string_view t) {
    auto compiled = patternCache().get(pattern);
    if (!compiled) return std::nullopt;
    // The matcher refers to this string and to the pattern instead of copying them, so both must
    // outlive it.
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), t.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::vector<std::string> groups;
    const int32_t count = matcher->groupCount();
    // groupCount leaves out group 0, so a pattern with two groups gives three strings.
    for (int32_t g = 0; g <= count; ++g) {
        UErrorCode groupStatus = U_ZERO_ERROR;
        // A group that took no part starts at -1. Its empty string keeps each index equal to its
        // group number.
        if (matcher->start(g, groupStatus) < 0 || U_FAILURE(groupStatus)) {
            groups.emplace_back();
            continue;
        }
        groups.push_back(toUtf8(matcher->group(g, groupStatus)));
    }
    return groups;
}

// The limit applies after trimming and in UTF-16 units, so a character outside the BMP counts as
// two.
std::optional<std::string> PlatformAXNames::bounded(std::string_view t) {
    std::string trimmed = text::trimmed(t);
    int64_t units = text::utf16Count(trimmed);
    if (units < 1 || units > PlatformSpeakerWire::nameMaxLength) return std::nullopt;
    return trimmed;
}

// A label passes with 1 to 60 characters, at least one letter or mark, at most five pieces between
// spaces and no control word. "Anna Chatman" passes although it contains "chat", because single
// words are compared whole; "Anna Chat" fails.
bool PlatformAXNames::isNameLike(std::string_view t) {
    std::string trimmed = text::trimmed(t);
    int64_t characters = text::graphemeCount(trimmed);
    if (characters < 1 || characters > 60) return false;

    icu::UnicodeString u = icu::UnicodeString::fromUTF8(trimmed);
    bool hasLetter = false;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) {
            hasLetter = true;
            break;
        }
        i += U16_LENGTH(c);
    }
    if (!hasLetter) return false;

    int pieces = 0;
    // Only non-empty stretches count, so a double space adds no piece. When no space is left,
    // start becomes size + 1 and the loop ends.
    for (std::size_t start = 0; start <= trimmed.size();) {
        std::size_t space = trimmed.find(' ', start);
        if (space == std::string::npos) space = trimmed.size();
        if (space > start) ++pieces;
        start = space + 1;
    }
    if (pieces > 5) return false;

    std::string lowered = platformAXFolded(trimmed);
    icu::UnicodeString lu = icu::UnicodeString::fromUTF8(lowered);
    std::vector<std::string> tokens;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characterBreaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characterBreaks) return false;
    characterBreaks->setText(lu);
    std::string token;
    // Each grapheme cluster is judged by its first code point, which keeps a letter together with
    // its combining marks. "&" counts as a letter so that "q&a" stays one token; digits and other
    // punctuation split tokens.
    for (int32_t start = characterBreaks->first(), end = characterBreaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = characterBreaks->next()) {
        UChar32 first = lu.char32At(start);
        if (first == '&' || u_hasBinaryProperty(first, UCHAR_ALPHABETIC)) {
            token += toUtf8(lu.tempSubStringBetween(start, end));
        } else if (!token.empty()) {
            tokens.push_back(std::move(token));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
            token.clear();
        }
    }
    if (!token.empty()) tokens.push_back(std::move(token));

    for (std::string_view word : controlWords()) {
        if (word.find(' ') != std::string_view::npos) {
            // A phrase spans several tokens, so it is searched in the whole folded text.
            if (lowered.find(word) != std::string::npos) return false;
            continue;
        }
        for (const auto& tk : tokens) {
            // One added "s" still matches: "polls" and "chats" are caught, "chatty" is not.
            if (tk == word || (tk.size() == word.size() + 1 && tk.back() == 's' && tk.compare(0, word.size(), word) == 0)) {
                return false;
            }
        }
    }
    return true;
}

bool PlatformAXNames::showsPinOrSpotlight(const PlatformAXNode& node) {
    bool found = false;
    node.preorder([&](const PlatformAXNode& n, const std::string*) {
        // The traversal cannot be stopped early, so later visits just return.
        if (found) return;
        std::string t = n.description.value_or("") + " " + n.title.value_or("") + " ";
        if (PlatformAXNode::isValueRole(n.role) && n.value) t += *n.value;
        std::string folded = platformAXFolded(t);
        for (std::string_view marker : pinOrSpotlightMarkers()) {
            if (folded.find(marker) != std::string::npos) {
                found = true;
                return;
            }
        }
    });
    return found;
}

PlatformRosterReport PlatformAXNames::roster(const std::vector<std::pair<std::string, bool>>& names,
                                             std::optional<int64_t> count, bool requireSelf) {
    bool clean = true;
    std::set<std::string> seen;
    std::vector<PlatformRosterReportEntry> entries;
    for (const auto& [name, isSelf] : names) {
        // Names are compared in NFC, but the first spelling and its self flag are kept. Ana, Ana,
        // Bo with a count of 2 gives two entries, yet the roster is not complete because of the
        // repeat.
        if (!seen.insert(text::nfc(name)).second) {
            clean = false;
            continue;
        }
        entries.push_back(PlatformRosterReportEntry{"name:" + name, name, isSelf, false});
    }
    if (static_cast<int64_t>(entries.size()) > PlatformSpeakerWire::rosterEntriesMax) {
        entries.resize(PlatformSpeakerWire::rosterEntriesMax);
        clean = false;
    }
    int64_t selfCount = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.isSelf; });
    std::optional<int64_t> reported;
    // A count outside 0 to the maximum is not reported, and it cannot equal the number of entries
    // either, so such a roster is never complete.
    if (count && *count >= 0 && *count <= PlatformSpeakerWire::rosterEntriesMax) reported = count;
    bool complete = clean && count && static_cast<int64_t>(entries.size()) == *count && (!requireSelf || selfCount == 1);
    return PlatformRosterReport{std::nullopt, complete, reported, std::move(entries)};
}

}  // namespace CaptureClientCore
