// A capture script both the page's data and its browser tests decode: a
// 4-line write of two blocks, the card accepting the first and refusing the
// second (its CRC16 on DAT1 spoiled), CMD12's R1b busy, then a read that no
// block answers.
#ifndef MMC_REPORT_TESTS_REFUSED_WRITE_H
#define MMC_REPORT_TESTS_REFUSED_WRITE_H

namespace mmc::reporttest {

inline constexpr const char* kRefusedWrite =
    "samplerate 100M\nclock 25M\nbuswidth follow\ncmd 55 0xAAAA0000\nr1 state=tran app_cmd\n"
    "cmd 6 2\nr1 state=tran app_cmd\ncmd 25 0x1000\nr1 state=tran ready_for_data\n"
    "block inc busy=200 token=accepted\nblock random busy=150 token=crc_error badcrc=1\n"
    "cmd 12 0\nr1b state=rcv ready_for_data busy=300\ncmd 17 0x2000\nr1 state=tran ready_for_data\n"
    "cmd 13 0xAAAA0000\nr1 state=tran\nidle 16\n";

} // namespace mmc::reporttest

#endif
