#ifndef MMC_DECODE_CAPTURE_H
#define MMC_DECODE_CAPTURE_H

#include "mmc_record.h"
#include "proto_host.h"

// Decodes a whole capture into the host's record buffer: CMD-line frames, or
// with the option cell nonzero, the bytes of DAT0 blocks. Returns the number
// of records, DECODE_BUFFER_FULL or DECODE_ABORTED.
extern "C" int64_t DecodeCapture(ProtoHost* host, MmcRecord* records, uint64_t capacity,
                                 void* ignored, uint64_t sampleCount, int32_t* viewDat);

#endif
