/*
 * Exposes the view's frame rules to Python as three module functions. arrangeFrames and
 * missingFrame both read their sequence with framesOf and pass the numbers to requestFrames, so
 * they work from the same kind of request; one returns its lists through listOf, the other looks
 * for a frame the file lacks. frameCount converts a single number.
 */
#include "python/ext/frames.h"

#include <string>
#include <vector>

#include "python/ext/guard.h"
#include "view/view.h"

namespace twpy {
namespace {

// The numbers of a sequence of frame numbers; false with a Python error set.
bool framesOf(PyObject* sequence, std::vector<double>& asked) {
    // Gives back a list or tuple as it is and copies other iterables into a new list; the items
    // read below are borrowed from it.
    PyObject* fast = PySequence_Fast(sequence, "frames must be a sequence of numbers");
    if (fast == nullptr) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    asked.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double number = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, i));
        // -1.0 is also a valid converted number, so it counts as a failure only when an error is
        // set.
        if (number == -1.0 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return false;
        }
        asked.push_back(number);
    }
    Py_DECREF(fast);
    return true;
}

// A list of Python numbers made by `make` from each of `numbers`; null with a Python error set.
template <typename Number, typename Make>
PyObject* listOf(const std::vector<Number>& numbers, Make make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(numbers.size()));
    for (std::size_t i = 0; list != nullptr && i < numbers.size(); ++i) {
        PyObject* item = make(numbers[i]);
        if (item == nullptr) {
            // Clearing the list releases the items already placed; its unfilled slots are null,
            // which the list's release skips.
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// For frames 3, 1, 3 asked, `called` is [1, 3] and `order` is [1, 0, 1].
PyObject* arrangeFrames(PyObject*, PyObject* args) {
    PyObject* sequence;
    if (!PyArg_ParseTuple(args, "O", &sequence)) return nullptr;
    std::vector<double> asked;
    if (!framesOf(sequence, asked)) return nullptr;
    view::FrameRequest request = view::requestFrames(asked);
    PyObject* called = listOf(request.called, PyFloat_FromDouble);
    if (called == nullptr) return nullptr;
    PyObject* order = listOf(request.order, PyLong_FromSize_t);
    if (order == nullptr) {
        Py_DECREF(called);
        return nullptr;
    }
    // N hands both references to the tuple, so neither list is released here.
    return Py_BuildValue("(NN)", called, order);
}

PyObject* missingFrame(PyObject*, PyObject* args) {
    PyObject* sequence;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "On", &sequence, &count)) return nullptr;
    // Checked before the casts below: a negative count would wrap to a huge unsigned one.
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "a frame count is 0 (unknown) or more");
        return nullptr;
    }
    std::vector<double> asked;
    if (!framesOf(sequence, asked)) return nullptr;
    view::FrameRequest request = view::requestFrames(asked);
    std::size_t at = view::firstMissingFrame(request, static_cast<std::size_t>(count));
    // The position past the last frame asked means that none is missing.
    if (at == asked.size()) Py_RETURN_NONE;
    std::string text = view::missingFrame(request, static_cast<std::size_t>(count));
    return Py_BuildValue("(ns#)", static_cast<Py_ssize_t>(at), text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* frameCount(PyObject*, PyObject* args) {
    double numberOfFrames;
    if (!PyArg_ParseTuple(args, "d", &numberOfFrames)) return nullptr;
    return PyLong_FromSize_t(view::frameCount(numberOfFrames));
}

PyMethodDef frameMethods[] = {
    {"arrange_frames", Guard<arrangeFrames>::call, METH_VARARGS,
     "arrange_frames(asked) -> (called, order): the call's frame list (distinct, increasing) and, for each frame "
     "asked, its index in it"},
    {"missing_frame", Guard<missingFrame>::call, METH_VARARGS,
     "missing_frame(asked, count) -> None or (index, text): the first frame asked that a file of `count` frames "
     "(0: unknown) does not have"},
    {"frame_count", Guard<frameCount>::call, METH_VARARGS,
     "frame_count(number_of_frames) -> int: a file's frames from its Number of Frames (NaN: absent); 1 when it "
     "gives none"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The module's functions keep pointing into the table, so it must have static lifetime.
bool addFrameFunctions(PyObject* module) { return PyModule_AddFunctions(module, frameMethods) == 0; }

}  // namespace twpy
