#include <fmt/format.h>

#include "protocol_tables.h"
#include "record_output.h" // crc7

namespace mmc::protocol {

using namespace detail;

namespace {

constexpr uint8_t CMD_GO_IDLE_STATE = 0;
constexpr uint8_t CMD_SEND_OP_COND = 1; // MMC
constexpr uint8_t CMD_ALL_SEND_CID = 2;
constexpr uint8_t CMD_SELECT_CARD = 7;
constexpr uint8_t CMD_SEND_IF_COND = 8;
constexpr uint8_t CMD_SEND_CSD = 9;
constexpr uint8_t CMD_SEND_CID = 10;
constexpr uint8_t CMD_APP_CMD = 55;
constexpr uint8_t ACMD_SD_SEND_OP_COND = 41;

// The check pattern of CMD8 and its echo in R7: bits 7..0.
constexpr uint32_t kCheckPattern = 0xFFu;

// The index field of R2, R3 and R4: all ones.
constexpr uint32_t kReservedIndex = 0x3F;

constexpr std::string_view kProblemNames[kProblemKinds] = {
    "crc7", "end_bit", "no_response", "unexpected_response", "index_mismatch", "status_error", "check_pattern",
};

// The 48 bits of a short frame, frame bit 47 (start) down to 0 (end).
uint64_t frame48(const MmcRecord& r) {
    return (static_cast<uint64_t>(r.frameBits[1] & 0xFFFFu) << 32) | r.frameBits[0];
}

bool frameCrcHolds(const MmcRecord& r) { return decode::crc7(frame48(r) >> 8, 40) == mmcCrc7View(r); }

// The plug-in's rule for a 136-bit response: after CMD2, CMD9 or CMD10.
bool isLongResponse(const MmcRecord& r) {
    return r.direction == 0 && (r.commandIndex == CMD_ALL_SEND_CID || r.commandIndex == CMD_SEND_CSD ||
                                r.commandIndex == CMD_SEND_CID);
}

bool hasCrc(Response t) { return t != Response::R3 && t != Response::R4; }

} // namespace

std::string_view responseName(Response r) {
    switch (r) {
    case Response::Unknown: return {};
    case Response::None: return "none";
    case Response::R1: return "R1";
    case Response::R1b: return "R1b";
    case Response::R2: return "R2";
    case Response::R3: return "R3";
    case Response::R4: return "R4";
    case Response::R5: return "R5";
    case Response::R6: return "R6";
    case Response::R7: return "R7";
    }
    return {};
}

std::string_view problemName(unsigned bit) { return bit < kProblemKinds ? kProblemNames[bit] : std::string_view{}; }

std::string frameHex(const MmcRecord& r, unsigned length) {
    if (length == 48) return fmt::format("{:04X}{:08X}", r.frameBits[1] & 0xFFFFu, r.frameBits[0]);
    if (length == 128)
        return fmt::format("{:08X}{:08X}{:08X}{:08X}", r.frameBits[3], r.frameBits[2], r.frameBits[1], r.frameBits[0]);
    return {};
}

void Interpreter::interpret(const MmcRecord& r, const MmcRecord* next, Meaning& out) {
    out.kind = RecordKind::Unknown;
    out.command.reset();
    out.name = {};
    out.response = Response::Unknown;
    out.crc7Ok.reset();
    out.problems = 0;
    out.frameLength = 0;
    out.answers.reset();
    out.fields.clear();
    if (dataBytes_) {
        // A byte of the block a command started: the decoder keeps only
        // that command's index, so it is taken as a plain command.
        out.kind = RecordKind::DataByte;
        out.command = CommandId{static_cast<uint8_t>(r.commandIndex & 63), false};
        out.name = commandInfo(*out.command).name;
    } else if (r.direction == 1) {
        command(r, next, out);
    } else if (r.direction == 0) {
        response(r, out);
    }
    ++position_;
}

void Interpreter::command(const MmcRecord& r, const MmcRecord* next, Meaning& out) {
    const auto index = static_cast<uint8_t>(mmcCommandIndexView(r));
    const uint32_t argument = mmcArgumentView(r);
    // After APP_CMD the next command is an application command; APP_CMD
    // itself stays APP_CMD (a host may send it again).
    const CommandId id{index, appNext_ && index != CMD_APP_CMD};
    appNext_ = index == CMD_APP_CMD;
    const CommandEntry& e = commandEntry(id);
    Response expects = e.info.response;
    if (id == CommandId{CMD_SELECT_CARD, false} && (argument >> 16) == 0) expects = Response::None; // deselect
    out.kind = RecordKind::Command;
    out.command = id;
    out.name = e.info.name;
    out.response = expects;
    out.frameLength = 48;
    out.crc7Ok = frameCrcHolds(r);
    if (!*out.crc7Ok) out.problems |= kProblemCrc7;
    if ((r.frameBits[0] & 1u) == 0) out.problems |= kProblemEndBit;
    if (next && next->direction == 1 && expects != Response::None && expects != Response::Unknown)
        out.problems |= kProblemNoResponse;
    appendFields(e.argument, argument, out.fields);
    if (index == CMD_GO_IDLE_STATE && !id.app) mmc_ = false;
    last_ = Sent{id, &e.info, expects, argument, position_, false};
}

void Interpreter::response(const MmcRecord& r, Meaning& out) {
    out.kind = RecordKind::Response;
    const bool longFrame = isLongResponse(r);
    out.frameLength = longFrame ? 128 : 48;
    Response type = Response::Unknown;
    if (!last_ || last_->answered || last_->expects == Response::None) {
        out.problems |= kProblemUnexpectedResponse;
    } else {
        type = last_->expects;
    }
    if (last_) {
        out.command = last_->id;
        out.name = last_->info->name;
        out.answers = last_->position;
        last_->answered = true;
    }
    // The plug-in takes 136 bits after CMD2, CMD9 and CMD10 whatever they are.
    if (longFrame != (type == Response::R2)) type = Response::Unknown;
    out.response = type;
    if ((r.frameBits[0] & 1u) == 0) out.problems |= kProblemEndBit;

    if (longFrame) {
        if (type == Response::R2) {
            out.crc7Ok = registerCrc7(r.frameBits) == mmcCrc7View(r);
            if (out.command->index == CMD_SEND_CSD) decodeCsd(r.frameBits, mmc_, out.fields);
            else decodeCid(r.frameBits, mmc_, out.fields);
        }
    } else {
        if (hasCrc(type)) out.crc7Ok = frameCrcHolds(r);
        const uint32_t payload = mmcArgumentView(r);
        const uint32_t indexField = mmcCommandIndexView(r);
        if (type == Response::R3 || type == Response::R4) {
            if (indexField != kReservedIndex) out.problems |= kProblemIndexMismatch;
        } else if (type != Response::Unknown && indexField != out.command->index) {
            out.problems |= kProblemIndexMismatch;
        }
        if (type == Response::R3) {
            // The operating conditions answered tell an MMC (CMD1) from an SD card (ACMD41).
            if (last_->id == CommandId{CMD_SEND_OP_COND, false}) mmc_ = true;
            else if (last_->id == CommandId{ACMD_SD_SEND_OP_COND, true}) mmc_ = false;
        }
        appendFields(responseFields(type, mmc_), payload, out.fields);
        switch (type) {
        case Response::R1:
        case Response::R1b:
            if (payload & kCardStatusErrors) out.problems |= kProblemStatusError;
            break;
        case Response::R6:
            if (r6CardStatus(payload & 0xFFFFu) & kCardStatusErrors) out.problems |= kProblemStatusError;
            break;
        case Response::R5:
            if (payload & kR5Errors) out.problems |= kProblemStatusError;
            break;
        case Response::R7:
            if (last_->id == CommandId{CMD_SEND_IF_COND, false} && (payload & kCheckPattern) != (last_->argument & kCheckPattern))
                out.problems |= kProblemCheckPattern;
            break;
        default: break;
        }
    }
    if (out.crc7Ok && !*out.crc7Ok) out.problems |= kProblemCrc7;
}

std::vector<Meaning> interpretAll(std::span<const MmcRecord> records, bool dataBytes) {
    Interpreter in(dataBytes);
    std::vector<Meaning> out(records.size());
    for (size_t k = 0; k < records.size(); ++k)
        in.interpret(records[k], k + 1 < records.size() ? &records[k + 1] : nullptr, out[k]);
    return out;
}

} // namespace mmc::protocol
