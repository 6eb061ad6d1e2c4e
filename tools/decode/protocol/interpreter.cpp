#include <fmt/format.h>

#include "protocol_tables.h"
#include "mmc_commands.h"
#include "mmc_record.h"

namespace mmc::protocol {

using namespace detail;

namespace {

// The check pattern of CMD8 and its echo in R7: bits 7..0.
constexpr uint32_t kCheckPattern = 0xFFu;

// The index field of R2, R3 and R4: all ones; the CRC7 field of R3 and R4 too.
constexpr uint32_t kReservedIndex = 0x3F;
constexpr uint32_t kNoCrc7 = 0x7F;

// APP_CMD in the card status: the card took the command as an application command.
constexpr uint32_t kAppCmdBit = 1u << 5;

constexpr std::string_view kProblemNames[kProblemKinds] = {
    "crc7", "end_bit", "no_response", "unexpected_response", "index_mismatch", "status_error", "check_pattern",
};

bool frameCrcHolds(const MmcRecord& r) { return mmcCrc7(mmcFrame48View(r) >> 8, 40) == mmcCrc7View(r); }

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

std::string_view dataContentName(DataContent c) {
    constexpr std::string_view kNames[] = {
        "blocks",   "scr",       "sd_status", "num_wr_blocks", "switch_status", "ext_csd",
        "tuning_block", "write_protect", "write_protect_type", "lock_unlock", "gen_cmd", "io_data",
        "bus_test", "cid",       "csd",       "extension_register", "security_protocol", "rtc_info",
    };
    const auto k = static_cast<size_t>(c);
    return k < std::size(kNames) ? kNames[k] : std::string_view{};
}

std::string_view problemName(unsigned bit) { return bit < kProblemKinds ? kProblemNames[bit] : std::string_view{}; }

std::string frameHex(const MmcRecord& r, unsigned length) {
    if (length == 48) return fmt::format("{:04X}{:08X}", r.frameBits[1] & 0xFFFFu, r.frameBits[0]);
    if (length == 128)
        return fmt::format("{:08X}{:08X}{:08X}{:08X}", r.frameBits[3], r.frameBits[2], r.frameBits[1], r.frameBits[0]);
    return {};
}

Interpreter::Interpreter(bool dataBytes, CardRules rules) : dataBytes_(dataBytes), rules_(rules) {}

CardState Interpreter::state() const { return {card(), addressing_, blockLength_, width(), ddr_}; }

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
    out.data.reset();
    out.stopsTransfer = false;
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
    const CardKind kind = card();
    // A frame whose CRC7 fails is one the card cannot have taken: it is read
    // as the card would read it, and changes nothing of the state.
    const bool taken = frameCrcHolds(r);
    // After an APP_CMD the card took, an SD card reads the next command as
    // an application command where one has that index, else as the standard
    // command; APP_CMD itself stays APP_CMD (a host may send it again).
    const bool app = appNext_ && kind == CardKind::Sd && index != kAppCmd &&
                     !commandInfo({index, true}, CardKind::Sd).name.empty();
    const CommandId id{index, app};
    const CommandEntry& e = commandEntry(id, kind);
    Response expects = e.info.response;
    if (id == CommandId{kSelectCard, false} && (argument >> 16) == 0) expects = Response::None; // deselect
    // MMC stops a read with an R1, a write with an R1b.
    if (kind == CardKind::Mmc && id == CommandId{kStopTransmission, false})
        expects = lastWrite_ ? Response::R1b : Response::R1;
    out.kind = RecordKind::Command;
    out.command = id;
    out.card = kind;
    out.name = e.info.name;
    if (id == CommandId{kGoIdleState, false}) out.name = goIdleName(argument);
    out.response = expects;
    out.frameLength = 48;
    out.crc7Ok = taken;
    if (!taken) out.problems |= kProblemCrc7;
    if ((r.frameBits[0] & 1u) == 0) out.problems |= kProblemEndBit;
    // A card answers only what it took.
    if (taken && next && next->direction == 1 && expects != Response::None && expects != Response::Unknown)
        out.problems |= kProblemNoResponse;
    if (kind == CardKind::Mmc && id == CommandId{kMmcSwitch, false}) decodeSwitchArgument(argument, out.fields);
    else appendFields(e.argument, argument, out.fields);
    appendDerived(e, id, kind, argument, out.fields);

    out.data = dataPhase(e.data, argument);
    if (!id.app)
        out.stopsTransfer = index == kStopTransmission ||
                            (kind == CardKind::Sd && index == kIoRwDirect && (argument >> 31) != 0 &&
                             ((argument >> 28) & 7u) == 0 && ((argument >> 9) & 0x1FFFFu) == kCccrIoAbort);
    if (taken) {
        appNext_ = index == kAppCmd;
        if (out.data) lastWrite_ = out.data->direction == DataDirection::Write;
        if (id != CommandId{kSetBlockCount, false}) blockCount_.reset(); // it counts the next command's blocks only
        if (id == CommandId{kGoIdleState, false}) {
            // CMD0 starts over as an SD card, but for the arguments only an
            // MMC knows (GO_PRE_IDLE_STATE, BOOT_INITIATION).
            if (argument != kGoPreIdleArgument && argument != kBootInitiationArgument) mmc_ = false;
            reset();
        }
    }
    last_ = Sent{id, kind, &e.info, expects, argument, position_, false, taken};
}

void Interpreter::appendDerived(const CommandEntry& e, CommandId id, CardKind kind, uint32_t argument,
                                std::vector<Field>& fields) const {
    // A data address, with its unit where the card said how it addresses.
    for (const auto& b : e.argument) {
        if (b.form != Form::DataAddress || addressing_ == Addressing::Unknown) continue;
        const bool blocks = addressing_ == Addressing::Block;
        fields.push_back(textField("addressing", blocks ? "block" : "byte"));
        fields.push_back(numberField("byte_address", Field::Kind::Hex, uint64_t{argument} * (blocks ? 512u : 1u), 8));
    }
    // SDIO's CMD53: a count of 0 is 512 bytes, or blocks until the abort.
    if (kind == CardKind::Sd && id == CommandId{kIoRwExtended, false}) {
        const uint32_t count = argument & 0x1FFu;
        if ((argument >> 27) & 1u) {
            if (count) fields.push_back(numberField("block_count", Field::Kind::Dec, count));
            else fields.push_back(textField("block_count", "infinite"));
        } else {
            fields.push_back(numberField("byte_count", Field::Kind::Dec, count ? count : 512));
        }
    }
}

void Interpreter::reset() {
    width_ = 1;
    ddr_ = false;
    blockLength_ = 512;
    blockCount_.reset();
    extCsdBusWidth_ = 0;
    lastWrite_ = false;
    for (auto& t : tasks_) t = {};
}

std::optional<DataTransfer> Interpreter::dataPhase(const DataRule& rule, uint32_t argument) const {
    if (rule.way == Way::None) return std::nullopt;
    DataTransfer t;
    t.content = rule.content;
    switch (rule.way) {
    case Way::Read: t.direction = DataDirection::Read; break;
    case Way::Write: t.direction = DataDirection::Write; break;
    case Way::RdWrBit0: t.direction = (argument & 1u) ? DataDirection::Read : DataDirection::Write; break;
    case Way::RwFlagBit31: t.direction = (argument >> 31) ? DataDirection::Write : DataDirection::Read; break;
    case Way::None: break;
    }
    t.width = width();
    t.ddr = ddr_;
    // Block-addressed cards, and an MMC in a dual data rate mode, move
    // 512-byte blocks whatever CMD16 set.
    const bool fixed512 = addressing_ == Addressing::Block || (card() == CardKind::Mmc && ddr_);
    const unsigned function = (argument >> 28) & 7u;
    const uint32_t ioCount = argument & 0x1FFu;
    const bool ioBlocks = ((argument >> 27) & 1u) != 0;
    switch (rule.size) {
    case Size::Fixed: t.blockLength = rule.bytes; break;
    case Size::BlockLength: t.blockLength = fixed512 ? 512 : blockLength_; break;
    case Size::SetLength: t.blockLength = blockLength_; break;
    case Size::Tuning: t.blockLength = t.width == 8 ? 128 : 64; break;
    case Size::BusTest: t.blockLength = t.width; break;
    case Size::Io:
        if (!ioBlocks) {
            t.blockLength = ioCount ? ioCount : 512; // a count of 0 is 512 bytes
        } else if ((ioBlockSizeKnown_ >> function) & 1u && ioBlockSize_[function] != 0) {
            t.blockLength = ioBlockSize_[function];
        } else {
            t.blockLength = 512;
            t.lengthKnown = false;
        }
        break;
    }
    switch (rule.count) {
    case Count::Single: t.blocks = 1; break;
    case Count::Multiple: t.blocks = blockCount_; break;
    case Count::Task: {
        const Task& task = tasks_[(argument >> 16) & 31u];
        t.blocks = task.known && task.blocks ? std::optional<uint32_t>(task.blocks) : std::nullopt;
        break;
    }
    case Count::Io:
        if (!ioBlocks) t.blocks = 1;
        else if (ioCount) t.blocks = ioCount;
        else t.blocks.reset(); // until the I/O abort
        break;
    }
    return t;
}

void Interpreter::takeEffect() {
    const Sent& s = *last_;
    const uint32_t a = s.argument;
    if (s.id.app) {
        if (s.id.index == kAppSetBusWidth && ((a & 3u) == 0 || (a & 3u) == 2)) width_ = (a & 3u) == 0 ? 1 : 4;
        return;
    }
    switch (s.id.index) {
    case kSetBlocklen: blockLength_ = a; break;
    case kSetBlockCount: {
        const uint32_t count = s.card == CardKind::Mmc ? (a & 0xFFFFu) : a;
        if (count) blockCount_ = count; // 0: open-ended
        break;
    }
    case kSdSwitch: // and kMmcSwitch
        if (s.card == CardKind::Mmc) {
            const unsigned access = (a >> 24) & 3u, index = (a >> 16) & 0xFFu, value = (a >> 8) & 0xFFu;
            if (index != kExtCsdBusWidth || access == kSwitchCommandSet) break;
            const unsigned was = extCsdBusWidth_;
            const unsigned now = access == kSwitchWriteByte ? value : access == kSwitchSetBits ? was | value : was & ~value;
            extCsdBusWidth_ = static_cast<uint8_t>(now);
            if (const auto bus = extCsdBusWidth(now)) {
                width_ = bus->width;
                ddr_ = bus->ddr;
            }
        } else if (a >> 31) {
            // Function group 1, the bus speed mode: 4 is DDR50; 0xF keeps the mode.
            const unsigned mode = a & 15u;
            if (mode != 15) ddr_ = mode == 4;
        }
        break;
    case kQueuedTaskParams: tasks_[(a >> 16) & 31u] = {a & 0xFFFFu, true}; break;
    case kIoRwDirect: {
        if (s.card != CardKind::Sd || !(a >> 31) || ((a >> 28) & 7u) != 0) break; // a write to function 0's space
        const uint32_t address = (a >> 9) & 0x1FFFFu;
        const auto data = static_cast<uint8_t>(a & 0xFFu);
        if (address == kCccrBusInterfaceControl) {
            constexpr uint8_t kWidths[4] = {1, 0, 4, 8}; // 1: reserved
            if (kWidths[data & 3u]) width_ = kWidths[data & 3u];
            break;
        }
        // The block size: function 0's in the common registers, the others'
        // in their basic registers, least significant byte first.
        const uint32_t function = address >> 8, offset = address & 0xFFu;
        if (function > 7 || (offset != kFbrBlockSize && offset != kFbrBlockSize + 1)) break;
        uint16_t& size = ioBlockSize_[function];
        if (offset == kFbrBlockSize) {
            size = static_cast<uint16_t>((size & 0xFF00u) | data);
            ioBlockSizeKnown_ = static_cast<uint8_t>(ioBlockSizeKnown_ | (1u << function));
        } else {
            size = static_cast<uint16_t>((size & 0x00FFu) | (data << 8));
        }
        break;
    }
    default: break;
    }
}

void Interpreter::response(const MmcRecord& r, Meaning& out) {
    out.kind = RecordKind::Response;
    const bool longFrame = mmcIsLongResponse(r);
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
    const CardKind kind = last_ ? last_->card : card();
    out.card = kind;

    if (longFrame) {
        if (type == Response::R2) {
            out.crc7Ok = registerCrc7(r.frameBits) == mmcCrc7View(r);
            const bool mmc = kind == CardKind::Mmc;
            if (out.command->index == kSendCsd) decodeCsd(r.frameBits, mmc, out.fields);
            else decodeCid(r.frameBits, mmc, out.fields);
        }
    } else {
        const uint32_t payload = mmcArgumentView(r);
        const uint32_t indexField = mmcCommandIndexView(r);
        // A response of a type not known is CRC-checked, but for one shaped
        // as an R3 or R4 (index and CRC7 fields all ones), which has none.
        const bool r3Shaped = indexField == kReservedIndex && mmcCrc7View(r) == kNoCrc7;
        if (hasCrc(type) && !(type == Response::Unknown && r3Shaped)) out.crc7Ok = frameCrcHolds(r);
        if (type == Response::R3 || type == Response::R4) {
            if (indexField != kReservedIndex) out.problems |= kProblemIndexMismatch;
        } else if (type != Response::Unknown && indexField != out.command->index) {
            out.problems |= kProblemIndexMismatch;
        }
        CardKind layout = kind;
        if (type == Response::R3) {
            // The operating conditions answered tell an MMC (CMD1) from an SD
            // card (ACMD41), and once power-up is done (bit 31), how it
            // addresses data: an SD card by CCS (bit 30), an MMC by its
            // access mode (bits 30..29).
            const bool ready = (payload >> 31) != 0;
            const bool cmd1 = last_->id == CommandId{kSendOpCond, false};
            layout = cmd1 ? CardKind::Mmc : CardKind::Sd;
            if (last_->taken && cmd1) {
                mmc_ = true;
                if (ready) addressing_ = ((payload >> 29) & 3u) == 2 ? Addressing::Block : Addressing::Byte;
            } else if (last_->taken && last_->id == CommandId{kAppSdSendOpCond, true}) {
                mmc_ = false;
                if (ready) addressing_ = ((payload >> 30) & 1u) ? Addressing::Block : Addressing::Byte;
            }
        }
        appendFields(responseFields(type, layout, payload), payload, out.fields);
        switch (type) {
        case Response::R1:
        case Response::R1b:
            if (payload & statusErrors(kind)) out.problems |= kProblemStatusError;
            // An APP_CMD whose answer says the card did not take it as one
            // arms nothing.
            if (last_->id == CommandId{kAppCmd, false} && last_->taken && frameCrcHolds(r) && !(payload & kAppCmdBit))
                appNext_ = false;
            break;
        case Response::R6:
            if (r6CardStatus(payload & 0xFFFFu) & kCardStatusErrors) out.problems |= kProblemStatusError;
            break;
        case Response::R5:
            if (payload & kR5Errors) out.problems |= kProblemStatusError;
            break;
        case Response::R7:
            if (last_->id == CommandId{kSendIfCond, false} && (payload & kCheckPattern) != (last_->argument & kCheckPattern))
                out.problems |= kProblemCheckPattern;
            break;
        default: break;
        }
    }
    if (out.crc7Ok && !*out.crc7Ok) out.problems |= kProblemCrc7;
    // The card has taken the command it answers, unless it says otherwise.
    if (type != Response::Unknown && last_->taken && !(out.problems & kProblemStatusError)) takeEffect();
}

std::vector<Meaning> interpretAll(std::span<const MmcRecord> records, bool dataBytes) {
    Interpreter in(dataBytes);
    std::vector<Meaning> out(records.size());
    for (size_t k = 0; k < records.size(); ++k)
        in.interpret(records[k], k + 1 < records.size() ? &records[k + 1] : nullptr, out[k]);
    return out;
}

} // namespace mmc::protocol
