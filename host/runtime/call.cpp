// The call boundary (a module's call with its console, warnings, errors and
// the end-of-call release of what it made) and the loading and unloading of
// a module: a plug-in shared object exporting hstFunction, or an entry point
// linked into the host program.
#include "host/runtime/runtime.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace hvrt {

CallScope* currentCall = nullptr;

[[noreturn]] void outOfMemory(const char* operation, std::size_t bytes) {
    hst::Message message;
    message.identifier = "hst::outOfMemory";
    message.inserts = {msgkit::Insert{true, operation, 0},
                       msgkit::Insert{false, std::string(), static_cast<std::int64_t>(bytes)}};
    message.text = std::string("Out of memory in ") + operation + " (" + std::to_string(bytes) + " bytes).";
    throw hst::HostError{std::move(message)};
}

[[noreturn]] void hostMisuse(const char* what) {
    std::fprintf(stderr, "host: %s\n", what);
    std::abort();
}

namespace {

hst::Message internalError(const std::string& what) {
    hst::Message message;
    message.identifier = "hst::internalError";
    message.inserts = {msgkit::Insert{true, what, 0}};
    message.text = "Internal error in the module: " + what;
    return message;
}

// The error of a call that ran out of memory, made before the call starts:
// when memory is gone, reporting it must not need any.
hst::Message outOfMemoryReserve() {
    hst::Message message;
    message.identifier = "hst::outOfMemory";
    message.inserts = {msgkit::Insert{true, "the call", 0}, msgkit::Insert{false, std::string(), 0}};
    message.text = "Out of memory during the call.";
    return message;
}

// The call boundary shared by Module::call and Module::run. Nothing thrown
// inside a call escapes it: out of memory anywhere (the module, the host,
// the C++ runtime) ends the call with hst::outOfMemory, taken from a
// message made before the call began, and the catch allocates nothing.
hst::CallResult runCall(std::vector<void (*)(void)>* atExit, const std::function<void()>& body, hvArray** plhs,
                        int nlhs) {
    if (currentCall != nullptr) throw std::logic_error("host: a module call is already running");
    hst::Message reserve = outOfMemoryReserve();
    hst::CallResult result;
    settleCHeap();
    startCallRegions();
    CallScope scope;
    scope.atExit = atExit;
    currentCall = &scope;
    bool exhausted = false;
    try {
        body();
        result.ok = true;
    } catch (const std::bad_alloc&) {
        exhausted = true;
    } catch (hst::HostError& error) {
        // Moved, not copied: the error goes with the exception.
        result.error = std::move(error.message);
    } catch (const std::exception& error) {
        try {
            result.error = internalError(error.what());
        } catch (const std::bad_alloc&) {
            exhausted = true;
        }
    } catch (...) {
        try {
            result.error = internalError("an exception of unknown type");
        } catch (const std::bad_alloc&) {
            exhausted = true;
        }
    }
    if (exhausted) result.error = std::move(reserve);
    currentCall = nullptr;
    if (result.ok) {
        // An output must be an array the module made in this call and left
        // loose; anything else is owned already, and storing it would free
        // it twice.
        for (int i = 0; i < nlhs && result.ok; ++i) {
            if (plhs[i] == nullptr) continue;
            if (!isLoose(plhs[i]) || (i > 0 && plhs[i] == plhs[0])) {
                result.ok = false;
                result.error = internalError("output " + std::to_string(i + 1) + " is not a new array of its own");
            }
        }
        for (int i = 0; i < nlhs && result.ok; ++i) {
            if (plhs[i] == nullptr) continue;
            keepArray(plhs[i]);
            result.outputs[i].reset(plhs[i]);
        }
    }
    releaseLooseArrays();
    releaseCallBlocks();
    if (!result.ok) releaseIdleMemory();
    result.console = std::move(scope.console);
    result.warnings = std::move(scope.warnings);
    return result;
}

}  // namespace
}  // namespace hvrt

using namespace hvrt;

int hstPrintf(const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        std::size_t size = static_cast<std::size_t>(length);
        if (currentCall == nullptr) {
            if (size < sizeof buffer) {
                std::fwrite(buffer, 1, size, stdout);
            } else {
                std::string text(size + 1, '\0');
                std::vsnprintf(&text[0], size + 1, format, again);
                std::fwrite(text.data(), 1, size, stdout);
            }
        } else if (size < sizeof buffer) {
            currentCall->console.append(buffer, size);
        } else {
            std::string& console = currentCall->console;
            std::size_t start = console.size();
            console.resize(start + size + 1);
            std::vsnprintf(&console[start], size + 1, format, again);
            console.resize(start + size);
        }
    }
    va_end(again);
    return length;
}

int hstAtExit(void (*function)(void)) {
    if (currentCall == nullptr || currentCall->atExit == nullptr || function == nullptr) return -1;
    std::vector<void (*)(void)>& registered = *currentCall->atExit;
    for (auto* known : registered) {
        if (known == function) return 0;
    }
    registered.push_back(function);
    return 0;
}

void hvErrMsgId(const msgkit::BaseMsgID& message) {
    throw hst::HostError{hst::Message{message.identifier(), message.inserts(), message.text()}};
}

void hvWarningMsgId(const msgkit::BaseMsgID& message) {
    if (currentCall != nullptr) {
        currentCall->warnings.push_back(hst::Message{message.identifier(), message.inserts(), message.text()});
        return;
    }
    std::fprintf(stderr, "Warning: %s [%s]\n", message.text().c_str(), message.identifier().c_str());
}

namespace hst {

Module Module::load(const std::string& sharedObjectPath) {
    void* handle = dlopen(sharedObjectPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    dlerror();
    void* symbol = dlsym(handle, "hstFunction");
    if (symbol == nullptr) {
        const char* reason = dlerror();
        std::string message = reason != nullptr ? reason : sharedObjectPath + ": hstFunction is null";
        dlclose(handle);
        throw std::runtime_error(message);
    }
    Module module;
    module.handle_ = handle;
    module.entry_ = reinterpret_cast<hstEntryPoint>(symbol);
    return module;
}

Module Module::fromEntry(hstEntryPoint entry) {
    Module module;
    module.entry_ = entry;
    return module;
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      atExit_(std::move(other.atExit_)) {
    other.atExit_.clear();
}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        atExit_ = std::move(other.atExit_);
        other.atExit_.clear();
    }
    return *this;
}

Module::~Module() { unload(); }

// The registered functions run newest first, like atexit, and once: the
// list is taken before they run. Unloading must not throw, so an error one
// of them raises is reported and the others still run.
void Module::unload() {
    std::vector<void (*)(void)> functions;
    functions.swap(atExit_);
    for (auto it = functions.rbegin(); it != functions.rend(); ++it) {
        try {
            (*it)();
        } catch (const HostError& error) {
            std::fprintf(stderr, "host: error while unloading the module: %s [%s]\n", error.message.text.c_str(),
                         error.message.identifier.c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "host: error while unloading the module: %s\n", error.what());
        }
    }
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    entry_ = nullptr;
}

CallResult Module::call(const std::vector<const hvArray*>& arguments) {
    if (entry_ == nullptr) throw std::logic_error("host: call of a module that is not loaded");
    hvArray* plhs[2] = {nullptr, nullptr};
    // The entry point takes a non-const array of argument handles.
    std::vector<const hvArray*> prhs(arguments);
    hstEntryPoint entry = entry_;
    return runCall(
        &atExit_, [&] { entry(2, plhs, static_cast<int>(prhs.size()), prhs.data()); }, plhs, 2);
}

CallResult Module::run(const std::function<void()>& body) { return runCall(&atExit_, body, nullptr, 0); }

}  // namespace hst
