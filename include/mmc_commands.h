// The commands whose indices the plug-in and the tools act on, named as the
// MMC and SD standards name them (Linux's mmc core spells them MMC_SEND_CSD
// and so on), and what the bus carries after them.
#ifndef MMC_COMMANDS_H
#define MMC_COMMANDS_H

namespace mmc {

inline constexpr int kSendOpCond = 1;          // CMD1 SEND_OP_COND: the OCR in an R3
inline constexpr int kAllSendCid = 2;          // CMD2 ALL_SEND_CID: the CID in an R2
inline constexpr int kSendCsd = 9;             // CMD9 SEND_CSD: the CSD in an R2
inline constexpr int kSendCid = 10;            // CMD10 SEND_CID: the CID in an R2
inline constexpr int kReadSingleBlock = 17;    // CMD17 READ_SINGLE_BLOCK
inline constexpr int kReadMultipleBlock = 18;  // CMD18 READ_MULTIPLE_BLOCK
inline constexpr int kWriteBlock = 24;         // CMD24 WRITE_BLOCK
inline constexpr int kWriteMultipleBlock = 25; // CMD25 WRITE_MULTIPLE_BLOCK

// The response to these is 136 bits long (an R2: start, transmission and six
// reserved bits, a 128-bit register whose bit 0 is the end bit); to any
// other command, 48.
constexpr bool hasLongResponse(int command) {
    return command == kAllSendCid || command == kSendCsd || command == kSendCid;
}

// A data block on DAT0 follows these.
constexpr bool isBlockCommand(int command) {
    return command == kReadSingleBlock || command == kReadMultipleBlock || command == kWriteBlock ||
           command == kWriteMultipleBlock;
}

} // namespace mmc

#endif
