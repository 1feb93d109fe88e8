// The Attr record: allocation, release without recursion, lists, values.
#include <climits>
#include <cstring>

#include "base/base.h"

namespace {

void releaseOne(Attr* attr) {
    hvFree(attr->name);
    if (!valueIsSmall(attr)) heapFree(attr->data);
    hvFree(attr);
}

}  // namespace

Attr* newAttr() {
    auto* attr = static_cast<Attr*>(hvMalloc(sizeof(Attr)));
    if (!attr) failCall(ravik::tagwalk::memAllocateAttr());
    hstMakeMemoryPersistent(attr);
    attr->location = 0;
    attr->group = 0;
    attr->element = 0;
    std::memset(attr->vr, 0, sizeof attr->vr);
    attr->length = 0;
    attr->data = nullptr;
    attr->next = nullptr;
    // A file's own elements have no name to hold, and a million of them
    // would each carry 131 empty bytes: only dictionary entries get one.
    attr->name = nullptr;
    std::memset(attr->vm, 0, sizeof attr->vm);
    attr->items = nullptr;
    attr->isLittleEndian = 1;
    return attr;
}

void newAttrName(Attr* attr) {
    attr->name = static_cast<char*>(hvCalloc(131, 1));
    if (!attr->name) {
        freeAttr(attr);
        failCall(ravik::tagwalk::memAllocateAttrName());
    }
    hstMakeMemoryPersistent(attr->name);
}

void freeAttr(Attr* attr) {
    if (!attr) return;
    Attr* children = attr->items;
    releaseOne(attr);
    freeAttrList(children);
}

// Trees may nest a million levels: each record's children are spliced in
// front of the rest of the list before the record goes, so the walk needs no
// stack. Every child list is walked once to find its end, so the whole
// release is linear.
Attr* freeAttrList(Attr* head) {
    while (head) {
        if (head->items) {
            Attr* last = head->items;
            while (last->next) last = last->next;
            last->next = head->next;
            head->next = head->items;
            head->items = nullptr;
        }
        Attr* next = head->next;
        releaseOne(head);
        head = next;
    }
    return nullptr;
}

std::size_t countAttrs(const Attr* head) {
    std::size_t count = 0;
    for (; head; head = head->next) ++count;
    return count;
}

Attr* findAttr(Attr* start, std::uint16_t group, std::uint16_t element) {
    for (; start; start = start->next) {
        if (start->group == group && start->element == element) return start;
    }
    return nullptr;
}

std::uint16_t valueAsUint16(const Attr* attr) {
    // Missing bytes count as 0.
    unsigned char bytes[2] = {0, 0};
    if (attr->data) std::memcpy(bytes, attr->data, attr->length < 2 ? attr->length : 2);
    std::uint16_t value;
    std::memcpy(&value, bytes, 2);
    return value;
}

long valueAsLong(const Attr* attr) {
    if (!attr->data) return 0;
    const unsigned char* p = attr->data;
    const unsigned char* end = p + attr->length;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Accumulate towards the sign so that LONG_MIN itself is reachable;
    // beyond the range the result clamps.
    long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (negative) {
            if (value < (LONG_MIN + digit) / 10) return LONG_MIN;
            value = value * 10 - digit;
        } else {
            if (value > (LONG_MAX - digit) / 10) return LONG_MAX;
            value = value * 10 + digit;
        }
    }
    return value;
}
