// Set-up: what the plug-in declares and registers, and in which order.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "bus_builder.h"
#include "plugin.h"

namespace mmc::test {
namespace {

using testhost::RecordingHost;

TEST(Registration, DeclaresChannelsThenOptionAndRegistersCallbacksInOrder) {
    RecordingHost host;
    EXPECT_EQ(host.bind(pluginEntry()), 1);

    const std::vector<std::string> expected{"allocate",         "declareItem",       "declareItem",
                                            "declareItem",      "declareItem",       "registerDecoder",
                                            "registerFormatter", "registerAuxHandler", "endRegistration"};
    EXPECT_EQ(host.calls, expected);

    ASSERT_EQ(host.declarations.size(), 4u);
    const char* labels[] = {"<CLK>", "<CMD>", "<DAT>", "<viewDAT>"};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(host.declarations[k].label, labels[k]);
        EXPECT_EQ(host.declarations[k].flags, k < 3 ? 0x100u : 0x1200u);
        EXPECT_EQ(host.declarations[k].cell == nullptr, k < 3) << labels[k];
    }

    int32_t* cell = host.optionCell();
    ASSERT_TRUE(host.decoder && host.formatter && host.auxHandler);
    EXPECT_EQ(host.decoder->user, cell);
    EXPECT_EQ(host.decoder->recordSize, 40u);
    EXPECT_EQ(host.decoder->value, 1);
    EXPECT_EQ(host.formatter->user, cell);
    EXPECT_EQ(host.formatter->value, 1);
    EXPECT_EQ(host.auxHandler->user, cell);
    EXPECT_EQ(host.auxHandler->value, 1);
    EXPECT_EQ(host.endRegistrationValue, 1u);

    // The auxiliary handler does nothing, whatever it is given.
    reinterpret_cast<ProtoAuxFn>(host.auxHandler->function)(nullptr, nullptr, nullptr);
}

TEST(Registration, AnnouncesInterfaceVersionTwoOnlyToHostsOfVersionTwoOrMore) {
    struct Case {
        int32_t hostVersion;
        int32_t pluginVersion; // the host's table starts at -1
    } cases[] = {{1, -1}, {2, 2}, {3, 2}};
    for (const Case& c : cases) {
        RecordingHost::Options options;
        options.version = c.hostVersion;
        RecordingHost host(options);
        host.bind(pluginEntry());
        EXPECT_EQ(host.table()->pluginVersion, c.pluginVersion) << "host version " << c.hostVersion;
    }
}

TEST(Registration, OptionCellHoldsZeroOrOneAfterSetUp) {
    struct Case {
        std::optional<int32_t> stored; // what the host writes while the option is declared
        int32_t after;
    } cases[] = {{std::nullopt, 0}, {0, 0}, {1, 1}, {5, 1}, {-7, 1}};
    for (const Case& c : cases) {
        RecordingHost::Options options;
        options.optionValue = c.stored;
        RecordingHost host(options); // its arena is filled with 0xA5, not zeros
        host.bind(pluginEntry());
        ASSERT_NE(host.optionCell(), nullptr);
        EXPECT_EQ(*host.optionCell(), c.after) << "stored " << c.stored.value_or(-1);
    }
}

TEST(Registration, EverySetUpGetsItsOwnCell) {
    RecordingHost host;
    host.bind(pluginEntry());
    int32_t* first = host.optionCell();
    host.declarations.clear();
    host.bind(pluginEntry());
    EXPECT_NE(host.optionCell(), first);
}

// A host without memory answers null; one whose allocate throws answers
// null too, and rethrows only once set-up has returned: nothing unwinds
// through the plug-in, which goes on as without memory.
TEST(Registration, WithoutMemoryForTheCellChannelsAndCallbacksStayAndTheOptionIsOff) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "allocate throws" : "allocate answers null");
        RecordingHost::Options options;
        options.allocateFails = !throws;
        options.allocateThrows = throws;
        options.optionValue = 1;
        RecordingHost host(options);
        if (throws) EXPECT_THROW(host.bind(pluginEntry()), std::bad_alloc);
        else EXPECT_EQ(host.bind(pluginEntry()), 1);
        // The option is not declared: with a null cell it would be a fourth channel.
        const std::vector<std::string> expected{"allocate",          "declareItem",        "declareItem",
                                                "declareItem",       "registerDecoder",    "registerFormatter",
                                                "registerAuxHandler", "endRegistration"};
        EXPECT_EQ(host.calls, expected);
        ASSERT_EQ(host.declarations.size(), 3u);
        for (const auto& d : host.declarations) EXPECT_EQ(d.cell, nullptr) << d.label;
        ASSERT_TRUE(host.decoder && host.formatter);
        EXPECT_EQ(host.decoder->user, nullptr);

        // Both callbacks take the missing cell as the option off: frames, shown as frames.
        BusBuilder bus;
        bus.cmdIdle(4).command(0, 0).cmdIdle(4);
        const testhost::Capture capture = bus.build();
        host.setSource(&capture);
        const auto decoded = host.decode(4);
        ASSERT_EQ(decoded.result, 1);
        EXPECT_EQ(host.format(decoded.records[0]).text.rfind("CMD0  ARG(", 0), 0u);
    }
}

} // namespace
} // namespace mmc::test
