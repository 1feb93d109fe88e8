// No C++ exception crosses into CPython: every function Python calls in the
// extension is registered through Guard, which turns a std::bad_alloc into
// MemoryError (tagwalk.OutOfMemory in the package) and anything else into
// RuntimeError. Code that holds Python references catches its own
// allocation failures (appended below) so that nothing leaks.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <utility>

#include "python/ext/python.h"

namespace twpy {

// The Python error for the exception being handled; nullptr to return.
inline PyObject* raiseCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in tagwalk's extension");
    }
    return nullptr;
}

template <auto F>
struct Guard;

template <typename R, typename... A, R (*F)(A...)>
struct Guard<F> {
    static R call(A... args) {
        try {
            return F(args...);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread the interpreter ends at exit unwinds on through here
        } catch (...) {
            raiseCurrentException();
            return R();
        }
    }
};

// vector.push_back that sets MemoryError and gives false when it cannot grow.
template <typename Vector, typename T>
bool appended(Vector& vector, T&& value) noexcept {
    try {
        vector.push_back(std::forward<T>(value));
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace twpy
