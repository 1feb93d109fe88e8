/*
 * Serialises host work under one mutex and sees to storage dropped while that mutex is busy. A
 * capsule's destructor deletes its owner at once if this thread holds the lock; otherwise it
 * queues the owner and tries to drain the queue. HostSection drains on entry, before unlocking and
 * again afterwards.
 */
#include "python/ext/host_lock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace twpy {
namespace {

std::mutex hostLock;
std::atomic<std::thread::id> lockHolder{};

std::mutex pendingLock;
StorageOwner* pendingReleases = nullptr;
std::atomic<bool> pendingAny{false};

void releaseOrDefer(StorageOwner* owner) {
    // Must come before try_lock, which is undefined on a std::mutex the calling thread already
    // holds.
    if (holdsHostLock()) {  // while converting, under our own lock
        delete owner;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        owner->next = pendingReleases;
        pendingReleases = owner;
        pendingAny = true;
    }
    // Tried after queuing, since the holder may have finished its last drain just before.
    if (hostLock.try_lock()) {
        drainPending();
        hostLock.unlock();
    }
}

const char* const kStorageCapsule = "tagwalk.storage";

void releaseStorageCapsule(PyObject* capsule) {
    auto* owner = static_cast<StorageOwner*>(PyCapsule_GetPointer(capsule, kStorageCapsule));
    if (owner == nullptr) {
        PyErr_Clear();
        return;
    }
    releaseOrDefer(owner);
}

}  // namespace

bool holdsHostLock() { return lockHolder.load() == std::this_thread::get_id(); }

void drainPending() {
    if (!pendingAny.load()) return;
    StorageOwner* due;
    {
        // The list is detached first, so other threads can queue owners while these are deleted.
        std::lock_guard<std::mutex> guard(pendingLock);
        due = pendingReleases;
        pendingReleases = nullptr;
        pendingAny = false;
    }
    // Under hostLock: releasing host storage is a host operation.
    while (due != nullptr) {
        StorageOwner* next = due->next;
        delete due;
        due = next;
    }
}

HostSection::HostSection() {
    hostLock.lock();
    lockHolder = std::this_thread::get_id();
    drainPending();
}

HostSection::~HostSection() {
    drainPending();
    // Cleared before unlocking; later it could overwrite the next holder's id.
    lockHolder = std::thread::id();
    hostLock.unlock();
    // A release deferred after the drain above would otherwise wait for
    // the next call.
    while (pendingAny.load() && hostLock.try_lock()) {
        drainPending();
        hostLock.unlock();
    }
}

bool tryEnterHost() {
    if (!hostLock.try_lock()) return false;
    lockHolder = std::this_thread::get_id();
    return true;
}

void leaveHost() {
    lockHolder = std::thread::id();
    hostLock.unlock();
}

void holdForFork() {
    // Same order as a drain under the host lock; the reverse could deadlock.
    hostLock.lock();
    pendingLock.lock();
}

void releaseAfterFork() {
    pendingLock.unlock();
    hostLock.unlock();
}

PyObject* storageCapsule(StorageOwner* owner) {
    PyObject* capsule = PyCapsule_New(owner, kStorageCapsule, releaseStorageCapsule);
    if (capsule == nullptr) delete owner;  // under our own lock: released here
    return capsule;
}

}  // namespace twpy
