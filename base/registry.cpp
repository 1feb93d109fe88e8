// The resource registry, the holds of readers, and release-then-raise.
#include <cstdio>
#include <string>

#include "base/base.h"

Registry registry = {};
RegistryReleases registryReleases = {};

namespace {

struct Hold {
    HeldRelease release;
    void* resource;
};

// A reader holds at most: the element being read, its sequence, the pixel
// data record, an offset table, a scratch record and a dictionary load.
const int maxHolds = 16;
Hold holds[maxHolds];
int holdCount = 0;

void releaseAttrResource(void* attr) { freeAttr(static_cast<Attr*>(attr)); }

}  // namespace

void clearCallSlots() {
    registry.dicom = nullptr;
    registry.attrs = nullptr;
    registry.levels = nullptr;
    registry.frames = nullptr;
    registry.requestedPath = nullptr;
}

void holdResource(HeldRelease release, void* resource) {
    // The readers nest a fixed handful of holds; running out would be a
    // fault of the module, and ending the call with everything released
    // keeps it leak-free.
    if (holdCount == maxHolds) {
        release(resource);
        failCall(ravik::tagwalk::memoryAllocation("holdResource"));
    }
    holds[holdCount++] = Hold{release, resource};
}

void holdAttr(Attr* attr) { holdResource(releaseAttrResource, attr); }

void dropHold(void* resource) {
    for (int i = holdCount - 1; i >= 0; --i) {
        if (holds[i].resource == resource) {
            for (int j = i; j + 1 < holdCount; ++j) holds[j] = holds[j + 1];
            --holdCount;
            return;
        }
    }
}

void clearHolds() { holdCount = 0; }

void releaseAll() {
    if (registry.dicom) registryReleases.dicom(registry.dicom);
    registry.dicom = nullptr;
    registry.attrs = freeAttrList(registry.attrs);
    if (registry.levels) registryReleases.levels(registry.levels);
    registry.levels = nullptr;
    if (registry.frames) registryReleases.frames(registry.frames);
    registry.frames = nullptr;
    hvFree(registry.requestedPath);
    registry.requestedPath = nullptr;
}

void releaseCall() {
    while (holdCount > 0) {
        Hold hold = holds[--holdCount];
        hold.release(hold.resource);
    }
    releaseAll();
}

void failCall(const msgkit::BaseMsgID& message) {
    releaseCall();
    hvErrMsgId(message);
}

std::string tagText(std::uint16_t number) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(number));
    return std::string(text);
}
