// The plug-in's decode loop against its floor: the same calls to the same
// host, with nothing else done per sample.
//
// The plug-in is loaded through its export and bound to the cheapest host
// there is (bench_host.h); its decoder then runs over captures held in
// memory, in frame mode and in data mode. The floor (floor_loop.h) makes
// exactly the calls the decoder must make and uses what they return; it runs
// from a library loaded like the plug-in (floor_module.cpp), and for
// comparison compiled into this program. Every case is a Google Benchmark;
// repetitions are interleaved so that all cases see the same machine.
//
// Besides the benchmark's own report (on stderr), prints one tab-separated
// row per case on stdout: part, case, value, unit, floor, ratio, target;
// ratios are of the fastest repetitions (and of the medians).
//
// Options besides the benchmark library's: --samples=N (per capture,
// default 4194304) and --samples-per-cycle=LIST (clock cycle lengths to
// synthesize, comma-separated even numbers, default 4,2).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "bench_captures.h"
#include "bench_host.h"
#include "floor_loop.h"
#include "plugin_library.h"
#include "recording_host.h"

namespace {

using mmc::bench::BenchHost;
using mmc::bench::Samples;
using mmc::bench::Traffic;

// The floor loop of floor_module.cpp, loaded as the plug-in is.
using FloorFn = uint64_t (*)(ProtoHost*, uint64_t);

FloorFn loadFloorModule(std::string& error) {
    const char* path = MMC_BENCH_FLOOR_MODULE;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = dlerror();
        return nullptr;
    }
    void* fn = dlsym(handle, "MmcBenchFloorPass");
    if (fn == nullptr) error = std::string(path) + ": no MmcBenchFloorPass";
    return reinterpret_cast<FloorFn>(fn);
}

enum class Mode { Floor, ProgramFloor, Frames, Data };

const char* modeName(Mode mode) {
    switch (mode) {
    case Mode::Floor: return "floor";
    case Mode::ProgramFloor: return "floor in the bench program";
    case Mode::Frames: return "frame mode";
    case Mode::Data: return "data mode";
    }
    return "?";
}

struct Bench {
    BenchHost host;
    FloorFn moduleFloor = nullptr;
    std::vector<Samples> captures;
    std::vector<MmcRecord> records;
    // Records each case yields, from a first decode before any timing.
    std::map<std::pair<size_t, Mode>, int64_t> expected;
};

void point(BenchHost& host, const Samples& capture) { host.serve(capture.timestamps.data(), capture.levels.data()); }

int64_t decode(Bench& b, const Samples& capture, Mode mode) {
    *b.host.optionCell() = mode == Mode::Data ? 1 : 0;
    return b.host.runDecoder(b.records.data(), b.records.size(), capture.size());
}

void runCase(benchmark::State& state, Bench* b, size_t index, Mode mode) {
    const Samples& capture = b->captures[index];
    point(b->host, capture);
    const uint64_t n = capture.size();
    ProtoHost* table = b->host.table();
    if (mode == Mode::Floor) {
        for (auto _ : state) {
            uint64_t sum = b->moduleFloor(table, n);
            benchmark::DoNotOptimize(sum);
        }
    } else if (mode == Mode::ProgramFloor) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(table); // as opaque here as in a library
            uint64_t sum = mmc::bench::floorPass(table, n);
            benchmark::DoNotOptimize(sum);
        }
    } else {
        const int64_t want = b->expected.at({index, mode});
        for (auto _ : state) {
            const int64_t got = decode(*b, capture, mode);
            if (got != want) {
                state.SkipWithError("the decoder's result changed between runs");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Keeps every repetition's time per sample, and shows progress through the
// console reporter on stderr.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : benchmark::ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            times[run.run_name.function_name].push_back(ns);
        }
    }
    std::map<std::string, std::vector<double>> times; // ns per iteration
    bool failed = false;
};

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string caseName(const Samples& capture, Mode mode) {
    return std::string(modeName(mode)) + ", " + capture.name;
}

bool hasFlag(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t samples = uint64_t{1} << 22;
    std::vector<unsigned> cycleLengths{4, 2};
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--samples-per-cycle=", 20) == 0) {
            cycleLengths.clear();
            for (const char* p = argv[i] + 20; *p != '\0';) {
                char* end = nullptr;
                const unsigned long v = std::strtoul(p, &end, 10);
                if (end == p || v < 2 || v % 2 != 0 || v > 1000 || (*end != ',' && *end != '\0')) {
                    std::fprintf(stderr, "%s: --samples-per-cycle wants even numbers from 2 to 1000, "
                                         "comma-separated\n", argv[0]);
                    return 2;
                }
                cycleLengths.push_back(static_cast<unsigned>(v));
                p = *end == ',' ? end + 1 : end;
            }
        } else if (std::strncmp(argv[i], "--samples=", 10) == 0) {
            char* end = nullptr;
            samples = std::strtoull(argv[i] + 10, &end, 10);
            if (*end != '\0' || samples < 2) {
                std::fprintf(stderr, "%s: --samples wants a whole number of at least 2\n", argv[0]);
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    // Interleaved repetitions unless told otherwise.
    std::vector<std::string> defaults;
    if (!hasFlag(argc, argv, "--benchmark_repetitions")) defaults.push_back("--benchmark_repetitions=9");
    if (!hasFlag(argc, argv, "--benchmark_enable_random_interleaving"))
        defaults.push_back("--benchmark_enable_random_interleaving=true");
    if (!hasFlag(argc, argv, "--benchmark_min_time")) defaults.push_back("--benchmark_min_time=0.1");
    for (auto& d : defaults) args.push_back(d.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    mmc::pluginhost::PluginLibrary library(mmc::testhost::builtPluginPath());
    if (!library.entry()) {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        return 1;
    }
    auto b = std::make_unique<Bench>();
    std::string error;
    b->moduleFloor = loadFloorModule(error);
    if (b->moduleFloor == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!b->host.bindPlugin(library.entry(), error)) {
        std::fprintf(stderr, "%s: %s\n", mmc::testhost::builtPluginPath().c_str(), error.c_str());
        return 1;
    }

    for (unsigned length : cycleLengths)
        for (Traffic traffic : {Traffic::Idle, Traffic::Commands, Traffic::Blocks})
            b->captures.push_back(mmc::bench::makeCapture(traffic, samples, length));
    // At most one record per byte of DAT0, that is per 16 samples.
    b->records.resize(samples / 16 + 16);

    for (size_t k = 0; k < b->captures.size(); ++k) {
        const Samples& capture = b->captures[k];
        point(b->host, capture);
        for (Mode mode : {Mode::Frames, Mode::Data}) {
            const int64_t got = decode(*b, capture, mode);
            if (got < 0) {
                std::fprintf(stderr, "decoding %s gave %lld\n", caseName(capture, mode).c_str(),
                             static_cast<long long>(got));
                return 1;
            }
            b->expected[{k, mode}] = got;
        }
        for (Mode mode : {Mode::Floor, Mode::ProgramFloor, Mode::Frames, Mode::Data}) {
            benchmark::RegisterBenchmark(caseName(capture, mode).c_str(), runCase, b.get(), k, mode)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    if (collector.failed) return 1;

    for (size_t k = 0; k < b->captures.size(); ++k) {
        const Samples& capture = b->captures[k];
        const auto floorIt = collector.times.find(caseName(capture, Mode::Floor));
        if (floorIt == collector.times.end()) continue;
        const double n = static_cast<double>(capture.size());
        const double floorMin = minimum(floorIt->second) / n;
        const double floorMedian = median(floorIt->second) / n;
        std::printf("plug-in\tfloor, %s (%llu samples)\t%.3f\tns/sample\t\t\t\n",
                    capture.name.c_str(), static_cast<unsigned long long>(capture.size()), floorMin);
        for (Mode mode : {Mode::ProgramFloor, Mode::Frames, Mode::Data}) {
            const auto it = collector.times.find(caseName(capture, mode));
            if (it == collector.times.end()) continue;
            const double valueMin = minimum(it->second) / n;
            const double valueMedian = median(it->second) / n;
            std::string label = caseName(capture, mode);
            if (mode != Mode::ProgramFloor)
                label += " (" + std::to_string(b->expected.at({k, mode})) + " records)";
            std::printf("plug-in\t%s\t%.3f\tns/sample\t%.3f\t%.2f (median %.2f)\t%s\n", label.c_str(),
                        valueMin, floorMin, valueMin / floorMin, valueMedian / floorMedian,
                        mode == Mode::ProgramFloor ? "" : "<= 1.3");
        }
    }
    return 0;
}
