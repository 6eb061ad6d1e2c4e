// Annotation of one record: a command with its fields and raw bits, a
// response as the command before it defines it, or a DAT0 data byte.
#include "annotate/format_record.h"

#include "host/host_services.h"
#include "mmc_plugin.h"

namespace {

using mmc::host::printText;
using mmc::host::setTextAttribute;

// The card's state in its status: bits 12 to 9, CURRENT_STATE.
constexpr uint32_t currentState(uint32_t status) { return (status >> 9) & 0xFu; }

// Card states, by CURRENT_STATE.
constexpr const char* kStateNames[16] = {"idle", "ready", "ident", "stby", "tran", "data",
                                         "rcv", "prg", "dis", "reserv", "reserv", "reserv",
                                         "reserv", "reserv", "reserv", "reserv"};

// Renders one byte of a DAT0 block. The command index and argument come from record fields that
// the decoder fills while storing bytes, not from the frame bits that formatCommand reads.
void formatDataByte(ProtoHost* host, const MmcRecord& r) {
    setTextAttribute(host, TEXT_COMMAND);
    printText(host, "CMD%-2d ", static_cast<int32_t>(r.commandIndex));
    printText(host, "ARG(0x%08X), ", static_cast<uint32_t>(r.argument));
    // The register also shifts on clocks before the block, so the first byte of a block can have
    // older levels above its low eight bits. The mask drops them: 0x1A5 prints as 0xA5.
    printText(host, "DAT0: 0x%02X  #:0x%X", static_cast<uint32_t>(r.datBits) & 0xFFu,
              static_cast<uint32_t>(r.byteIndex));
}

void formatCommand(ProtoHost* host, const MmcRecord& r) {
    setTextAttribute(host, TEXT_COMMAND);
    printText(host, "CMD%-2d ", static_cast<int32_t>(r.commandIndex));
    printText(host, "ARG(0x%08X) ", mmcArgumentView(r));
    printText(host, "CRC7(0x%02X) ", mmcCrc7View(r));
    // Bits 48 and up hold CMD levels from before the frame, so the upper word is cut to 16 bits.
    // CMD0 with argument 0 prints as 0x400000000095.
    printText(host, ", [47:0]: 0x%04X%08X  ", r.frameBits[1] & 0xFFFFu, r.frameBits[0]);
}

// Prints the fields with no separator between them. The attribute set before each field is what
// marks where it begins, so the order of these calls matters.
void formatCid(ProtoHost* host, const MmcRecord& r) {
    auto b = [&r](unsigned n) { return mmcRegisterByte(r, n); };
    printText(host, "CID: ");
    setTextAttribute(host, TEXT_DETAIL);
    printText(host, "Manufacturer ID: 0x%X", b(15));
    setTextAttribute(host, TEXT_DETAIL);
    printText(host, "OEM/Application ID: 0x%X", b(13));
    setTextAttribute(host, TEXT_DETAIL);
    printText(host, "Product name: %c%c%c%c%c%c", b(12), b(11), b(10), b(9), b(8), b(7));
    setTextAttribute(host, TEXT_DETAIL);
    // One byte holds both halves of the revision: 0x82 prints as 8.2.
    printText(host, "Product revision: %d.%d", b(6) >> 4, b(6) & 0xFu);
    setTextAttribute(host, TEXT_DETAIL);
    printText(host, "Serial number: %X%X%X%X", b(5), b(4), b(3), b(2));
    setTextAttribute(host, TEXT_DETAIL);
    // The low nibble prints first and the high one counts from 2000: 0xD7 gives 7 and 2013.
    printText(host, "Manufacture date: %3d %d", b(1) & 0xFu, 2000u + (b(1) >> 4));
}

// The decoder stores the index of the preceding command in a response's record, and that index
// picks the layout here. A response before any command has index 0 and prints as a status.
void formatResponse(ProtoHost* host, const MmcRecord& r) {
    setTextAttribute(host, TEXT_RESPONSE);
    printText(host, "resp, ");
    const uint32_t argument = mmcArgumentView(r);
    switch (r.commandIndex) {
    case mmc::kSendOpCond:
        printText(host, "OCR: 0x%08X", argument);
        break;
    case mmc::kAllSendCid:
    case mmc::kSendCid:
        formatCid(host, r);
        break;
    case mmc::kSendCsd:
        printText(host, "CSD: 0x%08X %08X %08X %08X  ", r.frameBits[3], r.frameBits[2],
                  r.frameBits[1], r.frameBits[0]);
        break;
    default:
        printText(host, "STA: 0x%08X", argument);
        // Setting the same attribute again places a second mark, which sets the state name apart
        // from the status word. For 0x00000900 the state is 4, "tran".
        setTextAttribute(host, TEXT_RESPONSE);
        printText(host, " (%-s)-> ", kStateNames[currentState(argument)]);
        break;
    }
}

} // namespace

// The option is read on each call and wins over the direction, so the same record can be shown as
// a byte or as a frame. A null cell counts as off.
extern "C" void FormatRecord(ProtoHost* host, const MmcRecord* record, int32_t* viewDat) {
    const MmcRecord& r = *record;
    if (viewDat != nullptr && *viewDat != 0) {
        formatDataByte(host, r);
    } else if (r.direction == 1) {
        formatCommand(host, r);
    } else if (r.direction == 0) {
        formatResponse(host, r);
    }
    // Any other direction is no frame the bus can carry: no text.
}
