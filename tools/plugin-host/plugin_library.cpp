/*
 * Loads a shared library and looks up its one entry point through the platform's loader; a
 * successful open leaves the handle and the entry set together, and a failed one leaves both null
 * with error_ filled.
 */
#include "plugin_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mmc::pluginhost {

PluginLibrary::~PluginLibrary() { close(); }

bool PluginLibrary::open(const std::string& path) {
    // Opening again drops the earlier library, so an entry taken from it must not be called
    // afterwards.
    close();
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        error_ = path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = module;
    FARPROC symbol = GetProcAddress(module, "PROTO_Interface");
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error_ = path + ": cannot load: " + (why ? why : "unknown error");
        return false;
    }
    void* symbol = dlsym(handle_, "PROTO_Interface");
#endif
    if (!symbol) {
        error_ = path + ": no export named PROTO_Interface";
        // close() does not touch error_, so the message set above survives.
        close();
        return false;
    }
    entry_ = reinterpret_cast<ProtoInterfaceFn>(reinterpret_cast<void (*)()>(symbol));
    return true;
}

void PluginLibrary::close() {
    if (handle_) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
    }
    handle_ = nullptr;
    entry_ = nullptr;
}

} // namespace mmc::pluginhost
