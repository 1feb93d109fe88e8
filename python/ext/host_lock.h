// The lock over the host runtime, and the release of host storage that
// NumPy arrays keep.
//
// The host runtime is one process-wide state, so every host operation runs
// under one lock. A call takes it with the GIL released (so other Python
// threads run), then takes the GIL back to convert the outputs while still
// holding it. So a thread that holds the GIL must never wait for the host
// lock: the deallocator of a NumPy array's storage only tries it, and leaves
// the release to the holder when it is busy; the fork hook waits for it with
// the GIL released.
#pragma once

#include "python/ext/python.h"

namespace twpy {

// Held from before a call to after its outputs are converted and destroyed.
class HostSection {
public:
    HostSection();
    ~HostSection();
    HostSection(const HostSection&) = delete;
    HostSection& operator=(const HostSection&) = delete;
};

bool holdsHostLock();
// Releases deferred while the lock was busy; under the lock.
void drainPending();

// Interpreter exit: takes the lock only if it is free.
bool tryEnterHost();
void leaveHost();

// os.fork: both locks held across the fork (waits; call without the GIL).
void holdForFork();
void releaseAfterFork();

// The base object of a NumPy array over taken host storage owns one of
// these. When its release finds the host lock busy it waits on a list for
// the next holder, linked through itself: deferring allocates nothing, so it
// cannot fail in a deallocator.
struct StorageOwner {
    hst::OwnedBytes bytes;
    StorageOwner* next = nullptr;
};

// A capsule that owns `owner` and releases it (now or deferred) when it
// goes; nullptr with a Python error set, `owner` then released.
PyObject* storageCapsule(StorageOwner* owner);

}  // namespace twpy
