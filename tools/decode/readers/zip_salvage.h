// A zip archive whose central directory is missing (a cut file) or
// damaged, read as an unzip tool does then: by walking the local file headers
// from the start. The complete members are given a new central directory, so
// that libzip reads them as usual; the member the file ends inside is
// described, so that the sound prefix of its data can be read.
#ifndef MMC_CAPTURE_ZIP_SALVAGE_H
#define MMC_CAPTURE_ZIP_SALVAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mmc::capture {

struct SalvagedZip {
    // The archive libzip reads: bytes [0, prefix) of the file (the complete
    // members, in place), then `directory` (central directory and end record).
    uint64_t prefix = 0;
    std::vector<uint8_t> directory;
    std::vector<std::string> members; // the complete ones, in order

    // The member the file ends inside, if any.
    struct Cut {
        std::string name;
        uint16_t method = 0;
        uint64_t dataOffset = 0; // in the file
        uint64_t available = 0;  // bytes of its data the file still holds
        uint64_t compSize = 0;   // as its header states (0: not stated)
        uint64_t rawSize = 0;
        uint32_t crc = 0;
    };
    std::optional<Cut> cut;

    // What is wrong, for the message: "it ends inside ...".
    std::string problem;
};

// Walks the local headers of `bytes`; nothing if they do not start with one.
std::optional<SalvagedZip> salvageZip(std::span<const uint8_t> bytes);

} // namespace mmc::capture

#endif
