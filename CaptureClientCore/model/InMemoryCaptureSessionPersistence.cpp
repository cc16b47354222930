/*
 * Keeps one optional record behind a mutex; loading copies it out, while saving and clearing swap
 * it.
 */
#include "CaptureClientCore/model/InMemoryCaptureSessionPersistence.h"

namespace CaptureClientCore {

InMemoryCaptureSessionPersistence::InMemoryCaptureSessionPersistence(
    std::optional<CaptureSessionPersistenceRecord> record)
    : record_(std::move(record)) {}

std::optional<CaptureSessionPersistenceRecord> InMemoryCaptureSessionPersistence::load() {
    std::lock_guard lock(mutex_);
    return record_;
}

void InMemoryCaptureSessionPersistence::save(const CaptureSessionPersistenceRecord& record) {
    // Copy outside the lock; the swap under it is cheap.
    std::optional<CaptureSessionPersistenceRecord> copy(record);
    std::lock_guard lock(mutex_);
    // The previous record moves into the local copy, which is destroyed after the lock is
    // released, since locals die in reverse order.
    record_.swap(copy);
}

void InMemoryCaptureSessionPersistence::clear() {
    // Declared before the lock so that the removed record is freed outside it.
    std::optional<CaptureSessionPersistenceRecord> old;
    std::lock_guard lock(mutex_);
    record_.swap(old);
}

}  // namespace CaptureClientCore
