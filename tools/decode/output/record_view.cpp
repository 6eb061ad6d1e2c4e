#include "record_view.h"

#include "record_filter.h"

namespace mmc::decode {

using protocol::Meaning;
using protocol::RecordKind;

bool present(const ViewOptions& options, const OutputTarget& t, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted, uint64_t shown,
             dataphase::DataPhaseWalk* data) {
    if ((options.fromPs || options.toPs) && !t.time.toPicoseconds)
        throw capture::CaptureError(t.capture + ": --from and --to need the capture's time, and it gives no sample "
                                                "rate (give --sample-rate)");
    if (options.summary) return writeSummary(options, t, records, inputs, interrupted, data);

    const RecordFilter filter(options, t.time);
    RecordWriter writer(t.out, t.format, t.viewDat, t.colour, t.time, options.text);
    protocol::Interpreter interpreter(t.viewDat, options.card);
    // The blocks go between the frames in frame mode (the plug-in's text
    // alone shows none, but they are still walked for what they tell).
    dataphase::DataPhaseWalk* const blocks = t.viewDat ? nullptr : data;
    const bool writeThem = writer.writesBlocks();
    Meaning m;
    Annotation a;
    dataphase::DataBlock block;
    dataphase::FrameNote note;
    uint64_t written = 0;
    auto writeBlocks = [&](std::optional<int64_t> before) {
        while (blocks->takeBlock(before, block)) {
            if (!writeThem || !filter.accepts(block)) continue;
            writer.writeBlock(block);
            ++written;
        }
    };
    // The last command: its position among the records, and in the output if written.
    std::optional<uint64_t> commandRecord, commandWritten;
    // Each record with the one after it, which tells whether a command was
    // answered: the records come in order, one ahead.
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    uint64_t k = 0;
    for (; k < n && k < shown; ++k) {
        if (interrupted && *interrupted) return false;
        r = next;
        if (k + 1 < n) next = records[k + 1];
        if (blocks) {
            blocks->advanceTo(k);
            if (blocks->interrupted()) return false;
            writeBlocks(r.timestamp);
            note = blocks->takeNote(k);
        }
        interpreter.interpret(r, k + 1 < n ? &next : nullptr, m);
        if (m.kind == RecordKind::Command) {
            commandRecord = k;
            commandWritten.reset();
        }
        if (!filter.accepts(r, m)) continue;
        host.format(r, a);
        std::optional<uint64_t> answers;
        if (m.answers && commandRecord == m.answers) answers = commandWritten;
        writer.write(r, a, m, answers, note);
        if (m.kind == RecordKind::Command) commandWritten = written;
        ++written;
    }
    if (blocks && k == n) {
        blocks->advanceTo(n);
        if (blocks->interrupted()) return false;
        writeBlocks(std::nullopt);
    }
    writer.finish();
    return true;
}

} // namespace mmc::decode
