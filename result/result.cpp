// The attribute tree as the host struct array, built without recursion.
#include <vector>

#include "result/result.h"

// The host's operations beyond the contract, or their fallbacks
// (host_extras.cpp): the same result either way.
// A number for field `name` of `structArray`, for setStructField: the
// host's (-1 when it has no such field), or -1 on the contract alone.
int structFieldNumber(const hvArray* structArray, const char* name);
// Stores `value` in field `name` (whose number is `number`) of element
// `index`: by the number, or by the name on the contract alone.
void setStructField(hvArray* structArray, std::size_t index, int number, const char* name, hvArray* value);
// A `rows` x `cols` struct array with the fields of `model`, which was made
// with these `count` field names: the host shares the model's fields without
// comparing the names again; on the contract alone it is made by name.
hvArray* createStructLike(const hvArray* model, std::size_t rows, std::size_t cols, int count, const char** names);
// Sets `count` fields of element `index`, in order: field numbers[i] (named
// names[i]) gets texts[i] as a char row when `texts` has one there, else
// values[i] as a double. The host writes them straight into their slots; on
// the contract alone each becomes an array of its own, set by name.
void setScalarFields(hvArray* structArray, std::size_t index, int count, const int* numbers, const char* const* names,
                     const char* const* texts, const double* values);
// Stores in field `name` (number `number`) of element `index` a 1xN uint8
// row of the `count` bytes at `*data` (of which the first `written` may be
// other than zero), or a 0x0 uint8 array when `data` is none. A large block
// of the module's C heap goes to the host with the row and `*data` becomes
// none (the host's storage of that size would be faulted in once more by a
// copy); otherwise, and always on the contract alone, the bytes are copied:
// only those written, since the host's array comes zero-filled, so declared
// gigabytes the file never delivered cost nothing. The host writes a short
// value straight into its slot.
void setValueField(hvArray* structArray, std::size_t index, int number, const char* name, std::uint8_t** data,
                   std::size_t count, std::size_t written);

namespace {

const char* const attrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location", "IsLittleEndian"};

enum { group, element, vr, length, vm, name, data, location, isLittleEndian, fieldCount };

// One struct array being filled: the next element to set and how many are
// left. `resume` is where its list goes on once a nested list is done (when
// the tree is kept; a released tree is one chain, see convert).
struct Open {
    hvArray* target;
    std::size_t index;
    std::size_t left;
    Attr* resume;
};

// Data of a record without items: its bytes, or 0x0 when it has none.
void setValue(hvArray* target, std::size_t index, const int* field, Attr* attr) {
    const bool none = !attr->data || attr->length == undefinedLength;
    const std::size_t written =
        none || valueIsSmall(attr) ? attr->length : heapWrittenBytes(attr->data, attr->length);
    setValueField(target, index, field[data], attrFields[data], none ? nullptr : &attr->data, attr->length, written);
}

// Every field but Data, in the order they are set.
const int scalarFields[] = {group, element, vr, length, name, vm, location, isLittleEndian};
const int scalarCount = sizeof scalarFields / sizeof scalarFields[0];

// The numbers and names of the scalar fields, in scalarFields' order; made
// once for a whole conversion.
struct ScalarSet {
    int numbers[scalarCount];
    const char* names[scalarCount];
};

void setAttrScalars(hvArray* target, std::size_t index, const ScalarSet& set, const Attr* attr) {
    const char* const texts[scalarCount] = {nullptr,  nullptr, attr->vr, nullptr, attr->name ? attr->name : "",
                                            attr->vm, nullptr, nullptr};
    const double values[scalarCount] = {static_cast<double>(attr->group),
                                        static_cast<double>(attr->element),
                                        0,
                                        static_cast<double>(attr->length),
                                        0,
                                        0,
                                        static_cast<double>(attr->location),
                                        static_cast<double>(attr->isLittleEndian)};
    setScalarFields(target, index, scalarCount, set.numbers, set.names, texts, values);
}

// One walk in pre-order, each record touched once for its fields and each
// child list once more for its length. Depth costs heap, not stack: a
// nested list is filled after its parent's struct array holds the (still
// empty) child array.
//
// With `release`, each record goes as soon as its fields are made, so the
// tree shrinks while the result grows. The unconverted records then stay one
// chain, each child list spliced in front of its parent's next sibling (as
// freeAttrList does), and registry.attrs names the chain's head throughout:
// a release at any point finds all of them.
hvArray* createAttrStruct(std::size_t count) {
    return hvCreateStructMatrix(count, 1, 9, const_cast<const char**>(attrFields));
}

hvArray* convert(Attr* head, bool release) {
    hvArray* result = createAttrStruct(countAttrs(head));
    // Every array made here has the same nine fields: their numbers are
    // looked up once, not by name for each of millions of values.
    int field[fieldCount];
    for (int f = 0; f < fieldCount; ++f) field[f] = structFieldNumber(result, attrFields[f]);
    ScalarSet scalars;
    for (int s = 0; s < scalarCount; ++s) {
        scalars.numbers[s] = field[scalarFields[s]];
        scalars.names[s] = attrFields[scalarFields[s]];
    }
    std::vector<Open> open;
    open.push_back(Open{result, 0, hvGetNumberOfElements(result), nullptr});
    Attr* attr = head;
    while (!open.empty()) {
        Open& current = open.back();
        if (current.left == 0) {
            // A released tree's chain already goes on at the next record.
            if (!release) attr = current.resume;
            open.pop_back();
            continue;
        }
        --current.left;
        hvArray* target = current.target;
        const std::size_t index = current.index++;
        setAttrScalars(target, index, scalars, attr);
        Attr* next = attr->next;
        if (attr->items) {
            std::size_t count = 1;
            Attr* last = attr->items;
            for (; last->next; last = last->next) ++count;
            hvArray* children = createStructLike(result, count, 1, fieldCount, const_cast<const char**>(attrFields));
            setStructField(target, index, field[data], attrFields[data], children);
            Attr* resume = next;
            if (release) {
                last->next = next;
                resume = nullptr;
            }
            next = attr->items;
            if (release) attr->items = nullptr;
            open.push_back(Open{children, 0, count, resume});
        } else {
            setValue(target, index, field, attr);
        }
        if (release) {
            registry.attrs = next;
            freeAttr(attr);
        }
        attr = next;
    }
    return result;
}

}  // namespace

hvArray* attrsToStruct(Attr* head) { return convert(head, false); }

hvArray* attrsToStructReleasing(Attr* head) {
    hvArray* result = convert(head, true);
    registry.attrs = nullptr;
    return result;
}
