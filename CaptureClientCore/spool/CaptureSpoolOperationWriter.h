#pragma once

// The compact JSON text of journal operations, written straight from the
// records: exactly the bytes of the operation's JSON value encoded compact
// without "/" escapes (keys in the order the value lists them, strings
// escaped and refused as the JSON writer does, absent optional fields left
// out), without building that value. The kinds written for every frame
// (append with its record, checkpoint, acknowledgement) are written
// directly; every other kind goes through its JSON value.
//
// Text that is not valid UTF-8 fails with the JSON writer's
// JsonEncodingError; what was appended to `out` by then is unspecified.

#include <string>

#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "CaptureClientCore/spool/CaptureSpoolOperation.h"

namespace CaptureClientCore {

struct CaptureSpoolOperationWriter {
    CaptureSpoolOperationWriter() = delete;

    // Any operation.
    static void append(std::string& out, const CaptureSpoolOperation& operation);
    // The "append" operation of a record.
    static void appendAppend(std::string& out, const CaptureSpoolRecord& record);
    // The "checkpoint" operation of CaptureSpoolCheckpoint(record, mixed).
    static void appendCheckpoint(std::string& out, const CaptureSpoolRecord& record, bool mixed);
    // The "acknowledgement" operation.
    static void appendAcknowledgement(std::string& out, const CaptureSpoolAcknowledgement& acknowledgement);
};

}  // namespace CaptureClientCore
