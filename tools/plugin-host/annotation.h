// The annotation text of one record as a host collects it: what the
// formatter printed, byte for byte, and where it set each attribute code.
#ifndef MMC_PLUGIN_HOST_ANNOTATION_H
#define MMC_PLUGIN_HOST_ANNOTATION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mmc::pluginhost {

// An attribute code and the offset in the text of the first byte it applies to.
struct AttributeMark {
    uint32_t code;
    size_t offset;
    bool operator==(const AttributeMark&) const = default;
};

struct Annotation {
    std::string text; // as printed: a %c of a zero byte stays, by length
    std::vector<AttributeMark> marks;
    void clear() {
        text.clear();
        marks.clear();
    }
};

} // namespace mmc::pluginhost

#endif
