// The floor loop in a library of its own, loaded at run time like the
// plug-in: the same calls made from where the plug-in makes them. The very
// same loop compiled into the bench program runs measurably faster on some
// machines (a call between a loaded library and the program is not free),
// so the plug-in is held against this one; the bench shows both.
#include "floor_loop.h"

extern "C" uint64_t MmcBenchFloorPass(ProtoHost* host, uint64_t sampleCount) {
    return mmc::bench::floorPass(host, sampleCount);
}
