// The attribute tree as the host struct array, built without recursion.
#include <cstring>
#include <vector>

#include "result/result.h"

namespace {

const char* const attrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location", "IsLittleEndian"};

// From this size a value buffer is handed to the host instead of copied: a
// copy of a large value costs a second round of page faults.
const std::uint32_t handOverSize = 1u << 20;

struct Pending {
    Attr* list;
    hvArray* target;
};

hvArray* valueArray(Attr* attr) {
    if (!attr->data || attr->length == undefinedLength) return hvCreateNumericMatrix(0, 0, HV_CLASS_UINT8, HV_REAL);
    if (attr->length >= handOverSize) {
        void* block = cheapRelinquish(attr->data);
        hvArray* row = hvCreateUint8RowAdopt(attr->data, attr->length, block);
        attr->data = nullptr;
        return row;
    }
    hvArray* row = hvCreateNumericMatrix(1, attr->length, HV_CLASS_UINT8, HV_REAL);
    std::memcpy(hvGetData(row), attr->data, attr->length);
    return row;
}

}  // namespace

hvArray* createAttrStruct(std::size_t count) {
    return hvCreateStructMatrix(count, 1, 9, const_cast<const char**>(attrFields));
}

hvArray* attrsToStruct(Attr* head) {
    hvArray* result = createAttrStruct(countAttrs(head));
    // Every array made here has the same nine fields: their numbers are
    // looked up once, not by name for each of millions of values.
    enum { group, element, vr, length, vm, name, data, location, isLittleEndian, fieldCount };
    int field[fieldCount];
    for (int f = 0; f < fieldCount; ++f) field[f] = hvGetFieldNumber(result, attrFields[f]);
    // Each nested list is converted after its parent's struct array holds
    // the (still empty) child array, so depth costs heap, not stack.
    std::vector<Pending> pending;
    pending.push_back(Pending{head, result});
    while (!pending.empty()) {
        const Pending work = pending.back();
        pending.pop_back();
        std::size_t index = 0;
        for (Attr* attr = work.list; attr; attr = attr->next, ++index) {
            hvArray* target = work.target;
            hvSetFieldByNumber(target, index, field[group], hvCreateDoubleScalar(attr->group));
            hvSetFieldByNumber(target, index, field[element], hvCreateDoubleScalar(attr->element));
            hvSetFieldByNumber(target, index, field[vr], hvCreateString(attr->vr));
            hvSetFieldByNumber(target, index, field[length], hvCreateDoubleScalar(static_cast<double>(attr->length)));
            hvSetFieldByNumber(target, index, field[name], hvCreateString(attr->name ? attr->name : ""));
            hvSetFieldByNumber(target, index, field[vm], hvCreateString(attr->vm));
            hvSetFieldByNumber(target, index, field[location], hvCreateDoubleScalar(static_cast<double>(attr->location)));
            hvSetFieldByNumber(target, index, field[isLittleEndian], hvCreateDoubleScalar(attr->isLittleEndian));
            if (attr->items) {
                hvArray* children = createAttrStruct(countAttrs(attr->items));
                hvSetFieldByNumber(target, index, field[data], children);
                pending.push_back(Pending{attr->items, children});
            } else {
                hvSetFieldByNumber(target, index, field[data], valueArray(attr));
            }
        }
    }
    return result;
}
