/*
 * Presents the flat records of one call as Python lists whose elements are built only when asked
 * for. newTree hands out a tree, newElementList wraps a range of its records, and indexing,
 * iteration and find end in elementAt, which calls makeElement at the first request and keeps the
 * result. An element with nested items gets another list over the same tree. Each list holds a
 * reference to its tree, so the records stay while a list can read them; treeDealloc then empties
 * the store and may park it for the next newTree. addTreeTypes must run before either is created.
 */
#include "python/ext/tree.h"

#include <cstdlib>
#include <new>

#include "python/ext/convert.h"
#include "python/ext/element.h"
#include "python/ext/guard.h"

namespace twpy {
namespace {

// The store of the last tree to go, kept (up to a bound) for the next
// call's. Under the GIL, as trees are made and released.
TreeStore* spareStore = nullptr;
// On a 64-bit build a Record takes 112 bytes, so 250,000 of them use 28,000,000 of the 33,554,432
// bytes and leave about 22 bytes of text for each.
const std::size_t kSpareLimit = std::size_t(32) << 20;  // bytes: about 250,000 elements

PyTypeObject TreeType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.Tree",  // tp_name
    sizeof(TreeObject),                                           // tp_basicsize
};

void treeDealloc(PyObject* self) {
    auto* tree = reinterpret_cast<TreeObject*>(self);
    // Null when newTree could not allocate a store and drops the half-made tree.
    if (TreeStore* store = tree->store) {
        for (Record& r : store->records) Py_XDECREF(r.data);
        for (DataSet& d : store->dataSets) {
            releaseNotes(d.notes);
            Py_XDECREF(d.context);
        }
        Py_CLEAR(store->dictionary);
        // clear() empties the containers but keeps their capacity, which is what makes the store
        // worth reusing. implicitVR is not reset, so code that fills a reused store has to set it.
        store->records.clear();
        store->texts.clear();
        store->dataSets.clear();
        // Capacity is measured, not size, because the memory stays allocated after clear(). The
        // data sets are left out of the sum. With one store already parked, a second is deleted.
        if (spareStore == nullptr &&
            store->records.capacity() * sizeof(Record) + store->texts.capacity() <= kSpareLimit) {
            spareStore = store;
        } else {
            delete store;
        }
    }
    Py_XDECREF(tree->blob);
    Py_XDECREF(reinterpret_cast<PyObject*>(tree->type));
    Py_TYPE(self)->tp_free(self);
}

// A window on the tree's records from `begin` up to `begin` + `count`. The reference to `tree` is
// owned and runs one way: TreeObject has no field for its lists, so the two do not keep each other
// alive.
struct ElementListObject {
    PyObject_HEAD
    TreeObject* tree;
    std::uint32_t begin;
    std::uint32_t count;
    PyObject** made;  // count of them once the first is asked for; nullptr where not yet made
};

PyTypeObject ElementListType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.ElementList",  // tp_name
    sizeof(ElementListObject),                                           // tp_basicsize
};

void listDealloc(PyObject* self) {
    auto* list = reinterpret_cast<ElementListObject*>(self);
    // `made` stays null for a list that was never indexed, and single entries stay null where no
    // element was made, hence the XDECREF.
    if (list->made != nullptr) {
        for (std::uint32_t i = 0; i < list->count; ++i) Py_XDECREF(list->made[i]);
        std::free(list->made);
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(list->tree));
    Py_TYPE(self)->tp_free(self);
}

PyObject* makeElement(TreeObject* tree, const Record& r) {
    // tp_alloc returns zeroed memory, so the fields not yet reached are null if a later failure
    // drops the element half built.
    auto* e = reinterpret_cast<ElementObject*>(tree->type->tp_alloc(tree->type, 0));
    if (e == nullptr) return nullptr;
    e->group = r.group;
    e->element = r.element;
    e->length = r.length;
    e->location = r.location;
    e->missing = r.missing;
    // The number is stored plus one: a dataSet of 3 means dataSets[2], and 0 leaves the element
    // without a context.
    if (r.dataSet != 0) {
        PyObject* context = dataSetContext(tree, r.dataSet - 1);
        if (context == nullptr) {
            Py_DECREF(e);
            return nullptr;
        }
        Py_INCREF(context);
        e->context = context;
    }
    e->isLittleEndian = r.little ? 1 : 0;
    const char* text = tree->store->texts.data() + r.text;
    // The three texts lie end to end. With text at 100, vrSize 2 and vmSize 1, the VR is bytes 100
    // and 101, the VM is byte 102 and the name starts at 103.
    if ((e->vr = latin1Text(text, r.vrSize)) == nullptr ||
        (e->vm = latin1Text(text + r.vrSize, r.vmSize)) == nullptr ||
        (e->name = latin1Text(text + r.vrSize + r.vmSize, r.nameSize)) == nullptr) {
        Py_DECREF(e);
        return nullptr;
    }
    // The element takes its own reference to the shared copy and notes only where its value lies;
    // no array is made here. If none of the three cases applies, `data` stays null, which is
    // distinct from None.
    if (r.inBlob) {
        Py_INCREF(tree->blob);
        e->blob = tree->blob;
        e->offset = r.offset;
        e->rows = r.rows;
        e->cols = r.cols;
    } else if (r.data != nullptr) {
        Py_INCREF(r.data);
        e->data = r.data;
    } else if (r.dataNone) {
        Py_INCREF(Py_None);
        e->data = Py_None;
    }
    // This makes the child list but none of its elements, so deep nesting causes no recursion
    // here.
    if (r.hasItems && (e->items = newElementList(tree, r.childBegin, r.childCount)) == nullptr) {
        Py_DECREF(e);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(e);
}

// Borrowed: the list keeps what it made.
PyObject* elementAt(ElementListObject* list, std::uint32_t i) {
    // Callers pass an `i` below `count`, so `count` is at least 1 when the table is allocated.
    // calloc's zeros mark the entries as not yet made.
    if (list->made == nullptr) {
        list->made = static_cast<PyObject**>(std::calloc(list->count, sizeof(PyObject*)));
        if (list->made == nullptr) return PyErr_NoMemory();
    }
    // A failed makeElement leaves the entry null with the error set, so the next request tries
    // again.
    if (list->made[i] == nullptr) {
        list->made[i] = makeElement(list->tree, list->tree->store->records[list->begin + i]);
    }
    return list->made[i];
}

Py_ssize_t listLength(PyObject* self) { return reinterpret_cast<ElementListObject*>(self)->count; }

PyObject* listItem(PyObject* self, Py_ssize_t i) {
    auto* list = reinterpret_cast<ElementListObject*>(self);
    // The IndexError also ends iteration: the iterator from listIter asks for 0, 1, 2 and so on
    // until it is raised.
    if (i < 0 || i >= static_cast<Py_ssize_t>(list->count)) {
        PyErr_SetString(PyExc_IndexError, "element index out of range");
        return nullptr;
    }
    PyObject* e = elementAt(list, static_cast<std::uint32_t>(i));
    Py_XINCREF(e);
    return e;
}

// Every element, made, as a list.
PyObject* asList(ElementListObject* list) {
    PyObject* out = PyList_New(list->count);
    if (out == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < list->count; ++i) {
        PyObject* e = elementAt(list, i);
        if (e == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        // elementAt lends its result and PyList_SET_ITEM takes over a reference, so one has to be
        // added in between.
        Py_INCREF(e);
        PyList_SET_ITEM(out, i, e);
    }
    return out;
}

PyObject* listSubscript(PyObject* self, PyObject* key) {
    auto* list = reinterpret_cast<ElementListObject*>(self);
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        // -1 is both a legal index and the error signal, so only a pending exception tells them
        // apart.
        if (i == -1 && PyErr_Occurred()) return nullptr;
        // With 5 elements, -1 becomes 4, while -6 becomes -1 and is refused by listItem.
        if (i < 0) i += list->count;
        return listItem(self, i);
    }
    if (PySlice_Check(key)) {
        // Slicing a real list gives Python's own slice rules, steps included. The result is a
        // plain list, and even [0:1] makes every element.
        PyObject* all = asList(list);
        if (all == nullptr) return nullptr;
        PyObject* part = PyObject_GetItem(all, key);
        Py_DECREF(all);
        return part;
    }
    PyErr_Format(PyExc_TypeError, "element indices must be integers or slices, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
}

PyObject* listIter(PyObject* self) { return PySeqIter_New(self); }

// Compared as the list of its elements, with lists and other element lists.
PyObject* listCompare(PyObject* self, PyObject* other, int op) {
    if (!PyList_Check(other) && !PyObject_TypeCheck(other, &ElementListType)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = asList(reinterpret_cast<ElementListObject*>(self));
    if (mine == nullptr) return nullptr;
    // The added reference gives both branches an owned object, so the releases below suit either.
    PyObject* theirs = PyList_Check(other) ? (Py_INCREF(other), other)
                                           : asList(reinterpret_cast<ElementListObject*>(other));
    if (theirs == nullptr) {
        Py_DECREF(mine);
        return nullptr;
    }
    PyObject* answer = PyObject_RichCompare(mine, theirs, op);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return answer;
}

PyObject* listRepr(PyObject* self) {
    PyObject* all = asList(reinterpret_cast<ElementListObject*>(self));
    if (all == nullptr) return nullptr;
    PyObject* text = PyObject_Repr(all);
    Py_DECREF(all);
    return text;
}

// Pickles as the plain list of its elements.
PyObject* listReduce(PyObject* self, PyObject*) {
    PyObject* all = asList(reinterpret_cast<ElementListObject*>(self));
    if (all == nullptr) return nullptr;
    // The result is (list, ([elements],)): unpickling calls list() on the elements, and the tree
    // itself is not pickled.
    PyObject* out = Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyList_Type), all);
    Py_DECREF(all);
    return out;
}

// find(group, element): the first element of that tag, made only then; None when absent.
PyObject* listFind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* list = reinterpret_cast<ElementListObject*>(self);
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "find(group, element)");
        return nullptr;
    }
    long long group = PyLong_AsLongLong(args[0]);
    long long element = PyLong_AsLongLong(args[1]);
    if ((group == -1 || element == -1) && PyErr_Occurred()) return nullptr;
    const Record* records = list->tree->store->records.data() + list->begin;
    // Scans the records in order, so the first of several equal tags wins. Nested items lie in
    // other ranges and are not searched.
    for (std::uint32_t i = 0; i < list->count; ++i) {
        if (records[i].group == group && records[i].element == element) {
            PyObject* e = elementAt(list, i);
            Py_XINCREF(e);
            return e;
        }
    }
    Py_RETURN_NONE;
}

// _raw_sequences(): the 0xGGGGEEEE tags of the elements that are sequences
// the module returned as bytes (VR SQ, no items, a value), found without
// making an Element.
PyObject* listRawSequences(PyObject* self, PyObject*) {
    auto* list = reinterpret_cast<ElementListObject*>(self);
    const TreeStore& store = *list->tree->store;
    const Record* records = store.records.data() + list->begin;
    PyObject* tags = PyList_New(0);
    if (tags == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const Record& r = records[i];
        bool hasValue = r.inBlob ? r.rows * r.cols > 0
                                 : r.data != nullptr && PyArray_Check(r.data) &&
                                       PyArray_SIZE(reinterpret_cast<PyArrayObject*>(r.data)) > 0;
        // The size test comes first because the VM follows the VR directly: comparing two
        // characters of a shorter VR would read into the VM.
        if (r.hasItems || !hasValue || r.vrSize != 2 || store.texts.compare(r.text, 2, "SQ") != 0) continue;
        // Group 0x0008 and element 0x1140 give 0x00081140.
        PyObject* tag = PyLong_FromUnsignedLong(static_cast<unsigned long>((r.group & 0xFFFF) << 16 | (r.element & 0xFFFF)));
        if (tag == nullptr || PyList_Append(tags, tag) != 0) {
            Py_XDECREF(tag);
            Py_DECREF(tags);
            return nullptr;
        }
        // PyList_Append took its own reference, unlike PyList_SET_ITEM.
        Py_DECREF(tag);
    }
    return tags;
}

PySequenceMethods listSequence = {
    listLength,  // sq_length
    nullptr,     // sq_concat
    nullptr,     // sq_repeat
    listItem,    // sq_item
};

PyMappingMethods listMapping = {
    listLength,     // mp_length
    listSubscript,  // mp_subscript
    nullptr,        // mp_ass_subscript
};

PyMethodDef listMethods[] = {
    {"__reduce__", Guard<listReduce>::call, METH_NOARGS, nullptr},
    {"find", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Guard<listFind>::call)), METH_FASTCALL,
     "find(group, element) -> the first element of that tag, or None"},
    {"_raw_sequences", Guard<listRawSequences>::call, METH_NOARGS,
     "_raw_sequences() -> tags of the sequences returned as bytes (VR SQ, no items, a value)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

TreeObject* newTree(PyTypeObject* type) {
    auto* tree = PyObject_New(TreeObject, &TreeType);
    if (tree == nullptr) return nullptr;
    // PyObject_New does not zero the fields, so blob, store and type are all set before the
    // failure path lets treeDealloc read them.
    tree->blob = nullptr;
    tree->store = spareStore != nullptr ? spareStore : new (std::nothrow) TreeStore();
    // Cleared at once, so that two trees cannot share one store.
    spareStore = nullptr;
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    tree->type = type;
    if (tree->store == nullptr) {
        Py_DECREF(tree);
        PyErr_NoMemory();
        return nullptr;
    }
    return tree;
}

PyObject* dataSetContext(TreeObject* tree, std::uint32_t number) {
    TreeStore& store = *tree->store;
    // The data sets from this one up to the nearest whose context is made,
    // made from the top down (a loop: items nest without bound).
    std::vector<std::uint32_t> unmade;
    // If data set 2 lies in 1 and 1 in 0, with no context made, asking for 2 collects 2, 1, 0; the
    // loop below then makes 0, 1, 2, so each parent's context exists before its child needs it.
    for (std::uint32_t n = number + 1; n != 0 && store.dataSets[n - 1].context == nullptr;
         n = store.dataSets[n - 1].parent) {
        if (!appended(unmade, n - 1)) return nullptr;
    }
    for (auto at = unmade.rbegin(); at != unmade.rend(); ++at) {
        DataSet& d = store.dataSets[*at];
        PyObject* parent = d.parent != 0 ? store.dataSets[d.parent - 1].context : nullptr;
        // On failure the contexts already made stay in the store, and a later call goes on from
        // there.
        if ((d.context = newContext(parent, store.dictionary, store.implicitVR, d.notes)) == nullptr) return nullptr;
    }
    return store.dataSets[number].context;
}

PyObject* newElementList(TreeObject* tree, std::uint32_t begin, std::uint32_t count) {
    auto* list = PyObject_New(ElementListObject, &ElementListType);
    if (list == nullptr) return nullptr;
    Py_INCREF(reinterpret_cast<PyObject*>(tree));
    list->tree = tree;
    // Kept as an index, which stays valid if the record vector grows and moves.
    list->begin = begin;
    list->count = count;
    list->made = nullptr;
    return reinterpret_cast<PyObject*>(list);
}

bool itemCount(PyObject* object, long* count) {
    if (!PyObject_TypeCheck(object, &ElementListType)) return false;
    auto* list = reinterpret_cast<ElementListObject*>(object);
    const Record* records = list->tree->store->records.data() + list->begin;
    long items = 0;
    // Each comparison adds 0 or 1. `count` is written only for an ElementList, and a false return
    // sets no Python error.
    for (std::uint32_t i = 0; i < list->count; ++i) items += records[i].group == 0xFFFE && records[i].element == 0xE000;
    *count = items;
    return true;
}

bool addTreeTypes(PyObject* module) {
    // Slots are assigned before PyType_Ready, which fills in the rest, tp_free among them, from
    // the base type. Without a tp_new, Python code cannot construct either type.
    TreeType.tp_dealloc = treeDealloc;
    TreeType.tp_flags = Py_TPFLAGS_DEFAULT;
    TreeType.tp_doc = "The records of one call's elements (internal).";
    if (PyType_Ready(&TreeType) < 0) return false;
    ElementListType.tp_dealloc = listDealloc;
    ElementListType.tp_flags = Py_TPFLAGS_DEFAULT;
    ElementListType.tp_doc = "A list of elements, each made when first asked for.";
    ElementListType.tp_as_sequence = &listSequence;
    ElementListType.tp_as_mapping = &listMapping;
    ElementListType.tp_iter = Guard<listIter>::call;
    // Setting this without a tp_hash makes the lists unhashable, like Python's own.
    ElementListType.tp_richcompare = Guard<listCompare>::call;
    ElementListType.tp_repr = Guard<listRepr>::call;
    ElementListType.tp_methods = listMethods;
    if (PyType_Ready(&ElementListType) < 0) return false;
    // PyModule_AddObject takes over a reference only when it succeeds, so the failure path has to
    // give this one back.
    Py_INCREF(&ElementListType);
    if (PyModule_AddObject(module, "ElementList", reinterpret_cast<PyObject*>(&ElementListType)) != 0) {
        Py_DECREF(&ElementListType);
        return false;
    }
    return true;
}

}  // namespace twpy
