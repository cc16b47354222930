#pragma once

// The store of the one persisted session record the engine owns. The app
// supplies the durable store; InMemoryCaptureSessionPersistence ships with
// the engine.

#include <optional>

#include "CaptureClientCore/model/CaptureSessionPersistenceRecord.h"

namespace CaptureClientCore {

// Implemented by objects. Failures are the store's own errors, passed to
// the caller unchanged. A store shared by several callers serializes its
// three operations itself.
class CaptureSessionPersistence {
public:
    virtual ~CaptureSessionPersistence() = default;

    // The stored record, or nothing when none is stored. A stored record
    // that cannot be read back is a failure.
    virtual std::optional<CaptureSessionPersistenceRecord> load() = 0;
    // Replaces whatever is stored; when it returns, a later load() gives an
    // equal record.
    virtual void save(const CaptureSessionPersistenceRecord& record) = 0;
    // Removes the stored record; load() then gives nothing.
    virtual void clear() = 0;
};

}  // namespace CaptureClientCore
