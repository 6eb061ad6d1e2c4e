#include "data_phase.h"

#include <algorithm>

#include "crc16.h"
#include "mmc_bus.h"

namespace mmc::dataphase {

namespace {

using protocol::CommandId;
using protocol::RecordKind;

constexpr uint8_t kGoIdleState = 0; // CMD0 GO_IDLE_STATE: the card starts over

// A block still on the lines this many clock edges after a stop command's
// end bit is cut: the card stops sending two clocks after it.
constexpr uint32_t kStopEdges = 2;
// A written block's CRC status token starts within this many clock edges
// after its end bit (the card sends it two clocks after), or is missing.
constexpr uint32_t kTokenWindow = 16;
// A busy starts within this many clock edges after the response's (or the
// token's) end bit, or there is none. Edges, not time: a host may stop the
// clock while the card is busy.
constexpr uint32_t kBusyWindow = 16;

// CRC status tokens: the three bits between the start and end bits.
constexpr uint8_t kTokenAccepted = 0b010;
constexpr uint8_t kTokenCrcError = 0b101;
constexpr uint8_t kTokenWriteError = 0b110;

constexpr std::string_view kProblemNames[kDataProblemKinds] = {"no_data", "crc16", "end_bit", "cut", "crc_status"};

} // namespace

std::string_view crcStatusName(CrcStatus s) {
    switch (s) {
    case CrcStatus::Accepted: return "accepted";
    case CrcStatus::CrcError: return "crc_error";
    case CrcStatus::WriteError: return "write_error";
    }
    return {};
}

std::string_view dataProblemName(unsigned bit) {
    return bit < kDataProblemKinds ? kProblemNames[bit] : std::string_view{};
}

DataPhaseDecoder::DataPhaseDecoder(const DataPhaseSettings& settings, DataPhaseSink& sink)
    : settings_(settings), sink_(sink), missing_(datLines(8) & ~settings.lines) {}

void DataPhaseDecoder::frame(uint64_t index, const MmcRecord& r, const protocol::Meaning& m, bool widthSaid) {
    if (m.kind != RecordKind::Command && m.kind != RecordKind::Response) return;
    // Frames follow one another; one still counted here ends now (only a
    // coarse time unit, in which two edges share a timestamp, gets here).
    if (frame_.left > 0) {
        frame_.left = 0;
        frameEnded(r.timestamp, datBit(0));
    }
    frame_ = Frame{};
    frame_.record = index;
    if (m.kind == RecordKind::Command) {
        // A data command that no block answered before this one.
        if (x_.active && x_.blocks == 0 && (dat_ == Dat::Search || dat_ == Dat::AwaitResponse)) {
            FrameNote n;
            n.problems = kDataNoData;
            resolve(x_.record, &n);
            x_.active = false;
            dat_ = Dat::Idle;
        }
        frame_.left = kShortFrameBits;
        frame_.command = true;
        frame_.id = m.command.value_or(CommandId{});
        frame_.name = m.name;
        frame_.time = r.timestamp;
        frame_.data = m.data;
        frame_.stops = m.stopsTransfer;
        frame_.reset = frame_.id == CommandId{kGoIdleState, false};
        frame_.widthSaid = widthSaid;
        if (frame_.data) open_.push_back(index);
    } else {
        frame_.left = mmcIsLongResponse(r) ? kLongFrameBits : kShortFrameBits;
        frame_.answers = m.answers;
        frame_.r1b = m.busy();
        if (frame_.r1b) open_.push_back(index);
    }
}

void DataPhaseDecoder::frameEnded(int64_t time, uint32_t levels) {
    const Frame& f = frame_;
    if (!f.command) {
        if (x_.active && dat_ == Dat::AwaitResponse && f.answers == x_.record) dat_ = Dat::Search;
        if (f.r1b) {
            watches_.push_back({f.record, time, kBusyWindow, (levels & datBit(0)) == 0});
            watching_ = true;
        }
        return;
    }
    if (f.reset && x_.active) endTransfer(time);
    if (f.stops && x_.active && !x_.stopped) {
        x_.stopped = true;
        x_.stopLeft = kStopEdges;
    }
    if (!f.data) return;
    if (x_.active) endTransfer(time); // a new transfer ends the one before
    if (f.data->ddr) {
        if (!saidDdr_) {
            saidDdr_ = true;
            sink_.bus({BusEvent::Kind::DualDataRate, f.time, f.data->width, f.id, f.record, false, 0});
        }
        resolve(f.record, nullptr);
        return;
    }
    x_ = Transfer{};
    x_.active = true;
    x_.record = f.record;
    x_.id = f.id;
    x_.name = f.name;
    x_.data = *f.data;
    x_.commandTime = f.time;
    x_.widthSaid = f.widthSaid;
    dat_ = f.data->direction == protocol::DataDirection::Read ? Dat::Search : Dat::AwaitResponse;
}

void DataPhaseDecoder::datEdge(Edge s) {
    if (x_.stopped && x_.stopLeft > 0) --x_.stopLeft;
    switch (dat_) {
    case Dat::Idle:
    case Dat::AwaitResponse:
    case Dat::Busy: return;
    case Dat::Search: search(s); return;
    case Dat::Data: dataBit(s.now); break;
    case Dat::Crc: {
        const uint32_t v = datValue(s);
        for (unsigned n = 0; n < block_.width; ++n)
            block_.crc16[n] = static_cast<uint16_t>((block_.crc16[n] << 1) | ((v >> n) & 1u));
        if (--left_ == 0) dat_ = Dat::EndBit;
        break;
    }
    case Dat::EndBit: endBits(s); return;
    case Dat::TokenSearch:
        if ((s.now & datBit(0)) == 0 && (s.before & datBit(0)) == 0) {
            dat_ = Dat::Token;
            block_.tokenStart = s.time;
            token_ = 0;
            tokenBits_ = 0;
        } else if (--left_ == 0) {
            block_.problems |= kDataCrcStatus; // no token
            emitBlock();
            afterBlock();
        }
        return;
    case Dat::Token: token(s); return;
    }
    if (stopReached()) cutBlock(s.time);
}

void DataPhaseDecoder::search(Edge s) {
    if (stopReached()) {
        endTransfer(s.time);
        return;
    }
    const uint32_t now = s.now, before = s.before;
    uint8_t width = settings_.rules.busWidth.value_or(x_.widthSaid ? x_.data.width : 0);
    if (width != 0) {
        // On the lines the capture has: a missing one cannot show it.
        const uint32_t lines = datLines(width) & settings_.lines;
        if (((now | before) & lines) != 0) return;
    } else {
        if (((now | before) & datBit(0)) != 0) return;
        const uint32_t low = ~(now | before | missing_);
        width = (low & datLines(8)) == datLines(8) ? 8 : (low & datLines(4)) == datLines(4) ? 4 : 1;
    }
    beginBlock(s, width);
}

void DataPhaseDecoder::beginBlock(Edge s, uint8_t width) {
    block_ = DataBlock{};
    block_.commandRecord = x_.record;
    block_.command = x_.id;
    block_.name = x_.name;
    block_.transfer = x_.data;
    block_.commandTime = x_.commandTime;
    block_.block = x_.blocks++;
    block_.width = width;
    block_.start = s.time;
    block_.bytes.reserve(x_.data.blockLength);
    left_ = x_.data.blockLength * 8 / width;
    acc_ = 0;
    accBits_ = 0;
    dat_ = left_ > 0 ? Dat::Data : Dat::Crc;
    if (left_ == 0) left_ = 16;
    if (x_.blocks == 1) resolve(x_.record, nullptr); // answered
    if (width != lastWidth_) {
        lastWidth_ = width;
        const bool detected = !settings_.rules.busWidth && !x_.widthSaid;
        sink_.bus({BusEvent::Kind::Width, s.time, width, x_.id, x_.record, detected, 0});
    }
    const uint32_t lacking = datLines(width) & ~settings_.lines & ~saidMissing_;
    if (lacking) {
        saidMissing_ |= lacking;
        sink_.bus({BusEvent::Kind::MissingLines, s.time, width, x_.id, x_.record, false, lacking});
    }
}

void DataPhaseDecoder::endBits(Edge s) {
    const unsigned w = block_.width;
    const uint32_t all = (1u << w) - 1;
    if ((datValue(s) & all) != all) block_.problems |= kDataEndBit;
    block_.end = s.time;
    block_.crcLines = static_cast<uint8_t>(w);
    for (unsigned n = 0; n < w; ++n)
        if (lineCrc16(block_.bytes, w, n) != block_.crc16[n]) block_.crcBad |= static_cast<uint8_t>(1u << n);
    if (block_.crcBad) block_.problems |= kDataCrc16;
    if (block_.written()) {
        dat_ = Dat::TokenSearch;
        left_ = kTokenWindow;
        return;
    }
    emitBlock();
    afterBlock();
}

void DataPhaseDecoder::token(Edge s) {
    const unsigned bit = (s.now & datBit(0)) != 0 ? 1u : 0u;
    if (tokenBits_ < 3) {
        token_ = static_cast<uint8_t>((token_ << 1) | bit);
        ++tokenBits_;
        return;
    }
    // The end bit.
    switch (token_) {
    case kTokenAccepted: block_.crcStatus = CrcStatus::Accepted; break;
    case kTokenCrcError: block_.crcStatus = CrcStatus::CrcError; break;
    case kTokenWriteError: block_.crcStatus = CrcStatus::WriteError; break;
    default: break;
    }
    if (block_.crcStatus != CrcStatus::Accepted || bit == 0) block_.problems |= kDataCrcStatus;
    block_.tokenEnd = s.time;
    blockBusy_ = {block_.commandRecord, s.time, kBusyWindow, bit == 0};
    dat_ = Dat::Busy;
    watching_ = true;
}

namespace {

// How long a busy lasted, once known: DAT0 low from the change that took
// it low (or from the end bit, low already) to the one that released it; 0
// if it did not go low within the window.
std::optional<int64_t> settle(auto& w, bool low, bool accepted, int64_t time) {
    if (!w.low) {
        if (low) {
            w.low = true;
            w.from = time;
            return std::nullopt;
        }
        if (accepted && --w.window == 0) return 0;
        return std::nullopt;
    }
    if (!low) return time - w.from;
    return std::nullopt;
}

} // namespace

void DataPhaseDecoder::watchBusy(Edge s, bool accepted) {
    const bool low = (s.now & datBit(0)) == 0;
    if (dat_ == Dat::Busy) {
        if (const auto d = settle(blockBusy_, low, accepted, s.time)) {
            block_.busy = *d;
            if (blockBusy_.low) block_.busyStart = blockBusy_.from;
            emitBlock();
            afterBlock();
        }
    }
    for (size_t k = 0; k < watches_.size();) {
        if (const auto d = settle(watches_[k], low, accepted, s.time)) {
            FrameNote n;
            n.r1b = true;
            n.busy = *d;
            if (watches_[k].low) n.busyStart = watches_[k].from;
            resolve(watches_[k].record, &n);
            watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            ++k;
        }
    }
    watching_ = dat_ == Dat::Busy || !watches_.empty();
}

void DataPhaseDecoder::emitBlock() {
    if (!block_.cut() && block_.transfer.content != protocol::DataContent::Blocks)
        protocol::decodeDataRegister(block_.transfer.content, block_.bytes, block_.fields);
    sink_.block(std::move(block_));
    block_ = DataBlock{};
}

void DataPhaseDecoder::afterBlock() {
    if ((x_.data.blocks && x_.blocks >= *x_.data.blocks) || stopReached()) {
        x_.active = false;
        dat_ = Dat::Idle;
    } else {
        dat_ = Dat::Search;
    }
    watching_ = !watches_.empty();
}

void DataPhaseDecoder::cutBlock(int64_t at) {
    block_.problems |= kDataCut;
    block_.end = at;
    block_.crcLines = 0;
    block_.crcBad = 0;
    block_.crc16 = {};
    emitBlock();
    x_.active = false;
    dat_ = Dat::Idle;
}

void DataPhaseDecoder::endTransfer(int64_t at) {
    switch (dat_) {
    case Dat::Data:
    case Dat::Crc:
    case Dat::EndBit: cutBlock(at); break;
    case Dat::TokenSearch:
    case Dat::Token:
    case Dat::Busy: // its token or busy not seen to the end
        if (dat_ == Dat::Busy && blockBusy_.low) block_.busyStart = blockBusy_.from;
        emitBlock();
        break;
    case Dat::Search:
    case Dat::AwaitResponse:
        if (x_.blocks == 0) resolve(x_.record, nullptr);
        break;
    case Dat::Idle: break;
    }
    x_.active = false;
    dat_ = Dat::Idle;
    watching_ = !watches_.empty();
}

void DataPhaseDecoder::resolve(uint64_t record, const FrameNote* note) {
    const auto it = std::find(open_.begin(), open_.end(), record);
    if (it != open_.end()) open_.erase(it);
    if (note) sink_.note(record, *note);
}

void DataPhaseDecoder::finish(int64_t time) {
    frame_.left = 0;
    if (x_.active) endTransfer(time);
    for (const Watch& w : watches_) {
        FrameNote n;
        n.r1b = true; // its busy not seen to the end
        if (w.low) n.busyStart = w.from;
        resolve(w.record, &n);
    }
    watches_.clear();
    watching_ = false;
    open_.clear(); // a data command whose frame the capture cut
}

} // namespace mmc::dataphase
