// The rule every service of the host kit keeps, service by service, with a
// stand-in for the plug-in that calls the table as the plug-in does: what a
// service throws never leaves the table's entry; the plug-in gets the answer
// of a host that cannot go on, and from then on isAborted says stop; the
// exception comes out of the call into the plug-in, and is gone after it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <stdexcept>
#include <string>

#include "plugin_host.h"
#include "throwing_services.h"

namespace mmc::pluginhost {
namespace {

// The kit's own services, throwing where a test says; getSample answers
// something other than quiet lines when it does not throw.
class Thrower : public ThrowingServices<PluginHost> {
protected:
    int32_t getSample(uint64_t, int64_t* timestamp, SampleLevels* levels) override {
        check("getSample");
        *timestamp = 7;
        *levels = {1, 0, 0};
        return 1;
    }
};

void print(ProtoHost* t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    t->printText(t, format, args);
    va_end(args);
}

int64_t decodeNothing(ProtoHost*, MmcRecord*, uint64_t, void*, uint64_t, int32_t*) { return 0; }
void formatNothing(ProtoHost*, const MmcRecord*, int32_t*) {}
void auxNothing(void*, void*, void*) {}

// One call of a service as the plug-in makes it, and what the plug-in is
// answered (for a service without a result, 0).
struct Case {
    const char* service;
    std::function<int64_t(ProtoHost*)> call;
    int64_t normal;  // its answer
    int64_t thrown;  // its answer when the service threw
};

// The stand-in for the plug-in: makes the call, then asks isAborted.
const Case* g_case = nullptr;
int64_t g_answer = 0;
int32_t g_abortedAfter = 0;
int32_t standIn(ProtoHost* t, uint32_t) {
    g_answer = g_case->call(t);
    g_abortedAfter = t->isAborted(t);
    return 1;
}

TEST(PluginHost, EveryServiceKeepsWhatItThrowsAndTheHostRethrowsItAfterThePlugIn) {
    int32_t cell = 0;
    const Case cases[] = {
        {"allocate", [](ProtoHost* t) -> int64_t { return t->allocate(t, 4) != nullptr; }, 1, 0},
        {"endRegistration", [](ProtoHost* t) -> int64_t { return t->endRegistration(t, 1); }, 1, 0},
        {"declareItem", [&](ProtoHost* t) -> int64_t { return t->declareItem(t, &cell, kViewDatLabel, kOptionFlags); },
         1, 0},
        {"isAborted", [](ProtoHost* t) -> int64_t { return t->isAborted(t); }, 0, 1},
        {"getSample",
         [](ProtoHost* t) -> int64_t {
             int64_t timestamp = -1;
             SampleLevels levels{};
             const int32_t r = t->getSample(t, 0, &timestamp, &levels);
             // Quiet lines: CLK low, CMD and DAT0 high, at time 0.
             return r * 1000 + timestamp * 100 + levels.clk * 4 + levels.cmd * 2 + levels.dat0;
         },
         1700 + 4, 3},
        {"printText", [](ProtoHost* t) -> int64_t { return print(t, "%d", 5), 0; }, 0, 0},
        {"setTextAttribute", [](ProtoHost* t) -> int64_t { return t->setTextAttribute(t, TEXT_COMMAND), 0; }, 0, 0},
        {"registerDecoder", [](ProtoHost* t) -> int64_t { return t->registerDecoder(t, decodeNothing, nullptr, 40, 1); },
         1, 0},
        {"registerFormatter", [](ProtoHost* t) -> int64_t { return t->registerFormatter(t, formatNothing, nullptr, 1); },
         1, 0},
        {"registerAuxHandler", [](ProtoHost* t) -> int64_t { return t->registerAuxHandler(t, auxNothing, nullptr, 1); },
         1, 0},
        {"reserved16", [](ProtoHost* t) -> int64_t { return t->reserved16(t, nullptr), 0; }, 0, 0},
        {"reserved56", [](ProtoHost* t) -> int64_t { return t->reserved56(t, nullptr), 0; }, 0, 0},
        {"reserved96", [](ProtoHost* t) -> int64_t { return t->reserved96(t, nullptr, nullptr, 0); }, 0, 0},
        {"reserved104", [](ProtoHost* t) -> int64_t { return t->reserved104(t, nullptr, nullptr, 0, 0, 0, 0); }, 0, 0},
        {"reserved112", [](ProtoHost* t) -> int64_t { return t->reserved112(t, nullptr, nullptr, 0); }, 0, 0},
        {"reserved128", [](ProtoHost* t) -> int64_t { return t->reserved128(t, nullptr, nullptr, 0); }, 0, 0},
        {"reserved136", [](ProtoHost* t) -> int64_t { return t->reserved136(t, nullptr, nullptr, 0); }, 0, 0},
        {"reserved144", [](ProtoHost* t) -> int64_t { return t->reserved144(t, nullptr, 0, nullptr, nullptr); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        g_case = &c;
        Thrower host;
        host.throwIn = c.service;
        try {
            host.setUp(standIn);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("thrown in ") + c.service);
        }
        EXPECT_EQ(g_answer, c.thrown);
        EXPECT_EQ(g_abortedAfter, 1) << "isAborted did not say stop after a service threw";

        // Kept for one call only: the next one starts clean.
        host.throwIn.clear();
        EXPECT_EQ(host.setUp(standIn), 1);
        EXPECT_EQ(g_answer, c.normal);
        EXPECT_EQ(g_abortedAfter, 0);
    }
}

// The annotation collected: the text by length (a %c of a zero byte stays),
// each attribute at the offset of the text it applies to, cleared for each
// record; and none collected outside runFormatter.
TEST(PluginHost, CollectsTheAnnotationOfOneRecordAtATime) {
    static const auto format = [](ProtoHost* t, const MmcRecord* r, int32_t*) {
        t->setTextAttribute(t, TEXT_COMMAND);
        print(t, "CMD%-2d ", r->commandIndex);
        t->setTextAttribute(t, TEXT_DETAIL);
        print(t, "%c%c|%s", 'a', 0, std::string(300, 'x').c_str()); // past any small buffer
    };
    static const auto entry = [](ProtoHost* t, uint32_t) {
        print(t, "not collected");
        return t->registerFormatter(t, +format, nullptr, 1);
    };
    PluginHost host;
    ASSERT_EQ(host.setUp(+entry), 1);
    Annotation a;
    a.text = "left over";
    MmcRecord r{};
    r.commandIndex = 9;
    host.runFormatter(r, &a);
    EXPECT_EQ(a.text, std::string("CMD9  a\0|", 9) + std::string(300, 'x'));
    EXPECT_EQ(a.marks, (std::vector<AttributeMark>{{TEXT_COMMAND, 0}, {TEXT_DETAIL, 6}}));
}

} // namespace
} // namespace mmc::pluginhost
