/*
 * Counts, cuts, trims, compares and changes the case of UTF-8 text. Work on scalars walks the
 * bytes through nextScalar; work on grapheme clusters goes through ValidText and then
 * forEachClusterEnd, which shares one ICU iterator per thread; case mapping and NFC convert to
 * UTF-16 and back. Functions that return text give U+FFFD in place of ill-formed input. ICU
 * failures and texts too long for its 32-bit indexes surface as exceptions.
 */
#include "foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace CaptureFoundation::text {

namespace {

constexpr int32_t kIllFormed = -1;

// The scalar at `i` (advancing past it), or kIllFormed after skipping one
// maximal ill-formed subpart.
int32_t nextScalar(std::string_view text, size_t& i) {
    // `i` must be below text.size() on entry, because U8_NEXT reads a byte before it compares with
    // the length. It moves on at least one byte even for bad input, so the callers' loops end.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t length = text.size();
    int32_t c = 0;
    U8_NEXT(s, i, length, c);
    return c < 0 ? kIllFormed : c;
}

void appendUtf8(std::string& out, int32_t scalar) {
    uint8_t buffer[4];
    size_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, scalar, error);
    if (error) return;  // not a scalar value; callers pass only scalars
    out.append(reinterpret_cast<const char*>(buffer), length);
}

// The text with every ill-formed subpart replaced by U+FFFD.
std::string repaired(std::string_view text) {
    std::string out;
    // A bad byte can grow to the three bytes of U+FFFD, so the result may be longer than the
    // input.
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const int32_t c = nextScalar(text, i);
        if (c == kIllFormed) {
            appendUtf8(out, 0xFFFD);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Valid UTF-8 for the text: the text itself when it is valid (no copy).
class ValidText {
public:
    // The view points either into the caller's text, which must outlive this object, or into
    // storage_. Keep the object where it was built: a copy's view would still point at the first
    // object's storage.
    explicit ValidText(std::string_view text) {
        if (isValidUtf8(text)) {
            view_ = text;
        } else {
            storage_ = repaired(text);
            view_ = storage_;
        }
    }
    std::string_view view() const { return view_; }

private:
    std::string storage_;
    std::string_view view_;
};

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// ICU indexes text with int32_t.
void checkLength(std::string_view text) {
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text longer than 2 GiB");
    }
}

// One grapheme-cluster iterator per thread (creating one loads rules).
icu::BreakIterator& characterIterator() {
    // If creation throws, the variable stays uninitialized and the thread's next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme iterator");
        return created;
    }();
    return *iterator;
}

// Walks the grapheme-cluster boundaries of valid UTF-8, giving the byte
// offset of each cluster's end to `visit` until it returns false.
template <class Visit>
void forEachClusterEnd(std::string_view valid, Visit visit) {
    // Measured after any repair, since that may have lengthened the text.
    checkLength(valid);
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
    check(status, "text");
    // Closes the UText on every way out, including a throw from the check below or from `visit`.
    struct Closer {
        UText* text;
        ~Closer() { utext_close(text); }
    } closer{utext};
    icu::BreakIterator& iterator = characterIterator();
    // The iterator is shared within the thread, so `visit` must not start another cluster walk:
    // that would replace the text under this loop.
    iterator.setText(utext, status);
    check(status, "grapheme iterator text");
    iterator.first();
    // Boundaries over a UTF-8 UText are native indexes, that is byte offsets, so callers can pass
    // them straight to substr.
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
        if (!visit(static_cast<size_t>(end))) break;
    }
    // The iterator keeps a shallow clone of the closed text; the next
    // setText replaces it before any use.
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString fromUtf8(std::string_view text) {
    checkLength(text);
    // fromUTF8 substitutes U+FFFD for ill-formed input.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // ASCII runs need no decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (nextScalar(text, i) == kIllFormed) return false;
    }
    return true;
}

// An ill-formed subpart counts as one, the same as the U+FFFD that would replace it.
int64_t unicodeScalarCount(std::string_view text) {
    int64_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        nextScalar(text, i);
        ++count;
    }
    return count;
}

int64_t utf16Count(std::string_view text) {
    int64_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        const int32_t c = nextScalar(text, i);
        // Scalars above U+FFFF need a surrogate pair: "a" followed by an emoji at U+1F600 gives 1
        // + 2 = 3. kIllFormed is negative and so adds 1, as U+FFFD would.
        count += (c > 0xFFFF) ? 2 : 1;
    }
    return count;
}

int64_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    ValidText valid(text);
    int64_t count = 0;
    forEachClusterEnd(valid.view(), [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = fromUtf8(text);
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // "I" would not become "i".
    value.toLower(icu::Locale::getRoot());
    return toUtf8(value);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString value = fromUtf8(text);
    value.toUpper(icu::Locale::getRoot());
    return toUtf8(value);
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC");
    const icu::UnicodeString value = fromUtf8(text);
    icu::UnicodeString normalized = normalizer->normalize(value, status);
    check(status, "NFC");
    return toUtf8(normalized);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Ill-formed parts compare as U+FFFD, so two texts with different bad bytes can be equal.
    return nfc(a) == nfc(b);
}

std::string prefixGraphemes(std::string_view text, int64_t maxClusters) {
    ValidText valid(text);
    const std::string_view view = valid.view();
    if (maxClusters <= 0 || view.empty()) return {};
    // A cluster holds at least one byte: a short enough text fits whole.
    if (static_cast<uint64_t>(maxClusters) >= view.size()) return std::string(view);
    size_t cut = 0;
    int64_t clusters = 0;
    forEachClusterEnd(view, [&](size_t end) {
        cut = end;
        // Stops right after the last wanted cluster. For "e", U+0301, "x" and a limit of 1, the
        // first end is 3, so both scalars of the accented letter are kept.
        return ++clusters < maxClusters;
    });
    return std::string(view.substr(0, cut));
}

// The limit applies to the repaired text, where each U+FFFD takes three bytes. The result may be
// shorter than the limit, or empty when the first unit does not fit: "e" plus U+0301 (three bytes)
// cut to 2 gives "e" on scalar boundaries and nothing on cluster boundaries.
std::string prefixUtf8Bytes(std::string_view text, int64_t maxBytes, CutBoundary boundary) {
    ValidText valid(text);
    const std::string_view view = valid.view();
    if (maxBytes <= 0) return {};
    if (static_cast<uint64_t>(maxBytes) >= view.size()) return std::string(view);
    const auto limit = static_cast<size_t>(maxBytes);
    size_t cut = 0;
    if (boundary == CutBoundary::scalar) {
        size_t i = 0;
        while (i < view.size()) {
            nextScalar(view, i);
            if (i > limit) break;
            cut = i;
        }
    } else {
        forEachClusterEnd(view, [&](size_t end) {
            if (end > limit) return false;
            cut = end;
            return true;
        });
    }
    return std::string(view.substr(0, cut));
}

bool isWhitespace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0; }

std::string trimmed(std::string_view text) {
    ValidText valid(text);
    const std::string_view view = valid.view();
    // begin == view.size() means no visible scalar has been seen yet. Blank or empty text leaves
    // begin >= end and gives an empty result.
    size_t begin = view.size();
    size_t end = 0;
    size_t i = 0;
    while (i < view.size()) {
        const size_t start = i;
        const int32_t c = nextScalar(view, i);
        if (!isWhitespace(static_cast<char32_t>(c))) {
            if (begin == view.size()) begin = start;
            // Moves only on non-whitespace, so inner spaces stay: " a b " ends with begin 1 and
            // end 4, giving "a b".
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(view.substr(begin, end - begin));
}

bool isBlank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const int32_t c = nextScalar(text, i);
        // Ill-formed bytes count as content, in line with trimmed, which keeps them as U+FFFD.
        // Empty text is blank.
        if (c == kIllFormed || !isWhitespace(static_cast<char32_t>(c))) return false;
    }
    return true;
}

}  // namespace CaptureFoundation::text
