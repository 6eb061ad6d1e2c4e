// Fuzz target: FormatRecord over any 40 bytes and any option value.
//
// Input: byte 0 the option set-up (low 2 bits, see OptionSetup), byte 1 the
// host interface version (int8), bytes 2-5 the option value (int32), then
// the 40 bytes of the record; a short input reads as if padded with zeros.
//
// Fails on: a printText format outside the fixed set, an argument that does
// not fit its conversion (a byte above 255, a state name that is none of the
// names), a sequence of formats that is none of the layouts or does not fit
// the record, an attribute code outside {16, 17, 30}, text before the first
// attribute, text longer than any layout can give, and a write to the record.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "mmc_plugin.h"

namespace {

using namespace mmc::fuzz;

// What one conversion may receive.
enum class Arg { Int8, U32, Byte, Crc7, U16, Nibble, Year, StateName };

struct Format {
    const char* text;
    std::vector<Arg> args;
};

// Every format the annotation may use, with its arguments.
const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"CMD%-2d ", {Arg::Int8}},
        {"ARG(0x%08X), ", {Arg::U32}},
        {"DAT0: 0x%02X  #:0x%X", {Arg::Byte, Arg::U32}},
        {"ARG(0x%08X) ", {Arg::U32}},
        {"CRC7(0x%02X) ", {Arg::Crc7}},
        {", [47:0]: 0x%04X%08X  ", {Arg::U16, Arg::U32}},
        {"resp, ", {}},
        {"OCR: 0x%08X", {Arg::U32}},
        {"CID: ", {}},
        {"Manufacturer ID: 0x%X", {Arg::Byte}},
        {"OEM/Application ID: 0x%X", {Arg::Byte}},
        {"Product name: %c%c%c%c%c%c", {Arg::Byte, Arg::Byte, Arg::Byte, Arg::Byte, Arg::Byte, Arg::Byte}},
        {"Product revision: %d.%d", {Arg::Nibble, Arg::Nibble}},
        {"Serial number: %X%X%X%X", {Arg::Byte, Arg::Byte, Arg::Byte, Arg::Byte}},
        {"Manufacture date: %3d %d", {Arg::Nibble, Arg::Year}},
        {"CSD: 0x%08X %08X %08X %08X  ", {Arg::U32, Arg::U32, Arg::U32, Arg::U32}},
        {"STA: 0x%08X", {Arg::U32}},
        {" (%-s)-> ", {Arg::StateName}},
    };
    return all;
}

constexpr const char* kStateNames[] = {"idle", "ready", "ident", "stby", "tran",
                                       "data", "rcv",   "prg",   "dis",  "reserv"};

// The layouts, as sequences of indices into formats(), and where each applies.
enum class Layout { None, DataByte, Command, Ocr, Cid, Csd, Status };
const std::vector<int>& layoutFormats(Layout l) {
    static const std::vector<int> none{}, dataByte{0, 1, 2}, command{0, 3, 4, 5}, ocr{6, 7},
        cid{6, 8, 9, 10, 11, 12, 13, 14}, csd{6, 15}, status{6, 16, 17};
    switch (l) {
    case Layout::DataByte: return dataByte;
    case Layout::Command: return command;
    case Layout::Ocr: return ocr;
    case Layout::Cid: return cid;
    case Layout::Csd: return csd;
    case Layout::Status: return status;
    default: return none;
    }
}

// Longer than the longest layout can print (a CID: about 150 characters).
constexpr size_t kTextLimit = 256;

class FormatHost : public FuzzHost {
public:
    std::vector<int> used;     // format indices, in order
    std::vector<uint32_t> codes;
    size_t textLength = 0;
    bool attributeFirst = false;

protected:
    void setTextAttribute(uint32_t code) override {
        check(code == TEXT_COMMAND || code == TEXT_RESPONSE || code == TEXT_DETAIL,
              "setTextAttribute with a code outside {16, 17, 30}");
        if (used.empty() && codes.empty()) attributeFirst = true;
        codes.push_back(code);
    }

    void printText(const char* format, va_list args) override {
        check(format != nullptr, "printText without a format");
        int index = -1;
        const auto& all = formats();
        for (size_t k = 0; k < all.size(); ++k)
            if (std::strcmp(format, all[k].text) == 0) index = static_cast<int>(k);
        check(index >= 0, "printText with a format outside the fixed set");
        check(attributeFirst, "text before the first setTextAttribute");
        used.push_back(index);

        va_list measure;
        va_copy(measure, args);
        const int n = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        check(n >= 0, "printText format does not format");
        textLength += static_cast<size_t>(n);
        check(textLength <= kTextLimit, "annotation text longer than any layout gives");

        for (Arg a : all[static_cast<size_t>(index)].args) {
            if (a == Arg::StateName) {
                const char* name = va_arg(args, const char*);
                check(name != nullptr, "a null state name");
                bool known = false;
                for (const char* s : kStateNames) known = known || std::strcmp(name, s) == 0;
                check(known, "a state name outside the fixed names");
                continue;
            }
            const int v = va_arg(args, int);
            const unsigned u = static_cast<unsigned>(v);
            switch (a) {
            case Arg::Int8: check(v >= -128 && v <= 127, "commandIndex outside int8"); break;
            case Arg::Byte: check(u <= 0xFF, "a byte conversion given more than 8 bits"); break;
            case Arg::Crc7: check(u <= 0x7F, "CRC7 given more than 7 bits"); break;
            case Arg::U16: check(u <= 0xFFFF, "frame bits 47..32 given more than 16 bits"); break;
            case Arg::Nibble: check(u <= 0xF, "a 4-bit field given more than 4 bits"); break;
            case Arg::Year: check(u >= 2000 && u <= 2015, "a manufacture year outside 2000..2015"); break;
            default: break;
            }
        }
    }
};

Layout expectedLayout(const MmcRecord& r, bool dataMode) {
    if (dataMode) return Layout::DataByte;
    if (r.direction == 1) return Layout::Command;
    if (r.direction != 0) return Layout::None;
    switch (r.commandIndex) {
    case 1: return Layout::Ocr;
    case 2:
    case 10: return Layout::Cid;
    case 9: return Layout::Csd;
    default: return Layout::Status;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char head[6] = {};
    std::memcpy(head, data, size < sizeof head ? size : sizeof head);
    const auto setup = static_cast<OptionSetup>(head[0] & 3u);
    const int32_t version = static_cast<int8_t>(head[1]);
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= static_cast<uint32_t>(head[2 + k]) << (8 * k);

    // Exactly 40 bytes on the heap: ASan sees a read beyond the record.
    auto record = std::make_unique<MmcRecord>();
    std::memset(record.get(), 0, sizeof(MmcRecord));
    if (size > sizeof head)
        std::memcpy(record.get(), data + sizeof head,
                    size - sizeof head < sizeof(MmcRecord) ? size - sizeof head : sizeof(MmcRecord));
    const MmcRecord before = *record;

    FormatHost host;
    host.bind(setup, static_cast<int32_t>(value), version);
    const bool dataMode = host.cell() != nullptr && *host.cell() != 0;
    host.format(record.get());

    check(std::memcmp(&before, record.get(), sizeof before) == 0, "FormatRecord wrote the record");
    const Layout layout = expectedLayout(before, dataMode);
    check(host.used == layoutFormats(layout), "the formats are not the layout this record takes");
    if (layout == Layout::None) check(host.codes.empty(), "attributes set for a record that shows no text");
    return 0;
}
