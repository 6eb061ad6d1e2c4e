#include "record_view.h"

#include "record_filter.h"

namespace mmc::decode {

using protocol::Meaning;
using protocol::RecordKind;

bool present(const ViewOptions& options, const OutputTarget& t, const store::Records& records, DecodeHost& host,
             const SummaryInputs& inputs, const volatile std::sig_atomic_t* interrupted, uint64_t shown) {
    if ((options.fromPs || options.toPs) && !t.time.toPicoseconds)
        throw capture::CaptureError(t.capture + ": --from and --to need the capture's time, and it gives no sample "
                                                "rate (give --sample-rate)");
    if (options.summary) return writeSummary(options, t, records, inputs, interrupted);

    const RecordFilter filter(options, t.time);
    RecordWriter writer(t.out, t.format, t.viewDat, t.colour, t.time, options.text);
    protocol::Interpreter interpreter(t.viewDat, options.card);
    Meaning m;
    Annotation a;
    uint64_t written = 0;
    // The last command: its position among the records, and in the output if written.
    std::optional<uint64_t> commandRecord, commandWritten;
    // Each record with the one after it, which tells whether a command was
    // answered: the records come in order, one ahead.
    const uint64_t n = records.size();
    MmcRecord r, next;
    if (n > 0) next = records[0];
    for (uint64_t k = 0; k < n && k < shown; ++k) {
        if (interrupted && *interrupted) return false;
        r = next;
        if (k + 1 < n) next = records[k + 1];
        interpreter.interpret(r, k + 1 < n ? &next : nullptr, m);
        if (m.kind == RecordKind::Command) {
            commandRecord = k;
            commandWritten.reset();
        }
        if (!filter.accepts(r, m)) continue;
        host.format(r, a);
        std::optional<uint64_t> answers;
        if (m.answers && commandRecord == m.answers) answers = commandWritten;
        writer.write(r, a, m, answers);
        if (m.kind == RecordKind::Command) commandWritten = written;
        ++written;
    }
    writer.finish();
    return true;
}

} // namespace mmc::decode
