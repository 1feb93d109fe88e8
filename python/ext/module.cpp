// _tagwalk: the CPython side of the Python host. Loads the plug-in through
// the host runtime, calls hstFunction in-process, and turns the two outputs
// into Python objects (convert.h) under the host lock (host_lock.h).
//
// The plain C API rather than pybind11: the hot path builds thousands of
// small objects per call, where every wrapper or type caster costs per
// element; NumPy's own API is C; and the lock and GIL order must be spelled
// out by hand anyway.
#define TAGWALK_EXT_IMPORTS_NUMPY
#include "python/ext/python.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "python/ext/convert.h"
#include "python/ext/dicom_json.h"
#include "python/ext/element.h"
#include "python/ext/frames.h"
#include "python/ext/guard.h"
#include "python/ext/host_lock.h"
#include "python/ext/index_rows.h"
#include "python/ext/tree.h"
#include "python/ext/values.h"
#include "view/view.h"

namespace twpy {
namespace {

std::optional<hst::Module> loadedModule;
std::string loadedPath;

// A thread's first C++ exception sets up the runtime's per-thread record of
// exceptions, whose storage the loader allocates on first use and, when it
// cannot, ends the process. Touched before a call's work, so that an
// allocation failure deep in it (thrown) never meets it for the first time.
volatile int uncaughtSeen;  // volatile: the query is pure, and would otherwise go
void touchExceptionRecord() { uncaughtSeen = std::uncaught_exceptions(); }

// Turns the cyclic garbage collector off for a scope, and back on if it was.
class GcPause {
public:
    GcPause() : wasEnabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (wasEnabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int wasEnabled_;
};

// call(module_path, path, size, machine_order, pixels, dictionary, frames,
//      element_type[, only[, dicom_json]]) -> (attrs, description, warnings, console, error,
//      (verdict, reason, notes))
// With dicom_json true, attrs is the data set in the DICOM JSON model, a str.
// Arguments are checked by the Python layer; here only their C types.
PyObject* moduleCall(PyObject*, PyObject* args) {
    touchExceptionRecord();
    const char *modulePath, *path, *machine, *dictionary;
    Py_ssize_t machineSize;
    double size;
    int pixels;
    PyObject *frames, *typeObject, *onlyObject = Py_None;
    int dicomJson = 0;
    if (!PyArg_ParseTuple(args, "yydy#pyOO|Op", &modulePath, &path, &size, &machine, &machineSize, &pixels,
                          &dictionary, &frames, &typeObject, &onlyObject, &dicomJson)) {
        return nullptr;
    }
    std::optional<std::vector<std::uint32_t>> only;
    if (onlyObject != Py_None) {
        PyObject* items = PySequence_Fast(onlyObject, "only must be a sequence of 0xGGGGEEEE tags");
        if (items == nullptr) return nullptr;
        only.emplace();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            unsigned long tag = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(items, i));
            if (PyErr_Occurred() || tag > 0xFFFFFFFFul) {
                Py_DECREF(items);
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "a tag is at most 0xFFFFFFFF");
                return nullptr;
            }
            if (!appended(*only, static_cast<std::uint32_t>(tag))) {
                Py_DECREF(items);
                return nullptr;
            }
        }
        Py_DECREF(items);
        std::sort(only->begin(), only->end());
    }
    PyTypeObject* type = nullptr;
    if (typeObject != Py_None) {
        if (!PyType_Check(typeObject) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(typeObject), &ElementType) ||
            reinterpret_cast<PyTypeObject*>(typeObject)->tp_basicsize != ElementType.tp_basicsize) {
            PyErr_SetString(PyExc_TypeError, "element_type must be a subclass of ElementBase without added fields");
            return nullptr;
        }
        type = reinterpret_cast<PyTypeObject*>(typeObject);
    }
    std::optional<std::vector<double>> frameList;
    if (frames != Py_None) {
        if (!PyArray_Check(frames) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(frames)) != NPY_DOUBLE ||
            PyArray_NDIM(reinterpret_cast<PyArrayObject*>(frames)) != 1 ||
            !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(frames))) {
            PyErr_SetString(PyExc_TypeError, "frames must be a contiguous one-dimensional float64 array");
            return nullptr;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(frames);
        const double* first = static_cast<const double*>(PyArray_DATA(array));
        frameList.emplace(first, first + PyArray_SIZE(array));
    }
    if (holdsHostLock()) {
        PyErr_SetString(PyExc_RuntimeError, "tagwalk called again while converting a call's outputs");
        return nullptr;
    }

    std::optional<HostSection> section;
    hst::CallResult result, structure;
    std::string loadProblem;
    bool outOfMemory = false;
    Py_BEGIN_ALLOW_THREADS
    section.emplace();
    try {
        if (!loadedModule || loadedPath != modulePath) {
            loadedModule.reset();
            loadedModule.emplace(hst::Module::load(modulePath));
            loadedPath = modulePath;
        }
        hst::ArrayPtr pathArg = hst::makeString(path);
        hst::ArrayPtr sizeArg = hst::makeDouble(size);
        hst::ArrayPtr machineArg = hst::makeString(std::string(machine, static_cast<std::size_t>(machineSize)));
        hst::ArrayPtr pixelArg = hst::makeLogical(pixels != 0);
        hst::ArrayPtr dictionaryArg = hst::makeString(dictionary);
        hst::ArrayPtr framesArg;
        std::vector<const hvArray*> arguments{pathArg.get(), sizeArg.get(), machineArg.get(), pixelArg.get(),
                                              dictionaryArg.get()};
        if (frameList) {
            framesArg = hst::makeDoubleRow(*frameList);
            arguments.push_back(framesArg.get());
        }
        result = loadedModule->call(arguments);
        if (dicomJson && pixels && result.ok && view::hasRawSequences(result.outputs[0].get())) {
            // The pixel flag made defined-length sequences raw bytes: DICOM
            // JSON takes them from a call without it, as the command line does.
            hst::ArrayPtr noPixels = hst::makeLogical(false);
            arguments[3] = noPixels.get();
            structure = loadedModule->call(arguments);
        }
    } catch (hst::HostError& error) {
        // The host short of memory for the arguments: the same error as
        // from inside the call.
        if (error.message.identifier == "hst::outOfMemory") {
            result = hst::CallResult();
            result.error = std::move(error.message);
        } else {
            try {
                loadProblem = error.message.identifier + ": " + error.message.text;
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (const std::exception& error) {
        try {
            loadProblem = error.what();
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    Py_END_ALLOW_THREADS
    if (outOfMemory) {
        result = hst::CallResult();  // destroyed under the lock
        structure = hst::CallResult();
        section.reset();
        return PyErr_NoMemory();
    }
    if (!loadProblem.empty()) {
        PyErr_Format(PyExc_OSError, "cannot call the tagwalk module %s: %s", modulePath, loadProblem.c_str());
        return nullptr;
    }

    // Still under the host lock: converting reads and changes host arrays.
    // The collector stays off meanwhile: the lists made here hold no cycles,
    // and a large tree would otherwise be scanned over and over as it grows
    // (a 400,000-element file took three times as long).
    PyObject *attrs = nullptr, *description = nullptr, *warnings = nullptr, *console = nullptr, *error = nullptr;
    PyObject *verdict = nullptr, *dictionaryPath = nullptr;
    PyObject* out = nullptr;
    GcPause pause;
    // Whether the verdict must walk the arrays for a UN of undefined length:
    // not when the conversion has seen every element and none.
    bool undefinedLengthUN = true;
    if (result.ok) {
        hvArray* first = result.outputs[0].get();
        if (dicomJson) {
            bool kept = structure.ok && structure.outputs[0];
            attrs = dicomJsonText(kept ? structure.outputs[0].get() : first, result.outputs[1].get(), result.warnings,
                                  dictionary, kept ? first : nullptr);
            if (attrs == nullptr) goto done;
        } else if (first == nullptr || hst::classOf(first) != HV_CLASS_STRUCT) {
            attrs = leaf(first);
        } else if (type == nullptr) {
            attrs = convertStruct(first);
        } else {
            dictionaryPath = PyBytes_FromString(dictionary);
            if (dictionaryPath == nullptr) goto done;
            ShortReads shortReads = shortReadsOf(result.warnings);
            attrs = convertElements(first, type, only ? &*only : nullptr, &shortReads, dictionaryPath,
                                    view::implicitDataSet(result.outputs[1].get()), &undefinedLengthUN);
        }
        if (attrs == nullptr) goto done;
        description = convertDescription(result.outputs[1].get());
        if (description == nullptr) goto done;
    } else {
        Py_INCREF(Py_None);
        attrs = Py_None;
        Py_INCREF(Py_None);
        description = Py_None;
        error = messageTuple(result.error);
        if (error == nullptr) goto done;
    }
    if ((verdict = verdictTuple(result, size, undefinedLengthUN)) == nullptr) goto done;
    warnings = PyList_New(0);
    if (warnings == nullptr) goto done;
    for (const hst::Message& w : result.warnings) {
        PyObject* item = messageTuple(w);
        if (item == nullptr || PyList_Append(warnings, item) != 0) {
            Py_XDECREF(item);
            goto done;
        }
        Py_DECREF(item);
    }
    console = PyUnicode_DecodeUTF8(result.console.data(), static_cast<Py_ssize_t>(result.console.size()),
                                   "backslashreplace");
    if (console == nullptr) goto done;
    out = PyTuple_Pack(6, attrs, description, warnings, console, error ? error : Py_None, verdict);
done:
    Py_XDECREF(verdict);
    Py_XDECREF(dictionaryPath);
    Py_XDECREF(attrs);
    Py_XDECREF(description);
    Py_XDECREF(warnings);
    Py_XDECREF(console);
    Py_XDECREF(error);
    result = hst::CallResult();  // outputs destroyed under the lock
    structure = hst::CallResult();
    section.reset();
    return out;
}

// The module's exit functions run here: at interpreter exit, or when asked.
void unloadModule() {
    loadedModule.reset();
    loadedPath.clear();
    drainPending();
}

PyObject* moduleUnload(PyObject*, PyObject*) {
    if (holdsHostLock()) {
        PyErr_SetString(PyExc_RuntimeError, "tagwalk unloaded while converting a call's outputs");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    HostSection section;
    unloadModule();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Host accounting, for the tests: live call-scoped and persistent host
// blocks, arrays, byte blocks.
PyObject* moduleMemoryCounts(PyObject*, PyObject*) {
    hst::MemoryCounts counts;
    Py_BEGIN_ALLOW_THREADS
    HostSection section;
    counts = hst::memoryCounts();
    Py_END_ALLOW_THREADS
    return Py_BuildValue("{s:n,s:n,s:n,s:n}", "call_scoped", static_cast<Py_ssize_t>(counts.callScoped), "persistent",
                         static_cast<Py_ssize_t>(counts.persistent), "arrays", static_cast<Py_ssize_t>(counts.arrays),
                         "byte_blocks", static_cast<Py_ssize_t>(counts.byteBlocks));
}

// Interpreter exit, after the last Python code: no thread runs Python any
// more, but a daemon thread stopped while converting may still hold the
// lock, and then the module stays loaded rather than the exit hanging.
void unloadAtExit() {
    if (!tryEnterHost()) return;
    unloadModule();
    if (std::getenv("TAGWALK_TRACE_EXIT") != nullptr) {
        std::fprintf(stderr, "tagwalk: module unloaded at exit, %zu persistent host blocks left\n",
                     hst::memoryCounts().persistent);
    }
    leaveHost();
}

// os.fork: the child gets a host state that no call is changing. Waits for
// the lock with the GIL released, so that a thread converting can finish.
PyObject* forkBefore(PyObject*, PyObject*) {
    if (holdsHostLock()) Py_RETURN_NONE;  // fork from inside a conversion: cannot wait for ourselves
    Py_BEGIN_ALLOW_THREADS
    holdForFork();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* forkAfter(PyObject*, PyObject*) {
    if (holdsHostLock()) Py_RETURN_NONE;
    releaseAfterFork();
    Py_RETURN_NONE;
}

PyMethodDef moduleMethods[] = {
    {"call", Guard<moduleCall>::call, METH_VARARGS,
     "call(module_path, path, size, machine_order, pixels, dictionary, frames, element_type[, only])"},
    {"unload", Guard<moduleUnload>::call, METH_NOARGS, "Unloads the module (its exit functions run); the next call loads it again."},
    {"memory_counts", Guard<moduleMemoryCounts>::call, METH_NOARGS, "Live host memory blocks and arrays."},
    {"_fork_before", Guard<forkBefore>::call, METH_NOARGS, nullptr},
    {"_fork_after", Guard<forkAfter>::call, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "_tagwalk", "The tagwalk host for Python (internal).", -1,
                         moduleMethods};

}  // namespace
}  // namespace twpy

PyMODINIT_FUNC PyInit__tagwalk(void) {
    using namespace twpy;
    touchExceptionRecord();
    import_array();
    if (!readyElementType() || !initConvert()) return nullptr;
    PyObject* module = PyModule_Create(&moduleDef);
    if (module == nullptr) return nullptr;
    Py_INCREF(&ElementType);
    if (PyModule_AddObject(module, "ElementBase", reinterpret_cast<PyObject*>(&ElementType)) != 0) {
        Py_DECREF(&ElementType);
        Py_DECREF(module);
        return nullptr;
    }
    if (!addIndexRows(module) || !addTreeTypes(module) || !addValueFunctions(module) ||
        !addFrameFunctions(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    if (Py_AtExit(unloadAtExit) != 0) {
        Py_DECREF(module);
        PyErr_SetString(PyExc_RuntimeError, "no room for tagwalk's exit function");
        return nullptr;
    }
    return module;
}
