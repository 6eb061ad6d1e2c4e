// Names as the tools print them: nothing in a name reaches the terminal as
// a control byte, and a name that holds "\x1b" as text stays told apart
// from one that holds the byte.
#include <string>

#include <gtest/gtest.h>

#include "mmc_common/printable.h"

namespace mmc::common {
namespace {

TEST(Printable, ControlBytesAndBeyondAsciiAsHex) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"capture 1.sr", "capture 1.sr"},
        {"DAT0 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "DAT0 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {"\x1b]0;title\x07\x1b[2J"s, "\\x1b]0;title\\x07\\x1b[2J"},
        {"a\0b"s, "a\\x00b"},
        {"tab\there\nnext\rret"s, "tab\\x09here\\x0anext\\x0dret"},
        {"\x1f\x20\x7e\x7f"s, "\\x1f ~\\x7f"},
        {"caf\xc3\xa9 \xff"s, "caf\\xc3\\xa9 \\xff"}, // UTF-8 too: each byte, as the bytes are
        {"C:\\x1b", "C:\\\\x1b"},                    // the text "\x1b", not the byte
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(printable(text), want) << want;
}

TEST(Printable, LongNamesCutAfterMaxBytesOfTheName) {
    EXPECT_EQ(printable("abcdef", 4), "abcd...");
    EXPECT_EQ(printable("abcd", 4), "abcd");
    EXPECT_EQ(printable("\x1b\x1b\x1b", 2), "\\x1b\\x1b..."); // counted in the name's bytes, not the escapes'
    EXPECT_EQ(printable("abc", 0), "abc");
}

} // namespace
} // namespace mmc::common
