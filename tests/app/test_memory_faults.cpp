// Memory that runs out never ends the program by a signal or an abort: with
// the GPU layer's countdown armed at every device allocation (and every FFT
// plan) of a run, and with the address space of the built program capped at
// every 20 MB from 100 to 800 MB, each run either ends normally with the
// micrograph done, or with status 1, the standard fatal line naming what
// could not be had, and no completion line and no STAR row for the
// micrograph. FFTW's planner, which aborts when its own allocation fails, is
// the one exception, counted and reported.
#include "app/zenk.h"
#include "app_test_util.h"
#include "../child_process.h"
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using apptest::read_file;
using apptest::ScratchDir;

#if defined(__SANITIZE_ADDRESS__)
#define MEMTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMTEST_ASAN 1
#endif
#endif

// The program's clock stands still in this test program, so the refiners'
// clock-seeded draws, and so a fit, repeat from run to run.
extern "C" time_t time(time_t* out)
{
    const time_t v = 1700000000;
    if (out) *out = v;
    return v;
}

namespace {

// The standard fatal line of a run that could not have the memory it needed.
const std::regex kMemoryFailure(
    "Error in function [A-Za-z0-9_]+\\(\\), file [A-Za-z0-9_]+ on line [0-9]+: [^\n]*(memory allocation failed|"
    "Allocating the (host|device) buffer [A-Za-z_]+ failed|out of memory|Not enough memory|FFT plan creation "
    "failed)[^\n]*! Exit now!\n");

const char* kDone = "Processing done successfully.\n";

using child_process::Ended;

// Runs the program in dir in a child process whose first `allocations`
// device allocations (and `plans` FFT plans) succeed and the next one fails
// (-1: no fault). Writes the number of each the run made to dir/counts.txt
// when it returns.
Ended run_with_countdown(const std::string& dir, const std::vector<std::string>& args, int allocations, int plans)
{
    return child_process::run(dir + "/out.txt", [&] {
        if (chdir(dir.c_str()) != 0) return 90;
        std::vector<std::string> words{"zenk"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        zk::fail_allocation_after(allocations);
        zk::fail_fft_plan_after(plans);
        const zk::LayerCalls before = zk::layer_calls();
        const int status = zenk_main(int(words.size()), argv.data());
        const zk::LayerCalls after = zk::layer_calls();
        apptest::write_file("counts.txt",
                            std::to_string(after[zk::Call::allocation] - before[zk::Call::allocation]) + " " +
                                std::to_string(after[zk::Call::fft_plan] - before[zk::Call::fft_plan]));
        return status;
    });
}

// The outputs of a micrograph m.mrc that mark it done, and the run's STAR file.
std::vector<std::string> outputs_of_m() { return {"m_zenk.log", "m.ctf", "m_EPA.log", "micrographs_all_zenk.star"}; }

void remove_outputs(const ScratchDir& dir)
{
    for (const std::string& o : outputs_of_m()) unlink((dir / o).c_str());
    unlink((dir / "m_pf.mrc").c_str());
}

bool star_has_m(const ScratchDir& dir)
{
    for (const std::string& name : apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")))
        if (name == "m.mrc") return true;
    return false;
}

} // namespace

// At every device allocation and every FFT plan of a run (the plain run, and
// one with validation and the phase flip), a failure ends the run with status
// 1 and the standard fatal line, leaving the micrograph not done; past the
// last one the run writes what it writes without faults, byte for byte.
TEST(MemoryFaults, EveryFailedAllocationOrPlanEndsTheRunCleanly)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "m.mrc", 128));
    const std::vector<std::vector<std::string>> runs = {
        {"--apix", "1.0", "--boxsize", "64", "m.mrc"},
        {"--apix", "1.0", "--boxsize", "64", "--do_validation", "1", "--do_phase_flip", "1", "m.mrc"},
    };
    for (const std::vector<std::string>& args : runs) {
        const std::string label = args.size() > 5 ? "validation and phase flip" : "plain run";
        remove_outputs(dir);
        const Ended ref = run_with_countdown(dir.path, args, -1, -1);
        ASSERT_TRUE(ref.exited && ref.status == 0) << label << "\n" << ref.printed;
        long allocations = -1, plans = -1;
        ASSERT_EQ(std::sscanf(read_file(dir / "counts.txt").c_str(), "%ld %ld", &allocations, &plans), 2);
        ASSERT_GT(allocations, 0);
        ASSERT_GT(plans, 0);
        std::vector<std::string> want;
        for (const std::string& o : outputs_of_m()) want.push_back(read_file(dir / o));
        ASSERT_NE(want[0].find(kDone), std::string::npos);

        for (const bool alloc : {true, false}) {
            const long count = alloc ? allocations : plans;
            for (long k = 0; k <= count; ++k) {
                remove_outputs(dir);
                const Ended e = run_with_countdown(dir.path, args, alloc ? int(k) : -1, alloc ? -1 : int(k));
                const std::string fault =
                    label + ", " + (alloc ? "allocation " : "FFT plan ") + std::to_string(k) + " failing";
                if (k == count) {
                    ASSERT_TRUE(e.exited && e.status == 0) << fault << "\n" << e.printed;
                    for (size_t j = 0; j < want.size(); ++j)
                        EXPECT_TRUE(read_file(dir / outputs_of_m()[j]) == want[j]) << fault << ": " << outputs_of_m()[j];
                    continue;
                }
                EXPECT_TRUE(e.exited) << fault << ": ended by signal " << e.signal << "\n" << e.printed;
                EXPECT_EQ(e.status, 1) << fault << "\n" << e.printed;
                EXPECT_TRUE(std::regex_search(e.printed, kMemoryFailure)) << fault << "\n" << e.printed;
                EXPECT_EQ(read_file(dir / "m_zenk.log").find(kDone), std::string::npos) << fault;
                EXPECT_FALSE(star_has_m(dir)) << fault;
            }
        }
    }
}

namespace {

// A synthetic micrograph of n x n pixels, run under every address-space cap
// from 100 to 800 MB in steps of 20 MB with the default number of threads.
class MemoryCaps : public ::testing::TestWithParam<int> {};

// Runs the built program in dir with its address space capped at mb
// megabytes and the default number of threads.
Ended run_capped(const ScratchDir& dir, int mb)
{
    return child_process::run(dir / "out.txt", [&] {
        if (chdir(dir.path.c_str()) != 0) return 90;
        unsetenv("OMP_NUM_THREADS");
        const rlim_t bytes = rlim_t(mb) << 20;
        const rlimit cap = {bytes, bytes};
        if (setrlimit(RLIMIT_AS, &cap) != 0) return 91;
        execl(ZENK_BUILD_DIR "/zenk", "zenk", "--apix", "1.0", "m.mrc", static_cast<char*>(nullptr));
        return 92;
    });
}

} // namespace

TEST_P(MemoryCaps, EveryCapEndsDoneOrWithTheClearMessage)
{
#ifdef MEMTEST_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any cap allows";
#else
    const int n = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "m.mrc", n));
    int done = 0, refused = 0, fftw_aborts = 0;
    std::string fftw_caps;
    for (int mb = 100; mb <= 800; mb += 20) {
        remove_outputs(dir);
        const Ended e = run_capped(dir, mb);
        const std::string at = std::to_string(n) + "^2 under " + std::to_string(mb) + " MB";
        const std::string log = read_file(dir / "m_zenk.log");
        if (e.exited && e.status == 0) {
            done++;
            EXPECT_NE(log.find(kDone), std::string::npos) << at;
            EXPECT_TRUE(star_has_m(dir)) << at;
            continue;
        }
        EXPECT_EQ(log.find(kDone), std::string::npos) << at << "\n" << e.printed;
        EXPECT_FALSE(star_has_m(dir)) << at;
        // FFTW's planner ends the process when its own allocation fails.
        if (e.signal == SIGABRT && e.printed.find("fftw: ") != std::string::npos) {
            fftw_aborts++;
            fftw_caps += " " + std::to_string(mb);
            continue;
        }
        refused++;
        EXPECT_TRUE(e.exited) << at << ": ended by signal " << e.signal << "\n" << e.printed;
        EXPECT_EQ(e.status, 1) << at << "\n" << e.printed;
        EXPECT_TRUE(std::regex_search(e.printed, kMemoryFailure)) << at << "\n" << e.printed;
    }
    std::printf("%d x %d: %d caps done, %d ended with the clear message, %d ended by FFTW's own abort%s\n", n, n,
                done, refused, fftw_aborts, fftw_caps.empty() ? "" : (" (MB:" + fftw_caps + ")").c_str());
    EXPECT_GT(done, 0) << "no cap up to 800 MB lets the " << n << "^2 micrograph finish";
#endif
}

INSTANTIATE_TEST_SUITE_P(Micrographs, MemoryCaps, ::testing::Values(2048, 4096),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Side" + std::to_string(info.param);
                         });
