#pragma once

// A session store that keeps its one record in memory: a relaunch starts
// empty. For tests and embedders that do not need restoration. Thread-safe;
// it copies values in and out and never fails.

#include <mutex>
#include <optional>

#include "CaptureClientCore/model/CaptureSessionPersistence.h"

namespace CaptureClientCore {

class InMemoryCaptureSessionPersistence final : public CaptureSessionPersistence {
public:
    explicit InMemoryCaptureSessionPersistence(std::optional<CaptureSessionPersistenceRecord> record = std::nullopt);

    std::optional<CaptureSessionPersistenceRecord> load() override;
    void save(const CaptureSessionPersistenceRecord& record) override;
    void clear() override;

private:
    std::mutex mutex_;
    std::optional<CaptureSessionPersistenceRecord> record_;
};

}  // namespace CaptureClientCore
