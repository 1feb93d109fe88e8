// Loading and unloading a module: a plug-in shared object exporting
// hstFunction, or an entry point linked into the host program.
#include "host/host.h"

#include <dlfcn.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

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

}  // namespace hst
