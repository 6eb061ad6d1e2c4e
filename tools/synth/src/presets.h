// The bundled preset scripts, compiled in from tools/synth/presets/*.synth.
#ifndef MMC_SYNTH_PRESETS_H
#define MMC_SYNTH_PRESETS_H

#include <cstddef>

namespace mmc::synth::detail {

struct PresetText {
    const char* name;
    const char* text;
};

extern const PresetText kPresets[];
extern const size_t kPresetCount;

} // namespace mmc::synth::detail

#endif
