/*
 * Turns capture frames and batches of frames into JSON and back. Writing has two routes fed by one
 * member list: toJson fills a JSON value, while encodeJson reserves a string and writes the text
 * straight into it. On the text route each string is scanned first; plain text is copied with its
 * slashes escaped, and other text goes to the general encoder. A batch writes its frames through
 * their own toJson or appendJson, so nested frames follow the same list. Reading takes keys by
 * name and keeps the values without judging them, which is left to isSendable for a batch.
 */
#include "CaptureClientCore/model/CaptureIngestFrame.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {

// One list of members, in writing order, serves both forms of a frame and
// of a batch: the JSON value (toJson) and the text written directly
// (encodeJson). The two can therefore never disagree on keys or order.
template <class Members>
void writeFrameMembers(const CaptureIngestFrame& frame, Members& members) {
    // The text writer emits members in the order of these calls, so moving a line changes the
    // bytes encodeJson gives. A new field needs a line here and one in fromJson, or it is lost on
    // a round trip.
    members.put("protocolVersion", frame.protocolVersion);
    members.put("sessionId", frame.sessionId);
    members.put("writerGeneration", frame.writerGeneration);
    members.put("sourceId", frame.sourceId);
    members.put("sourceKind", frame.sourceKind);
    members.put("sourceEpoch", frame.sourceEpoch);
    members.put("sequence", frame.sequence);
    members.put("eventId", frame.eventId);
    members.put("sourceTimestampMs", frame.sourceTimestampMs);
    members.putIfPresent("capturedAtMs", frame.capturedAtMs);
    members.putIfPresent("freshness", frame.freshness);
    members.putIfPresent("replay", frame.replay);
    members.putIfPresent("voiceEvidence", frame.voiceEvidence);
    members.putIfPresent("platformEvidence", frame.platformEvidence);
    members.putIfPresent("platformRoster", frame.platformRoster);
    members.putIfPresent("echoVerified", frame.echoVerified);
    members.putIfPresent("hostTimeMs", frame.hostTimeMs);
    members.put("audioBase64", frame.audioBase64);
    members.put("audioFormat", frame.audioFormat);
}

template <class Members>
void writeBatchMembers(const CaptureIngestFrameBatch& batch, Members& members) {
    members.put("type", batch.type);
    members.put("protocolVersion", batch.protocolVersion);
    members.put("frameBatchVersion", batch.frameBatchVersion);
    members.put("frames", batch.frames);
}

// Members into a JSON object value.
struct JsonValueMembers {
    JsonValue& json;

    template <class T>
    void put(std::string_view key, const T& value) {
        json::put(json, key, value);
    }
    // As a non-template, this overload wins over the template above for a vector of frames, so
    // each frame is built by its own toJson.
    void put(std::string_view key, const std::vector<CaptureIngestFrame>& frames) {
        JsonValue array = JsonValue::array();
        // Reserves in the array's underlying vector, so adding the frames does not move those
        // already built.
        array.get_ref<JsonValue::array_t&>().reserve(frames.size());
        for (const auto& frame : frames) array.push_back(frame.toJson());
        json[std::string(key)] = std::move(array);
    }
    template <class T>
    void putIfPresent(std::string_view key, const std::optional<T>& value) {
        json::putIfPresent(json, key, value);
    }
};

// Counts the "/" of `text`, or gives nothing when some byte needs more of
// the general writer than "/" -> "\/": a control character, a byte of a
// multi-byte UTF-8 sequence, a quote or a backslash.
std::optional<size_t> plainTextSlashes(std::string_view text) {
    // Read as unsigned, so that bytes from 0x80 up compare as large numbers in the tail loop
    // instead of negative ones.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t remaining = text.size();
    size_t slashes = 0;
#if defined(__SSE2__)
    // As signed bytes, 0x00-0x1F and 0x80-0xFF are exactly those below 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i zero = _mm_setzero_si128();
    __m128i flagged = zero;
    __m128i total = zero;
    // Audio of 3200 bytes is 4268 base64 characters: the first pass of this loop takes 255 blocks
    // (4080 bytes), the second 11 (176 bytes), and the last 12 characters are left to the byte
    // loop below.
    while (remaining >= 16) {
        // Per-byte slash counts, summed before any of them can reach 256.
        __m128i counts = zero;
        for (int block = 0; block < 255 && remaining >= 16; ++block, p += 16, remaining -= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Bytes that rule out the quick copy are only collected here and judged once after the
            // loop, which keeps the loop free of a branch per block.
            flagged = _mm_or_si128(flagged, _mm_cmplt_epi8(bytes, space));
            flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(bytes, quote));
            flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(bytes, backslash));
            // A match gives 0xFF, which is -1 as a signed byte, so subtracting it adds one to that
            // byte's count.
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, slash));
        }
        // Sums each half's eight byte counts into a 64-bit lane, at most 8 * 255 = 2040 per half
        // and pass, so the totals have ample room.
        total = _mm_add_epi64(total, _mm_sad_epu8(counts, zero));
    }
    // Comparison results are all ones or all zeros, so the top bit that movemask collects is
    // enough to show a hit in any byte.
    if (_mm_movemask_epi8(flagged) != 0) return std::nullopt;
    slashes = static_cast<size_t>(_mm_cvtsi128_si64(total)) +
              static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
    // Handles the last 0 to 15 bytes after the SSE2 loop, or the whole text without SSE2. Both
    // loops must accept the same bytes; 0x7F, for example, counts as plain in each.
    for (; remaining > 0; ++p, --remaining) {
        const unsigned char c = *p;
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return std::nullopt;
        if (c == '/') ++slashes;
    }
    // Empty text gives 0, not an empty optional, and so stays on the quick path.
    return slashes;
}

// Copies `text`, which has `slashes` "/", to `out` with each "/" as "\/".
void appendEscapingSlashes(std::string& out, std::string_view text, size_t slashes) {
    // `slashes` must be the exact count for this text. The string is sized once from it and then
    // written through a raw pointer: a count too low would write past the end, one too high would
    // leave zero bytes behind the text.
    const size_t start = out.size();
    out.resize(start + text.size() + slashes);
    char* destination = out.data() + start;
    const char* p = text.data();
    size_t remaining = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time while at least 32 are left: a block with
    // slashes is stored whole, then from each slash on stored again one byte
    // further, with "\" put in the gap. Those stores reach at most 15 bytes
    // past the block's output, which the next block overwrites, and read at
    // most 15 bytes past the block, which are still inside the text.
    const __m128i slash = _mm_set1_epi8('/');
    // At least 16 input bytes follow each block handled here, and they have their own room in the
    // output, so a store of up to 15 bytes too far still lands inside the string.
    for (; remaining >= 32; p += 16, remaining -= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), bytes);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, slash)));
        int shift = 0;
        while (mask != 0) {
            const int index = __builtin_ctz(mask);
            // With slashes at 3 and 7, the first round puts "\" at 3 and stores the text from 3 on
            // at 4. The second puts "\" at 8, where the first had left the second slash, and
            // stores from 7 on at 9. The block then fills 18 bytes.
            destination[index + shift] = '\\';
            ++shift;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + index + shift),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + index)));
            // Clears the lowest set bit, so the next round finds the next slash to the right.
            // Going left to right matters, as each store moves everything behind it.
            mask &= mask - 1;
        }
        destination += 16 + shift;
    }
#endif
    // Long text leaves 16 to 31 bytes for this loop, since the block loop stops below 32; shorter
    // text is copied here entirely.
    for (; remaining > 0; ++p, --remaining) {
        if (*p == '/') *destination++ = '\\';
        *destination++ = *p;
    }
}

// A JSON string as the general writer writes it.
void appendString(std::string& out, std::string_view text) {
    const std::optional<size_t> slashes = plainTextSlashes(text);
    // The general encoder adds its own quotes, so nothing may be written before this choice. If it
    // throws, `out` keeps what earlier members wrote.
    if (!slashes) {
        out += json::encode(JsonValue(std::string(text)));
        return;
    }
    out.push_back('"');
    appendEscapingSlashes(out, text, *slashes);
    out.push_back('"');
}

// Members written as compact JSON text, one object.
class JsonTextMembers {
public:
    // Opens the object at once. No destructor closes it, so each user has to call close() once
    // after the last member.
    explicit JsonTextMembers(std::string& out) : out_(out) { out_.push_back('{'); }

    void close() { out_.push_back('}'); }

    void put(std::string_view name, int64_t value) {
        beginMember(name);
        // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out
        // of room and its error code needs no check. It writes no terminator, hence the append by
        // range.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }
    void put(std::string_view name, bool value) {
        beginMember(name);
        out_ += value ? "true" : "false";
    }
    void put(std::string_view name, const std::string& value) {
        beginMember(name);
        appendString(out_, value);
    }
    void put(std::string_view name, const std::vector<CaptureIngestFrame>& frames) {
        beginMember(name);
        out_.push_back('[');
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i > 0) out_.push_back(',');
            // Each frame makes its own JsonTextMembers on the same string, so its comma state
            // stays apart from the batch's. No frames gives "[]".
            frames[i].appendJson(out_);
        }
        out_.push_back(']');
    }
    // Small nested values and enums go through the general writer.
    template <class T>
    void put(std::string_view name, const T& value) {
        beginMember(name);
        out_ += json::encode(json::JsonCodec<T>::encode(value));
    }
    template <class T>
    void putIfPresent(std::string_view name, const std::optional<T>& value) {
        // An absent value writes neither name nor comma, because both come from put. Overload
        // choice follows the held type: an int64_t or bool goes to its direct writer, an enum or
        // struct to the template.
        if (value) put(name, *value);
    }

private:
    void beginMember(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        appendString(out_, name);
        out_.push_back(':');
    }

    std::string& out_;
    bool first_ = true;
};

// Room for a frame's text: its strings, a little for "\/" in the audio, and
// the rest of its members.
size_t estimatedTextSize(const CaptureIngestFrame& frame) {
    // Only a reservation: a wrong guess costs a reallocation or some spare memory, never wrong
    // text. Random base64 has about one slash in 64 characters, so a 32nd is twice the expected
    // need: 133 bytes for 4268 characters.
    return frame.audioBase64.size() + frame.audioBase64.size() / 32 + frame.sessionId.size() +
           frame.sourceId.size() + frame.eventId.size() + 768;
}

}  // namespace

CaptureIngestFrame CaptureIngestFrame::fromAudio(
    std::string sessionId, int64_t writerGeneration, std::string sourceId, CaptureSourceKind sourceKind,
    int64_t sourceEpoch, int64_t sequence, std::string eventId, int64_t sourceTimestampMs,
    std::optional<int64_t> capturedAtMs, std::optional<CaptureSourceFreshnessWire> freshness, bool replay,
    std::optional<CaptureVoiceEvidence> voiceEvidence, std::optional<CapturePlatformEvidence> platformEvidence,
    std::optional<CapturePlatformRoster> platformRoster, std::optional<bool> echoVerified,
    std::optional<int64_t> hostTimeMs, std::span<const uint8_t> audio, CaptureAudioFormat audioFormat) {
    CaptureIngestFrame frame;
    frame.protocolVersion = 1;
    frame.sessionId = std::move(sessionId);
    frame.writerGeneration = writerGeneration;
    frame.sourceId = std::move(sourceId);
    frame.sourceKind = sourceKind;
    frame.sourceEpoch = sourceEpoch;
    frame.sequence = sequence;
    frame.eventId = std::move(eventId);
    frame.sourceTimestampMs = sourceTimestampMs;
    frame.capturedAtMs = capturedAtMs;
    frame.freshness = std::move(freshness);
    if (replay) frame.replay = true;
    frame.voiceEvidence = voiceEvidence;
    frame.platformEvidence = std::move(platformEvidence);
    frame.platformRoster = std::move(platformRoster);
    frame.echoVerified = echoVerified;
    frame.hostTimeMs = hostTimeMs;
    // The audio is encoded before returning, so the caller's buffer need not outlive the call. Its
    // length is not checked against the audio format.
    frame.audioBase64 = base64::encode(audio);
    frame.audioFormat = std::move(audioFormat);
    return frame;
}

// Values are kept as read: the protocol version is not compared with 1 and the audio text is not
// decoded. An explicit "replay" of false stays false, so such a frame differs from a fromAudio
// frame, where false is stored as absent.
CaptureIngestFrame CaptureIngestFrame::fromJson(const JsonValue& json) {
    CaptureIngestFrame frame;
    frame.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    frame.sessionId = json::required<std::string>(json, "sessionId");
    frame.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    frame.sourceId = json::required<std::string>(json, "sourceId");
    frame.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    frame.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    frame.sequence = json::required<int64_t>(json, "sequence");
    frame.eventId = json::required<std::string>(json, "eventId");
    frame.sourceTimestampMs = json::required<int64_t>(json, "sourceTimestampMs");
    frame.capturedAtMs = json::optional<int64_t>(json, "capturedAtMs");
    frame.freshness = json::optional<CaptureSourceFreshnessWire>(json, "freshness");
    frame.replay = json::optional<bool>(json, "replay");
    frame.voiceEvidence = json::optional<CaptureVoiceEvidence>(json, "voiceEvidence");
    frame.platformEvidence = json::optional<CapturePlatformEvidence>(json, "platformEvidence");
    frame.platformRoster = json::optional<CapturePlatformRoster>(json, "platformRoster");
    frame.echoVerified = json::optional<bool>(json, "echoVerified");
    frame.hostTimeMs = json::optional<int64_t>(json, "hostTimeMs");
    frame.audioBase64 = json::required<std::string>(json, "audioBase64");
    frame.audioFormat = json::required<CaptureAudioFormat>(json, "audioFormat");
    return frame;
}

JsonValue CaptureIngestFrame::toJson() const {
    JsonValue json = JsonValue::object();
    JsonValueMembers members{json};
    writeFrameMembers(*this, members);
    return json;
}

// Appends without clearing `out`, which lets a batch collect all its frames in one string.
void CaptureIngestFrame::appendJson(std::string& out) const {
    JsonTextMembers members(out);
    writeFrameMembers(*this, members);
    members.close();
}

std::string CaptureIngestFrame::encodeJson() const {
    std::string out;
    out.reserve(estimatedTextSize(*this));
    appendJson(out);
    return out;
}

// Looks only at the batch's own members; the source and sequence order of the frames are not
// examined.
bool CaptureIngestFrameBatch::isSendable() const {
    return type == "frame_batch" && protocolVersion == 1 && frameBatchVersion == 1 && !frames.empty();
}

CaptureIngestFrameBatch CaptureIngestFrameBatch::fromJson(const JsonValue& json) {
    CaptureIngestFrameBatch batch;
    batch.type = json::required<std::string>(json, "type");
    batch.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    batch.frameBatchVersion = json::required<int64_t>(json, "frameBatchVersion");
    batch.frames = json::required<std::vector<CaptureIngestFrame>>(json, "frames");
    return batch;
}

JsonValue CaptureIngestFrameBatch::toJson() const {
    JsonValue json = JsonValue::object();
    JsonValueMembers members{json};
    writeBatchMembers(*this, members);
    return json;
}

std::string CaptureIngestFrameBatch::encodeJson() const {
    std::string out;
    // Room for the batch's own members, which take 76 characters with the default values. The 1
    // added per frame below is for its comma.
    size_t size = 128;
    for (const auto& frame : frames) size += estimatedTextSize(frame) + 1;
    out.reserve(size);
    JsonTextMembers members(out);
    writeBatchMembers(*this, members);
    members.close();
    return out;
}

}  // namespace CaptureClientCore
