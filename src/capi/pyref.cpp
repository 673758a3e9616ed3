#include "capi/pyref.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/frame_path.h"
#include "base/no_destructor.h"

namespace quelt::capi {
namespace {

struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    // Whether `objects` may hold anything: written under the mutex, read
    // without it, so that the usual entry, with nothing queued, reads one
    // flag instead of taking the mutex (every Python call into the module
    // drains, many hundred times a second for a stream).
    std::atomic<bool> queued{false};
};

PendingReleases& pending() {
    static PendingReleases& instance = base::no_destructor<PendingReleases>();
    return instance;
}

}  // namespace

void release_later(PyObject* object) noexcept {
    if (object == nullptr) return;
    auto& list = pending();
    std::lock_guard lock(list.mutex);
    try {
        list.objects.push_back(object);
        list.queued.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory: leaking one reference is the only safe choice without the lock.
    }
}

QUELT_FRAME_PATH void drain_pending_releases() noexcept {
    auto& list = pending();
    // A reference queued while this looks is released at the next entry, as
    // one queued just after the swap below would be.
    if (!list.queued.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(list.mutex);
        list.queued.store(false, std::memory_order_relaxed);
        if (list.objects.empty()) return;
        objects.swap(list.objects);
    }
    // Decrefs may run arbitrary finalisers; none of our locks is held here.
    for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace quelt::capi
