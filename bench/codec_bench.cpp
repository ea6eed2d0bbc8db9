// Frame codec throughput on one full image chunk (32 KiB): random bytes (about one byte in 85
// needs an escape) and the worst case, where every byte is one of the three framing values and
// so is escaped. A real bootloader port carries about 1 MB/s, so 500 MB/s each way keeps the
// codec under a fifth of a per cent of an update's time, whatever the image holds.
//
// After Google Benchmark's own table, one line per figure with its goal and PASS or MISS;
// scripts/bench gathers those lines into its summary.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "bootlink/link.hpp"

namespace {

constexpr std::size_t CHUNK_BYTES = 32768;
constexpr double GOAL_BYTES_PER_SECOND = 500e6;

Bytes random_chunk() {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes chunk(CHUNK_BYTES);
    for (auto& b : chunk) {
        b = static_cast<std::uint8_t>(byte(random));
    }
    return chunk;
}

Bytes worst_chunk() {
    std::mt19937 random(20240612);
    std::uniform_int_distribution<int> framing(bootlink::ESCAPE_BYTE, bootlink::EOF_BYTE);
    Bytes chunk(CHUNK_BYTES);
    for (auto& b : chunk) {
        b = static_cast<std::uint8_t>(framing(random));
    }
    return chunk;
}

// The codec must give the chunk back, or the figures would time something that does not work.
void check_round_trip(const char* kind, const Bytes& chunk, const Bytes& frame) {
    const auto back = bootlink::try_decode_msg(frame);
    if (!back || *back != chunk) {
        throw std::runtime_error(std::string("codec does not round-trip the ") + kind + " chunk");
    }
}

// Medians of a few repetitions, so that one unlucky repetition does not decide a figure.
void settle(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kNanosecond)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
}

void register_kind(const std::string& kind, Bytes chunk) {
    Bytes frame = bootlink::encode_msg(chunk);
    check_round_trip(kind.c_str(), chunk, frame);
    const auto bytes = static_cast<std::int64_t>(chunk.size());

    settle(benchmark::RegisterBenchmark(("encode/" + kind).c_str(),
                                        [chunk, bytes](benchmark::State& state) {
                                            for (auto _ : state) {
                                                Bytes out = bootlink::encode_msg(chunk);
                                                benchmark::DoNotOptimize(out.data());
                                                benchmark::ClobberMemory();
                                            }
                                            state.SetBytesProcessed(state.iterations() * bytes);
                                        }));
    // try_decode_msg: decode_msg adds only the failure path, which a valid frame never takes.
    settle(benchmark::RegisterBenchmark(("decode/" + kind).c_str(),
                                        [frame, bytes](benchmark::State& state) {
                                            for (auto _ : state) {
                                                auto out = bootlink::try_decode_msg(frame);
                                                benchmark::DoNotOptimize(out->data());
                                                benchmark::ClobberMemory();
                                            }
                                            state.SetBytesProcessed(state.iterations() * bytes);
                                        }));
}

// Shows Google Benchmark's table as usual and keeps the median time of every benchmark.
// Plain text: the table goes to a log as often as to a terminal.
class Collector final : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((median || single) && !run.error_occurred) {
                seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime() * 1e-9;
            }
        }
    }

    [[nodiscard]] double seconds(const std::string& name) const {
        const auto found = seconds_.find(name);
        if (found == seconds_.end()) {
            throw std::runtime_error("no result for " + name);
        }
        return found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

bool report(const Collector& results, const std::string& op, const std::string& kind) {
    const double rate = static_cast<double>(CHUNK_BYTES) / results.seconds(op + "/" + kind);
    const bool pass = rate >= GOAL_BYTES_PER_SECOND;
    std::printf("codec %s %s 32 KiB: %.0f MB/s (goal >= %.0f MB/s): %s\n", op.c_str(), kind.c_str(),
                rate / 1e6, GOAL_BYTES_PER_SECOND / 1e6, pass ? "PASS" : "MISS");
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    register_kind("random", random_chunk());
    register_kind("worst", worst_chunk());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n");
    bool all = true;
    try {
        for (const char* kind : {"random", "worst"}) {
            for (const char* op : {"encode", "decode"}) {
                all = report(collector, op, kind) && all;
            }
        }
    } catch (const std::runtime_error& error) {
        // A filter that left out some benchmark: the figures need all of them.
        std::fprintf(stderr, "codec_bench: %s\n", error.what());
        return 2;
    }
    return all ? 0 : 1;
}
