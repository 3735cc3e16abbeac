// Faults in the middle of a run never leave outputs marked done (no log
// completion line, no STAR row for the micrograph): a GPU call that fails (an
// allocation, an FFT plan) ends the run with status 1; an output that cannot
// be written completely, non-finite or flat pixels, and a fit without finite
// values or positive defocus make that micrograph not done and the run goes
// on; a STAR file that cannot be written ends the run with status 1.
#include "app/zenk.h"
#include "app_test_util.h"
#include "platform/zk_gpu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using apptest::read_file;
using apptest::run_zenk;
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

const char* kDone = "Processing done successfully";

// Every output whose writes fail (linked to /dev/full) or that cannot be
// created (a folder in its place) makes its micrograph not done, with the
// system's reason; the other micrograph of the run is done. (All links to
// /dev/full are one file, so each case has a run of its own.)
TEST(OutputFaults, IncompleteOutputsAreNotDone)
{
    struct Case {
        const char* output;
        bool folder;
        const char* message;
    } cases[] = {
        {"m_zenk.log", false, "Warning in function main(), file zenk on line "},
        {"m.ctf", false, "Warning in function zenk_write_ctfout(), file ctf on line "},
        {"m_EPA.log", false, "Warning in function ctf_epa_1d_ccf_B_estimation(), file ctf on line "},
        {"m_pf.mrc", false, "Warning in function ctf_phase_flip_write_mrcf(), file ctf on line "},
        {"m.ctf", true, "Warning in function zenk_write_ctfout(), file ctf on line "},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(apptest::make_sample(dir / "g.mrc", 128));
        apptest::write_file(dir / "m.mrc", read_file(dir / "g.mrc"));
        if (c.folder)
            ASSERT_EQ(mkdir((dir / c.output).c_str(), 0755), 0);
        else
            ASSERT_EQ(symlink("/dev/full", (dir / c.output).c_str()), 0);
        const auto r =
            run_zenk(dir.path, {"--apix", "1.0", "--boxsize", "64", "--do_phase_flip", "1", "m.mrc", "g.mrc"});
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string reason = c.folder ? std::string("Cannot write to file ") + c.output + ": Is a directory!\n"
                                            : std::string("Writing the file ") + c.output +
                                                  " failed: No space left on device!\n";
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.output;
        EXPECT_NE(r.out.find(reason), std::string::npos) << c.output << "\n" << r.out;
        EXPECT_NE(r.out.find("The micrograph m.mrc is not done: no completion line and no STAR row!\n"),
                  std::string::npos)
            << c.output;
        EXPECT_NE(r.out.find("All 1 files finished successfully:\n1 files failed.\n"), std::string::npos) << r.out;
        if (std::string(c.output) != "m_zenk.log") {
            EXPECT_EQ(read_file(dir / "m_zenk.log").find(kDone), std::string::npos) << c.output;
        }
        EXPECT_NE(read_file(dir / "g_zenk.log").find(kDone), std::string::npos);
        EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")), std::vector<std::string>{"g.mrc"});
    }
}

// A STAR file whose writes fail ends the run with status 1 and an error
// naming it.
TEST(OutputFaults, UnwritableStarFileEndsTheRun)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "g.mrc", 128));
    ASSERT_EQ(symlink("/dev/full", (dir / "full.star").c_str()), 0);
    const auto r = run_zenk(dir.path, {"--apix", "1.0", "--boxsize", "64", "--ctfstar", "full.star", "g.mrc"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error in function main(), file zenk on line "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": Writing the STAR file full.star failed: No space left on device! Exit now!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("All 1 files finished successfully"), std::string::npos);
}

// Pixels that are not finite numbers, or frames without any contrast, refuse
// the micrograph before its log is opened; the others are done.
TEST(DataFaults, NonFiniteOrFlatPixelsAreRefused)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "g.mrc", 128));
    const std::string sample = read_file(dir / "g.mrc");
    struct Case {
        const char* micrograph;
        size_t voxel;
        float value;  // every voxel when flat
        bool flat;
        const char* message;
    } cases[] = {
        {"nan.mrc", 1000, NAN, false,
         "The micrograph nan.mrc holds a pixel that is not a finite number (frame 0, pixel 1000); micrograph "
         "skipped!\n"},
        {"inf.mrc", 5, -INFINITY, false,
         "The micrograph inf.mrc holds a pixel that is not a finite number (frame 0, pixel 5); micrograph skipped!\n"},
        {"late.mrc", 9000, INFINITY, false,
         "The micrograph late.mrc holds a pixel that is not a finite number (frame 0, pixel 9000); micrograph "
         "skipped!\n"},
        {"zero.mrc", 0, 0.0f, true,
         "Every pixel of the micrograph zero.mrc has the same value in each frame: there is no spectrum to fit; "
         "micrograph skipped!\n"},
        {"flat.mrc", 0, 3.5f, true,
         "Every pixel of the micrograph flat.mrc has the same value in each frame: there is no spectrum to fit; "
         "micrograph skipped!\n"},
    };
    std::vector<std::string> args = {"--apix", "1.0", "--boxsize", "64", "g.mrc"};
    for (const Case& c : cases) {
        std::string bytes = sample;
        if (c.flat)
            for (size_t k = 0; k < 128 * 128; k++) std::memcpy(&bytes[1024 + 4 * k], &c.value, 4);
        else
            std::memcpy(&bytes[1024 + 4 * c.voxel], &c.value, 4);
        apptest::write_file(dir / c.micrograph, bytes);
        args.push_back(c.micrograph);
    }
    const auto r = run_zenk(dir.path, args);
    EXPECT_EQ(r.status, 1) << r.out;
    for (const Case& c : cases) {
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.micrograph << "\n" << r.out;
        const std::string stem = std::string(c.micrograph).substr(0, std::string(c.micrograph).size() - 4);
        EXPECT_FALSE(apptest::file_exists(dir / (stem + "_zenk.log"))) << c.micrograph;
        EXPECT_FALSE(apptest::file_exists(dir / (stem + ".ctf"))) << c.micrograph;
    }
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n5 files skipped.\n"), std::string::npos) << r.out;
    const std::string star = read_file(dir / "micrographs_all_zenk.star");
    EXPECT_EQ(apptest::star_row_names(star), std::vector<std::string>{"g.mrc"});
    EXPECT_EQ(star.find("nan"), std::string::npos);
}

// A large micrograph is scanned in stretches (on several threads when the run
// has them): the first pixel that is not a finite number is the one named,
// wherever the stretches are cut, and a flat one is still refused.
TEST(DataFaults, LargeMicrographsNameTheFirstBadPixel)
{
    ScratchDir dir;
    const int n = 1536;
    ASSERT_TRUE(apptest::make_sample(dir / "base.mrc", n));
    const std::string sample = read_file(dir / "base.mrc");
    struct Case {
        const char* micrograph;
        std::vector<std::pair<size_t, float>> voxels;
        bool flat;
        const char* message;
    } cases[] = {
        {"early.mrc", {{1000000, NAN}, {2000000, INFINITY}}, false,
         "The micrograph early.mrc holds a pixel that is not a finite number (frame 0, pixel 1000000); "
         "micrograph skipped!\n"},
        {"late.mrc", {{2000000, -INFINITY}, {2359295, NAN}}, false,
         "The micrograph late.mrc holds a pixel that is not a finite number (frame 0, pixel 2000000); "
         "micrograph skipped!\n"},
        {"last.mrc", {{2359295, NAN}}, false,
         "The micrograph last.mrc holds a pixel that is not a finite number (frame 0, pixel 2359295); "
         "micrograph skipped!\n"},
        {"flat.mrc", {}, true,
         "Every pixel of the micrograph flat.mrc has the same value in each frame: there is no spectrum to fit; "
         "micrograph skipped!\n"},
    };
    std::vector<std::string> args = {"--apix", "1.0", "--boxsize", "64"};
    for (const Case& c : cases) {
        std::string bytes = sample;
        const float one = 1.5f;
        if (c.flat)
            for (size_t k = 0; k < size_t(n) * n; k++) std::memcpy(&bytes[1024 + 4 * k], &one, 4);
        for (const auto& v : c.voxels) std::memcpy(&bytes[1024 + 4 * v.first], &v.second, 4);
        apptest::write_file(dir / c.micrograph, bytes);
        args.push_back(c.micrograph);
    }
    const auto r = run_zenk(dir.path, args);
    for (const Case& c : cases) EXPECT_NE(r.out.find(c.message), std::string::npos) << c.micrograph << "\n" << r.out;
}

// A fit that ends with a defocus that is not positive is not done: no
// diagnostic image, no completion line, no STAR row.
TEST(DataFaults, FitWithoutPositiveDefocusIsNotDone)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "g.mrc", 128));
    const auto r = run_zenk(dir.path, {"--apix", "1.0", "--boxsize", "64", "--refine_input_ctf", "1", "--defU_init",
                                       "-20000", "--defV_init", "-20000", "g.mrc"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(": The fit of g.mrc gave no usable CTF (defocus U -"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The micrograph g.mrc is not done: no completion line and no STAR row!\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "g_zenk.log").find(kDone), std::string::npos);
    EXPECT_FALSE(apptest::file_exists(dir / "g.ctf"));
    EXPECT_TRUE(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")).empty());
}

// Start values from the input CTF STAR file that are not finite or whose
// defocus is not positive are dropped with a warning: the micrograph is
// searched from scratch and done with the right defocus.
TEST(DataFaults, UnusableStartValuesFallBackToTheSearch)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "g.mrc", 128));
    const std::string sample = read_file(dir / "g.mrc");
    apptest::write_file(dir / "h.mrc", sample);
    apptest::write_file(dir / "k.mrc", sample);
    apptest::write_file(dir / "in.star", "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                                         "_rlnDefocusAngle #4\ng.mrc nan 11000 30\nh.mrc inf 11000 30\n"
                                         "k.mrc -12000 -11000 30\n");
    const auto r = run_zenk(dir.path, {"--apix", "1.0", "--boxsize", "64", "--input_ctfstar", "in.star",
                                       "--refine_input_ctf", "1", "--ctfstar", "out.star"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Words that are not numbers are refused as the table is read; numbers
    // that no fit can start from, as the micrograph is reached.
    EXPECT_NE(r.out.find(": Row 1 (g.mrc) of the input CTF table in.star: its _rlnDefocusU \"nan\" is not a number; "
                         "the row keeps no start values and the micrograph is searched from scratch!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": Row 2 (h.mrc) of the input CTF table in.star: its _rlnDefocusU \"inf\" is not a number"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": The start values of k.mrc in in.star are not usable (defocus U "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; its defocus is searched from scratch!\n"), std::string::npos);
    const std::string star = read_file(dir / "out.star");
    EXPECT_EQ(apptest::star_row_names(star), (std::vector<std::string>{"g.mrc", "h.mrc", "k.mrc"}));
    for (const std::string& l : apptest::split_lines(star)) {
        if (l.rfind("g.mrc ", 0) != 0 && l.rfind("h.mrc ", 0) != 0 && l.rfind("k.mrc ", 0) != 0) continue;
        std::istringstream in(l);
        std::string name, image;
        double U = 0, V = 0;
        in >> name >> image >> U >> V;
        EXPECT_NEAR(U + V, 23000.0, 600.0) << l;
    }
}

} // namespace
