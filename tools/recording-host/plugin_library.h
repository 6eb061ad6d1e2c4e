// Loads the built plug-in the way a host does: by file, then its one export
// by name.
#ifndef MMC_PLUGIN_LIBRARY_H
#define MMC_PLUGIN_LIBRARY_H

#include <string>

#include "mmc_plugin.h"

namespace mmc::testhost {

class PluginLibrary {
public:
    PluginLibrary() = default;
    explicit PluginLibrary(const std::string& path) { open(path); }
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library and finds PROTO_Interface; false with error() set.
    bool open(const std::string& path);
    void close();

    ProtoInterfaceFn entry() const { return entry_; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    ProtoInterfaceFn entry_ = nullptr;
    std::string error_;
};

// The plug-in this build made, as the tests load it: MMC_PLUGIN_PATH in the
// environment, else the path compiled in.
std::string builtPluginPath();

} // namespace mmc::testhost

#endif
