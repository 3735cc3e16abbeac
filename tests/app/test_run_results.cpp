// What a run leaves for the scripts and schedulers around it: an exit status
// that tells whether a micrograph was lost, a console file that shows every
// finished micrograph while the run goes on, and a phase-flipped micrograph
// whose header states the run's pixel size.
#include "app_test_util.h"

#include "../mrc_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using apptest::read_file;
using apptest::run_zenk;
using apptest::ScratchDir;

const char* kDone = "Processing done successfully";

// A synthetic n x n micrograph made at the given pixel size.
bool make_sample_at(const std::string& path, int n, const char* apix)
{
    const std::string cmd = "'" ZENK_BUILD_DIR "/make_sample' --out '" + path + "' --nx " + std::to_string(n) +
                            " --ny " + std::to_string(n) + " --apix " + apix +
                            " --defu 12000 --defv 11000 --angle 30 --seed 2 > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

// 0 only when every micrograph of the list was done in this run or skipped as
// done by an earlier one; a lost micrograph makes it 1 after the whole list,
// with the other micrographs done and the summary as before.
TEST(RunResults, ExitStatusTellsWhetherAMicrographWasLost)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    const std::string sample = read_file(dir / "a.mrc");
    apptest::write_file(dir / "b.mrc", sample);
    apptest::write_file(dir / "cut.mrc", sample.substr(0, sample.size() / 2));  // truncated
    const std::vector<std::string> base = {"--apix", "1.0", "--boxsize", "64"};
    auto with = [&](std::vector<std::string> names) {
        std::vector<std::string> args = base;
        args.insert(args.end(), names.begin(), names.end());
        return args;
    };

    // A truncated micrograph before a good one: the good one is done.
    auto r = run_zenk(dir.path, with({"cut.mrc", "a.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n1 files skipped.\n"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir / "a_zenk.log").find(kDone), std::string::npos);
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")), std::vector<std::string>{"a.mrc"});
    EXPECT_NE(r.out.find("\033[1m Tips"), std::string::npos);  // the run still ends with its tip

    // Two good micrographs.
    r = run_zenk(dir.path, with({"a.mrc", "b.mrc"}));
    EXPECT_EQ(r.status, 0) << r.out;

    // A resume over finished micrographs skips both as done.
    r = run_zenk(dir.path, with({"--do_unfinished", "a.mrc", "b.mrc"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(apptest::count_of(r.out, "already determined. Automatically skipped."), 2u) << r.out;

    // A resume that meets a missing micrograph beside a finished one.
    r = run_zenk(dir.path, with({"--do_unfinished", "a.mrc", "gone.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
}

// With the console redirected to a file, a micrograph's lines are in the file
// once it ends, before the next micrograph is through. The second
// micrograph's phase-flipped output is a FIFO: the test opens it as reader,
// so while zenk writes into it, the run is inside the second micrograph.
TEST(RunResults, ConsoleFileShowsEveryFinishedMicrograph)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    apptest::write_file(dir / "b.mrc", read_file(dir / "a.mrc"));
    ASSERT_EQ(mkfifo((dir / "b_pf.mrc").c_str(), 0644), 0);
    // After zenk ends, the shell opens the FIFO as well (read and write, which
    // never waits), so the test's open returns even if zenk never opened it.
    const std::string cmd = "cd '" + dir.path + "' && timeout 120 '" ZENK_BUILD_DIR
                            "/zenk' --apix 1.0 --boxsize 64 --do_phase_flip 1 a.mrc b.mrc > console.txt 2>&1;"
                            " s=$?; true 3<>b_pf.mrc; echo $s";
    FILE* run = popen(cmd.c_str(), "r");
    ASSERT_NE(run, nullptr);
    const int fifo = open((dir / "b_pf.mrc").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    const std::string during = read_file(dir / "console.txt");
    // Drain what zenk writes into the FIFO so that it can finish.
    char chunk[65536];
    size_t flipped = 0;
    for (ssize_t n; (n = read(fifo, chunk, sizeof(chunk))) > 0;) flipped += (size_t)n;
    close(fifo);
    char status[16] = {};
    const size_t got = std::fread(status, 1, sizeof(status) - 1, run);
    pclose(run);
    ASSERT_GT(got, 0u);
    EXPECT_EQ(std::string(status), "0\n") << read_file(dir / "console.txt");
    EXPECT_EQ(flipped, 1024u + 128u * 128u * 4u);

    // While the second micrograph ran, the first one was in the file whole.
    EXPECT_NE(during.find("\nAll parameters to be used:\n"), std::string::npos) << during;
    EXPECT_EQ(apptest::count_of(during, "Processing done successfully."), 1u) << during;
    EXPECT_NE(during.find(">>>>>>TIME<<<<<<                  CTF_CORRECTION: "), std::string::npos) << during;
    EXPECT_EQ(during.find("files finished successfully"), std::string::npos) << during;
}

// The phase-flipped micrograph states the run's pixel size in its cell:
// nx x ny samples over nx apix x ny apix angstroms.
TEST(RunResults, PhaseFlippedMicrographStatesThePixelSize)
{
    ScratchDir dir;
    ASSERT_TRUE(make_sample_at(dir / "m.mrc", 128, "1.3"));
    const auto r = run_zenk(dir.path, {"--apix", "1.3", "--boxsize", "64", "--do_phase_flip", "1", "m.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto bytes = mrc_bytes::read_bytes(dir / "m_pf.mrc");
    ASSERT_EQ(bytes.size(), 1024u + 128u * 128u * 4u);
    EXPECT_EQ(mrc_bytes::i32(bytes, 28), 128);
    EXPECT_EQ(mrc_bytes::i32(bytes, 32), 128);
    EXPECT_FLOAT_EQ(mrc_bytes::f32(bytes, 40), 128 * 1.3f);
    EXPECT_FLOAT_EQ(mrc_bytes::f32(bytes, 44), 128 * 1.3f);
    EXPECT_FLOAT_EQ(mrc_bytes::f32(bytes, 40) / mrc_bytes::i32(bytes, 28), 1.3f);
}
