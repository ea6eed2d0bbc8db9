// Checking a firmware set of 16 MiB (two 8 MiB firmware files, a manifest signed by Debian's
// minisign, its key trusted) beside `sha256sum` of the same files, both measured in this run.
//
//   firmware_set_bench [--runs N]
//
// The best of N runs of each. The goal: the whole check (every file read once, hashed, the
// signature checked) costs no more than twice what `sha256sum` alone costs on the same files.
// Exit status 1 when it is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>

#include "firmware_set/check.hpp"
#include "scratch_folder.hpp"

namespace {

constexpr std::size_t FILE_BYTES = 8U << 20U;
constexpr double GOAL_TIMES_SHA256SUM = 2.0;

double milliseconds_of(const auto& action, int runs) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        action();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    if (argc == 3 && std::string(argv[1]) == "--runs") {
        runs = std::max(1, std::atoi(argv[2]));
    }
    try {
        const sim::ScratchFolder dir;
        const std::string names = "KOLU_FW_6512AB34.fw SOLMERE_FW_650F0C11.fw";
        dir.write("KOLU_FW_6512AB34.fw", random_bytes(FILE_BYTES, 1));
        dir.write("SOLMERE_FW_650F0C11.fw", random_bytes(FILE_BYTES, 2));
        shell("sha256sum " + names + " >SHA256SUMS");
        shell("minisign -G -W -p maker.pub -s maker.key >/dev/null");
        shell("minisign -S -s maker.key -m SHA256SUMS -t bench >/dev/null");
        const auto keys = firmware_set::load_trusted_keys({}, {"maker.pub"});
        const auto& trusted = std::get<std::vector<firmware_set::TrustedKey>>(keys);

        bool passed = true;
        const double check_ms = milliseconds_of(
            [&] {
                const auto check = firmware_set::check_firmware_set(
                    {"KOLU_FW_6512AB34.fw", "SOLMERE_FW_650F0C11.fw"}, trusted);
                if (check.refusal || !check.signer) {
                    throw std::runtime_error("the signed set was refused");
                }
            },
            runs);
        const double sha256sum_ms =
            milliseconds_of([&] { shell("sha256sum " + names + " >/dev/null"); }, runs);
        const bool met = check_ms <= GOAL_TIMES_SHA256SUM * sha256sum_ms;
        passed = passed && met;
        std::printf(
            "checking a signed 16 MiB set: %.1f ms, sha256sum of its files %.1f ms "
            "(%.2fx; goal <= %.1fx): %s\n",
            check_ms, sha256sum_ms, check_ms / sha256sum_ms, GOAL_TIMES_SHA256SUM,
            met ? "PASS" : "MISS");

        return passed ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "firmware_set_bench: %s\n", error.what());
        return 2;
    }
}
