// The JSON strings both tools write: every byte kept as one character.
#include <string>

#include <gtest/gtest.h>

#include "mmc_common/json_string.h"

namespace mmc::common {
namespace {

TEST(JsonString, EveryByteOneCharacter) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"CMD17", R"("CMD17")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nnext\ttab\rret", R"("line\nnext\ttab\rret")"},
        {"\x01\x1f\b\f"s, R"("\u0001\u001F\u0008\u000C")"},
        {"\0x"s, R"("\u0000x")"},
        {"\x7f\x80\xff"s, R"("\u007F\u0080\u00FF")"},
        {"caf\xc3\xa9", R"("caf\u00C3\u00A9")"}, // UTF-8 bytes, each its own character
        {"/ <>&'", R"("/ <>&'")"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(jsonString(text), want) << want;
    std::string out = "x";
    appendJsonString(out, "y\n");
    EXPECT_EQ(out, "x\"y\\n\"");
}

} // namespace
} // namespace mmc::common
