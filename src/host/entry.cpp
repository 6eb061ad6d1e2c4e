// Entry point and registration: binds the plug-in to a host in one call.
#include "mmc_plugin.h"

#include "annotate/format_record.h"
#include "decoder/decode_capture.h"
#include "host/host_services.h"

extern "C" {
// The host may call its auxiliary handler; there is nothing for it to do.
static void NoopHandler(void*, void*, void*) {}
}

extern "C" MMC_PLUGIN_EXPORT int32_t PROTO_Interface(ProtoHost* host, uint32_t /*value*/) {
    using namespace mmc::host;
    if (host->version >= 2) host->pluginVersion = 2;

    // The option cell. A host that has no memory for it gets a plug-in
    // without the option (declared with a null cell it would be a fourth
    // channel): every callback reads a null cell as "off".
    auto* cell = static_cast<int32_t*>(allocate(host, sizeof(int32_t)));
    if (cell) *cell = 0;

    declareItem(host, nullptr, kClkLabel, kChannelFlags);
    declareItem(host, nullptr, kCmdLabel, kChannelFlags);
    declareItem(host, nullptr, kDatLabel, kChannelFlags);
    if (cell) {
        declareItem(host, cell, kViewDatLabel, kOptionFlags);
        if (*cell != 0) *cell = 1;
    }

    registerDecoder(host, DecodeCapture, cell, sizeof(MmcRecord), 1);
    registerFormatter(host, FormatRecord, cell, 1);
    registerAuxHandler(host, NoopHandler, cell, 1);
    endRegistration(host, 1);
    return 1;
}
