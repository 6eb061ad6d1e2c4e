// The plug-in as the host sees it: one exported entry point, and the results
// and codes of its callbacks.
#ifndef MMC_PLUGIN_H
#define MMC_PLUGIN_H

#include "mmc_export.h"
#include "mmc_record.h"
#include "proto_host.h"

// Decoder results besides a record count.
inline constexpr int64_t DECODE_BUFFER_FULL = -1;
inline constexpr int64_t DECODE_ABORTED = -2;

// Attribute codes that the annotation passes to setTextAttribute.
inline constexpr uint32_t TEXT_COMMAND = 16;
inline constexpr uint32_t TEXT_RESPONSE = 17;
inline constexpr uint32_t TEXT_DETAIL = 30;

// Labels and flags of what set-up declares.
inline constexpr const char* kClkLabel = "<CLK>";
inline constexpr const char* kCmdLabel = "<CMD>";
inline constexpr const char* kDatLabel = "<DAT>";
inline constexpr const char* kViewDatLabel = "<viewDAT>";
inline constexpr uint32_t kChannelFlags = 0x100;
inline constexpr uint32_t kOptionFlags = 0x1200;

// Signature of the export, for hosts that look it up by name.
using ProtoInterfaceFn = int32_t (*)(ProtoHost* host, uint32_t value);

extern "C" MMC_PLUGIN_EXPORT int32_t PROTO_Interface(ProtoHost* host, uint32_t value);

#endif
