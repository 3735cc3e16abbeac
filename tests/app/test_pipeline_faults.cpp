// A GPU call that fails in the middle of a run (an allocation, an FFT plan)
// ends the run with status 1 and never leaves outputs marked done: no log
// completion line and no STAR row for the micrograph.
#include "app/zenk.h"
#include "app_test_util.h"
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

using apptest::ScratchDir;

namespace {

struct Fault {
    const char* name;
    int allocations_before;  // -1: no allocation fault
    int plans_before;        // -1: no FFT plan fault
    bool log_written;        // the failure comes after the log is opened
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class PipelineFaults : public ::testing::TestWithParam<Fault> {};

// Runs the whole program in a child process with the fault armed.
void run_with_fault(const std::string& dir, const Fault& f)
{
    if (chdir(dir.c_str()) != 0) std::exit(3);
    zk::fail_allocation_after(f.allocations_before);
    zk::fail_fft_plan_after(f.plans_before);
    char a0[] = "zenk", a1[] = "--apix", a2[] = "1.0", a3[] = "--boxsize", a4[] = "256", a5[] = "m.mrc";
    char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    std::exit(zenk_main(6, argv));
}

TEST_P(PipelineFaults, EndTheRunWithoutMarkingOutputsDone)
{
    const Fault& f = GetParam();
    ScratchDir dir;
    std::ostringstream make;
    make << "'" ZENK_BUILD_DIR "/make_sample' --out '" << dir / "m.mrc"
         << "' --nx 512 --ny 512 --apix 1.0 --defu 12000 --defv 11000 --angle 30 --seed 2 > /dev/null";
    ASSERT_EQ(std::system(make.str().c_str()), 0);

    EXPECT_EXIT(run_with_fault(dir.path, f), ::testing::ExitedWithCode(1), "");

    const std::string log = apptest::read_file(dir / "m_zenk.log");
    EXPECT_EQ(log.find("Processing done successfully"), std::string::npos) << log;
    EXPECT_EQ(apptest::file_exists(dir / "m_zenk.log"), f.log_written);
    const std::string star = apptest::read_file(dir / "micrographs_all_zenk.star");
    EXPECT_EQ(star.find("m.mrc m.ctf:mrc"), std::string::npos) << star;
}

const Fault kFaults[] = {
    {"first_run_long_buffer", 0, -1, false},
    {"first_allocation_of_the_spectrum", 7, -1, true},
    {"first_fft_plan", -1, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Gpu, PipelineFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

} // namespace
