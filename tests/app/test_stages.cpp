// The optional per-micrograph stages run from the program: validation before
// the STAR row, then movie windows, particles and the phase flip, each in its
// stage timer, on synthetic micrographs made by the sample maker.
#include "../mrc_bytes.h"
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <sstream>

using apptest::ScratchDir;

namespace {

void make_sample(const ScratchDir& dir, const std::string& name, int n, int nz)
{
    std::ostringstream cmd;
    cmd << "'" ZENK_BUILD_DIR "/make_sample' --out '" << dir / name << "' --nx " << n << " --ny " << n << " --nz "
        << nz << " --apix 1.0 --defu 15000 --defv 14000 --angle 50 --snr 0.5 --seed 5 > /dev/null";
    ASSERT_EQ(std::system(cmd.str().c_str()), 0);
}

apptest::RunResult run(const ScratchDir& dir, const std::string& args)
{
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    return apptest::run_zenk(dir.path, words);
}

// Position of the stage timer line of a stage in the console output.
size_t timer_line(const std::string& out, const std::string& stage)
{
    return out.find(std::string(32 - stage.size(), ' ') + stage + ": ");
}

TEST(Stages, AllOffPrintTheirTimersAndWriteNothing)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 1024, 1);
    const apptest::RunResult r = run(dir, "--apix 1.0 --boxsize 512 m.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t last = 0;
    for (const char* stage : {"VALIDATION", "MOVIE/STACK_REFINE", "LOCAL_REFINE", "CTF_CORRECTION"}) {
        const size_t at = timer_line(r.out, stage);
        ASSERT_NE(at, std::string::npos) << stage;
        EXPECT_GT(at, last) << stage;
        last = at;
    }
    EXPECT_EQ(r.out.find("VALIDATION  "), std::string::npos);
    EXPECT_FALSE(apptest::file_exists(dir / "m_pf.mrc"));
    EXPECT_FALSE(apptest::file_exists(dir / "m_local.star"));
}

TEST(Stages, ValidationComesBeforeTheStarRowAndGoesToTheLog)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 1024, 1);
    const apptest::RunResult r = run(dir, "--apix 1.0 --boxsize 512 --do_validation m.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t table = r.out.find("VALIDATION  ");
    ASSERT_NE(table, std::string::npos) << r.out;
    EXPECT_LT(table, timer_line(r.out, "VALIDATION"));
    const std::string log = apptest::read_file(dir / "m_zenk.log");
    EXPECT_NE(log.find("VALIDATION"), std::string::npos);
    EXPECT_NE(log.find("Processing done successfully.\n"), std::string::npos);
    EXPECT_NE(apptest::read_file(dir / "micrographs_all_zenk.star").find("m.mrc m.ctf:mrc"), std::string::npos);
}

// A pixel size so small that a validation shell holds no frequency ring of
// the spectrum box: that shell is reported as not validated, and the done
// micrograph's log holds no value that is not a number.
TEST(Stages, ValidationShellsWithoutARingAreNotValidated)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 512, 1);
    struct Case {
        const char* args;
        int empty;  // shells 20-8, 15-6 (512 x 0.011 A); 20-8 (128 x 0.05 A)
    } cases[] = {{"--apix 0.011 --do_validation 1 m.mrc", 2}, {"--boxsize 128 --apix 0.05 --do_validation 1 m.mrc", 1}};
    for (const Case& c : cases) {
        const apptest::RunResult r = run(dir, c.args);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_EQ(apptest::count_of(r.out, "the shell is not validated!\n"), size_t(c.empty)) << r.out;
        const std::string log = apptest::read_file(dir / "m_zenk.log");
        EXPECT_NE(log.find("Processing done successfully.\n"), std::string::npos) << c.args;
        EXPECT_EQ(apptest::count_of(log, "NOT_VALIDATED: "), size_t(c.empty)) << log;
        EXPECT_EQ(apptest::count_of(log, "VALIDATION_SCORE: "), size_t(5 - c.empty)) << log;
        std::istringstream words(log);
        for (std::string w; words >> w;)
            EXPECT_TRUE(w.find("nan") == std::string::npos && w.find("inf") == std::string::npos) << w;
    }
}

TEST(Stages, PhaseFlipOfAMicrographWritesOneImageOfItsSize)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 1024, 1);
    const apptest::RunResult r = run(dir, "--apix 1.0 --boxsize 512 --do_phase_flip m.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Only support movie CTF determination"), std::string::npos);
    const std::vector<unsigned char> pf = mrc_bytes::read_bytes(dir / "m_pf.mrc");
    ASSERT_GE(pf.size(), 1024u);
    EXPECT_EQ(mrc_bytes::i32(pf, 0), 1024);
    EXPECT_EQ(mrc_bytes::i32(pf, 4), 1024);
    EXPECT_EQ(mrc_bytes::i32(pf, 8), 1);
    EXPECT_EQ(mrc_bytes::i32(pf, 12), 2);
    EXPECT_EQ(pf.size(), 1024u + 1024u * 1024u * 4u);
}

TEST(Stages, MovieRefinesWindowsAndFlipsTheFrameSum)
{
    ScratchDir dir;
    make_sample(dir, "mv.mrcs", 1024, 6);
    const apptest::RunResult r =
        run(dir, "--apix 1.0 --boxsize 512 --mdef_ave_type 1 --do_mdef_refine --mdef_aveN 3 --do_phase_flip mv.mrcs");
    ASSERT_EQ(r.status, 0) << r.out;
    // One window row per middle frame, between the FITTING and movie timers.
    EXPECT_EQ(apptest::count_of(r.out, "STACK CTF Value"), 4u) << r.out;
    const std::string flip = "Only support movie CTF determination, not correction. Will output phase-flipped average.\n";
    EXPECT_EQ(apptest::count_of(r.out, flip), 1u);
    EXPECT_GT(r.out.find(flip), timer_line(r.out, "LOCAL_REFINE"));
    const std::vector<unsigned char> pf = mrc_bytes::read_bytes(dir / "mv_pf.mrc");
    ASSERT_GE(pf.size(), 1024u);
    EXPECT_EQ(mrc_bytes::i32(pf, 8), 1);  // the flipped average, not a stack
    EXPECT_EQ(pf.size(), 1024u + 1024u * 1024u * 4u);
}

TEST(Stages, MovieStageOnASingleFrameIsSkippedWithAMessage)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 1024, 1);
    const apptest::RunResult r = run(dir, "--apix 1.0 --boxsize 512 --do_mdef_refine m.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Movie/stack CTF refinement skipped: the micrograph has a single frame."), std::string::npos);
    EXPECT_EQ(r.out.find("STACK CTF Value"), std::string::npos);
    EXPECT_NE(apptest::read_file(dir / "m_zenk.log").find("Processing done successfully.\n"), std::string::npos);
}

TEST(Stages, LocalRefinementWritesOneRowPerParticle)
{
    ScratchDir dir;
    make_sample(dir, "m.mrc", 1024, 1);
    apptest::write_file(dir / "m.box", "100\t100\t128\t128\n400\t300\t128\t128\n700\t650\t128\t128\n");
    const apptest::RunResult r = run(dir,
        "--apix 1.0 --boxsize 512 --do_local_refine --boxsuffix .box --local_boxsize 256 --local_radius 300 "
        "--do_phase_flip m.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(apptest::count_of(r.out, "Local Values"), 3u) << r.out;
    // The local stage runs before the phase flip, on the unflipped image.
    EXPECT_LT(r.out.find("Local Values"), r.out.find("flipping phase"));
    const std::string star = apptest::read_file(dir / "m_local.star");
    EXPECT_EQ(apptest::count_of(star, "\nm.mrc "), 3u) << star;
    // Particle centres: corner plus half the box.
    EXPECT_NE(star.find("m.mrc   164.000000   164.000000"), std::string::npos) << star;
    EXPECT_TRUE(apptest::file_exists(dir / "m_pf.mrc"));
}

} // namespace
