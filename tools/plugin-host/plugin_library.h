// Loads a plug-in library the way the host application does: by file, then
// its one export, PROTO_Interface, by name (dlopen / LoadLibrary).
#ifndef MMC_PLUGIN_LIBRARY_H
#define MMC_PLUGIN_LIBRARY_H

#include <string>

#include "mmc_plugin.h"

namespace mmc::pluginhost {

class PluginLibrary {
public:
    PluginLibrary() = default;
    explicit PluginLibrary(const std::string& path) { open(path); }
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library and finds PROTO_Interface; false with error() set
    // ("PATH: what is wrong").
    bool open(const std::string& path);
    void close();

    ProtoInterfaceFn entry() const { return entry_; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    ProtoInterfaceFn entry_ = nullptr;
    std::string error_;
};

} // namespace mmc::pluginhost

#endif
