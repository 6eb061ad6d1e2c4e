// Standard input, output and error made sure of before a tool opens
// anything: a descriptor 0, 1 or 2 that a program is started without would
// go to the first file it opens (a temporary file, an output being
// written), and what it then writes to standard output or error would land
// in that file. Each missing one is held by /dev/null opened the other way
// (standard input for writing, the outputs for reading), so that using it
// still fails as a closed one does (EBADF), and the failure is reported.
#ifndef MMC_COMMON_STANDARD_STREAMS_H
#define MMC_COMMON_STANDARD_STREAMS_H

namespace mmc::common {

// Call first thing in main(). Returns false if a missing descriptor could
// not be held (the program should not go on: exit code 1).
bool holdStandardStreams();

} // namespace mmc::common

#endif
