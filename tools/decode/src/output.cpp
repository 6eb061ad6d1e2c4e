/*
 * Builds the chain of output stages for a run: makeOutputs returns one Listing, which hands each
 * record and the closing finish to a RecordWriter on env.out.
 */
#include "output.h"

namespace mmc::decode {

namespace {

// The records as text, JSON lines or CSV on stdout.
class Listing final : public OutputStage {
public:
    // Colour needs the text format: Always with JSON lines or CSV still gives no escape codes, and
    // Auto follows env.colourOnAuto.
    Listing(const Options& o, const TimeDisplay& display, const Environment& env)
        : writer_(env.out, o.format, o.viewDat,
                  o.format == OutputFormat::Text &&
                      (o.colour == ColourMode::Always || (o.colour == ColourMode::Auto && env.colourOnAuto)),
                  display) {}
    void record(const MmcRecord& r, const Annotation& a) override { writer_.write(r, a); }
    void finish() override { writer_.finish(); }

private:
    RecordWriter writer_;
};

} // namespace

std::vector<std::unique_ptr<OutputStage>> makeOutputs(const Options& options, const TimeDisplay& display,
                                                      const Environment& env) {
    std::vector<std::unique_ptr<OutputStage>> stages;
    stages.push_back(std::make_unique<Listing>(options, display, env));
    return stages;
}

} // namespace mmc::decode
