#include "capi/pyref.h"

#include <mutex>
#include <vector>

#include "base/no_destructor.h"

namespace quelt::capi {
namespace {

struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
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
    } catch (...) {
        // Out of memory: leaking one reference is the only safe choice without the lock.
    }
}

void drain_pending_releases() noexcept {
    auto& list = pending();
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(list.mutex);
        if (list.objects.empty()) return;
        objects.swap(list.objects);
    }
    // Decrefs may run arbitrary finalisers; none of our locks is held here.
    for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace quelt::capi
