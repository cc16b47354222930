/*
 * Checks two helpers the session controller relies on: one turns a stored exception into a short
 * type name, the other searches a pending-record view for the first sequence above a given value.
 * Both tests are tables of inputs and expected results, and need no controller, runtime or spool.
 * The search test builds its views through viewOf, so its rows can be written as plain lists of
 * sequences.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace {

using namespace CaptureClientCore;
using SessionSupport::firstPositionAbove;
using SessionSupport::plainErrorTypeName;

// An error of ours whose qualified name has no module part.
class BareNamedError final : public CaptureFoundation::CaptureError {
public:
    BareNamedError() : CaptureError("bare") {}
    // Contains no separator, so the helper must return the name whole when there is no module part
    // to strip.
    std::string qualifiedTypeName() const override { return "BareNamedError"; }
    int64_t code() const override { return 0; }
};

TEST(CaptureSessionControllerSupportTests, PlainErrorTypeName) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    // Errors derived from our base yield their own unqualified name; a foreign exception such as
    // std::runtime_error collapses to the fixed word "Error".
    const Row rows[] = {
        {"client error", std::make_exception_ptr(CaptureClientError::invalidState()), "CaptureClientError"},
        {"platform error", std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1001)),
         "PlatformError"},
        {"cancellation", std::make_exception_ptr(CaptureFoundation::CancellationError()), "CancellationError"},
        {"no module part", std::make_exception_ptr(BareNamedError()), "BareNamedError"},
        {"not one of ours", std::make_exception_ptr(std::runtime_error("other")), "Error"},
    };
    for (const Row& row : rows) EXPECT_EQ(plainErrorTypeName(row.error), row.expected) << row.name;
}

// A view of one source's records with the given sequences, in order.
CaptureSpoolPendingView viewOf(const std::vector<int64_t>& sequences) {
    CaptureSpoolPendingView view;
    auto chunk = std::make_shared<CaptureSpoolPendingView::Chunk>();
    for (size_t at = 0; at < sequences.size(); ++at) {
        CaptureSpoolRecord record;
        record.sourceId = "mic";
        record.sequence = sequences[at];
        chunk->entries[at] = std::make_shared<const CaptureSpoolRecord>(std::move(record));
    }
    // An empty list appends no segment at all, which gives the search a view of size 0 rather than
    // one holding a zero-length segment.
    if (!sequences.empty()) view.appendSegment({chunk, 0, static_cast<uint32_t>(sequences.size())});
    return view;
}

TEST(CaptureSessionControllerSupportTests, FirstPositionAbove) {
    struct Row {
        const char* name;
        std::vector<int64_t> sequences;
        size_t begin;
        size_t end;  // SIZE_MAX: the whole view
        int64_t sequence;
        size_t expected;
    };
    constexpr size_t whole = SIZE_MAX;
    // Results are positions in the whole view, not offsets from begin. In {3, 4, 5, 6, 7} with
    // range 1 to 3, nothing exceeds 9, so the answer is the exclusive end, 3. A hole needs no
    // exact match: for 6 in {3, 4, 8, 9} the answer is 2, where 8 sits. The INT64_MAX row rules
    // out searching for sequence + 1, which would overflow.
    const Row rows[] = {
        {"empty view", {}, 0, whole, 5, 0},
        {"all above", {3, 4, 5}, 0, whole, 2, 0},
        {"all at or below", {3, 4, 5}, 0, whole, 5, 3},
        {"between", {3, 4, 5, 6}, 0, whole, 4, 2},
        {"a hole in the run", {3, 4, 8, 9}, 0, whole, 6, 2},
        {"within a sub-range", {3, 4, 5, 6, 7}, 1, 3, 9, 3},
        {"sub-range starts above", {3, 4, 5, 6, 7}, 2, 4, 1, 2},
        {"empty sub-range", {3, 4, 5}, 2, 2, 1, 2},
        {"the smallest sequence", {1, 2}, 0, whole, INT64_MIN, 0},
        {"the largest sequence", {1, 2}, 0, whole, INT64_MAX, 2},
    };
    for (const Row& row : rows) {
        const CaptureSpoolPendingView view = viewOf(row.sequences);
        const size_t end = row.end == whole ? view.size() : row.end;
        EXPECT_EQ(firstPositionAbove(view, row.begin, end, row.sequence), row.expected) << row.name;
    }
}

}  // namespace
