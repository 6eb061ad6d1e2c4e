#ifndef MMC_FORMAT_RECORD_H
#define MMC_FORMAT_RECORD_H

#include "mmc_record.h"
#include "proto_host.h"

// Renders one stored record as annotation text through the host's
// setTextAttribute and printText.
extern "C" void FormatRecord(ProtoHost* host, const MmcRecord* record, int32_t* viewDat);

#endif
