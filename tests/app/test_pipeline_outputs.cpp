// Guards of the run's outputs, driven through the built program: no output of
// a micrograph overwrites an input of the run, another of its outputs or an
// output already written in the run; the all-micrograph STAR file never
// overwrites an input; names a STAR row cannot carry and names no file may
// have are refused; a refused micrograph never empties an earlier log.
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

using apptest::read_file;
using apptest::run_zenk;
using apptest::ScratchDir;

namespace {

std::vector<std::string> with_base(std::vector<std::string> args)
{
    std::vector<std::string> all = {"--apix", "1.0", "--boxsize", "64"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

const char* kDone = "Processing done successfully.\n";

} // namespace

TEST(PipelineOutputs, NeverOverwriteInputsOrEachOther)
{
    struct Case {
        const char* name;
        std::vector<std::string> micrographs;  // sample copies made in the folder
        std::vector<std::string> args;
        std::string warning;                   // after "Warning in function main(), file zenk on line N: "
        std::vector<std::string> rows;         // micrographs with a STAR row
        std::vector<std::string> intact;       // inputs that keep their bytes
    } cases[] = {
        {"phase flip over an input", {"a_pf.mrc", "a.mrc"}, {"--do_phase_flip", "1", "a_pf.mrc", "a.mrc"},
         "The phase-flipped micrograph a_pf.mrc of a.mrc would overwrite the input a_pf.mrc; micrograph a.mrc "
         "skipped!\n",
         {"a_pf.mrc"}, {"a_pf.mrc"}},
        {"log over another micrograph", {"a_x.mrc", "a.mrc"}, {"--logsuffix", "_x.mrc", "a_x.mrc", "a.mrc"},
         "The log a_x.mrc of a.mrc would overwrite the input a_x.mrc; micrograph a.mrc skipped!\n", {"a_x.mrc"},
         {"a_x.mrc"}},
        {"two micrographs, one stem", {"a.mrc", "a.mrcs"}, {"a.mrc", "a.mrcs"},
         "The log a_zenk.log of a.mrcs would overwrite a_zenk.log, an output of a.mrc in this run; micrograph a.mrcs "
         "skipped!\n",
         {"a.mrc"}, {}},
        {"log suffix .ctf", {"a.mrc"}, {"--logsuffix", ".ctf", "a.mrc"},
         "The log a.ctf and the diagnostic image a.ctf of a.mrc are the same file; micrograph a.mrc skipped!\n", {},
         {}},
        {"log suffix _EPA.log", {"a.mrc"}, {"--logsuffix", "_EPA.log", "a.mrc"},
         "The log a_EPA.log and the equiphase-average table a_EPA.log of a.mrc are the same file; micrograph a.mrc "
         "skipped!\n",
         {}, {}},
        {"local STAR file over the run's STAR file", {"a.mrc"},
         {"--do_local_refine", "1", "--ctfstar", "a_local.star", "a.mrc"},
         "The local STAR file a_local.star of a.mrc would overwrite a_local.star, the all-micrograph STAR file of "
         "this run; micrograph a.mrc skipped!\n",
         {}, {}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(apptest::make_sample(dir / "sample.mrc", 128));
        const std::string sample = read_file(dir / "sample.mrc");
        for (const std::string& m : c.micrographs) apptest::write_file(dir / m, sample);
        const auto r = run_zenk(dir.path, with_base(c.args));
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find("Warning in function main(), file zenk on line "), std::string::npos) << c.name;
        for (const std::string& in : c.intact) EXPECT_EQ(read_file(dir / in), sample) << c.name << ": " << in;
        const std::string star_name = c.name == std::string("local STAR file over the run's STAR file")
                                          ? "a_local.star"
                                          : "micrographs_all_zenk.star";
        EXPECT_EQ(apptest::star_row_names(read_file(dir / star_name)), c.rows) << c.name;
    }
}

// An output that is the same file as an input under another name (a link)
// is caught by device and inode.
TEST(PipelineOutputs, LinkedOutputIsCaughtByFileIdentity)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    const std::string sample = read_file(dir / "a.mrc");
    apptest::write_file(dir / "l.mrc", sample);
    ASSERT_EQ(symlink("a.mrc", (dir / "l.ctf").c_str()), 0);
    const auto r = run_zenk(dir.path, with_base({"a.mrc", "l.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("The diagnostic image l.ctf of l.mrc would overwrite the input a.mrc; micrograph l.mrc "
                         "skipped!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "a.mrc"), sample);
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")), std::vector<std::string>{"a.mrc"});
}

// The STAR file that would overwrite an input micrograph stops the run before
// anything is written.
TEST(PipelineOutputs, StarFileOverAnInputStopsTheRun)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "b.mrc", 128));
    const std::string sample = read_file(dir / "b.mrc");
    apptest::write_file(dir / "a.star", sample);
    const auto r = run_zenk(dir.path, with_base({"--ctfstar", "a.star", "b.mrc", "a.star"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error in function main(), file zenk on line "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": --ctfstar a.star would write the STAR file over the input a.star. Choose another "
                         "--ctfstar! Exit now!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "a.star"), sample);
    EXPECT_FALSE(apptest::file_exists(dir / "b_zenk.log"));
}

// A name that a STAR row cannot carry stops the run before anything is
// written; without STAR outputs the same name is processed.
TEST(PipelineOutputs, NamesAStarRowCannotCarryAreRefused)
{
    for (const std::string name : {"s p.mrc", "t\tab.mrc", "#c.mrc", "data_1.mrc"}) {
        ScratchDir dir;
        ASSERT_TRUE(apptest::make_sample(dir / name, 128));
        auto r = run_zenk(dir.path, with_base({name}));
        EXPECT_EQ(r.status, 1) << name << "\n" << r.out;
        EXPECT_NE(r.out.find(": The micrograph name '" + name + "' cannot be written into a STAR row: it is empty, "
                             "holds white space or control characters, or begins with #, data_ or loop_. Rename "
                             "the file! Exit now!\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(apptest::file_exists(dir / "micrographs_all_zenk.star")) << name;
    }
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "s p.mrc", 128));
    const auto r = run_zenk(dir.path, with_base({"--ctfstar", "NONE", "s p.mrc"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(read_file(dir / "s p_zenk.log").find(kDone), std::string::npos);
}

// A log name longer than the file system allows refuses that micrograph with
// the system's reason; the run goes on with the next one.
TEST(PipelineOutputs, LongLogNameRefusesOnlyThatMicrograph)
{
    ScratchDir dir;
    const std::string stem(248, 'x');
    ASSERT_TRUE(apptest::make_sample(dir / "b.mrc", 128));
    apptest::write_file(dir / (stem + ".mrc"), read_file(dir / "b.mrc"));
    const auto r = run_zenk(dir.path, with_base({stem + ".mrc", "b.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Cannot write to file " + stem + "_zenk.log: File name too long!\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The micrograph " + stem + ".mrc is not done: no completion line and no STAR row!\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n1 files failed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")), std::vector<std::string>{"b.mrc"});

    // A path that the system can open but whose log name no name buffer
    // holds (over 1023 characters) is refused the same way.
    std::string deep;
    for (int k = 0; k < 5; k++) {
        deep += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir((dir / deep).c_str(), 0755), 0);
    }
    const std::string mic = deep + "mic_with_a_long_name.mrc";
    apptest::write_file(dir / mic, read_file(dir / "b.mrc"));
    const auto deep_run = run_zenk(dir.path, with_base({"b.mrc", mic}));
    EXPECT_EQ(deep_run.status, 1) << deep_run.out;
    EXPECT_NE(deep_run.out.find("Cannot write to file " + deep + "mic_with_a_long_name_zenk.log: File name too long; "
                                "micrograph " + mic + " skipped!\n"),
              std::string::npos)
        << deep_run.out;
    EXPECT_NE(deep_run.out.find("All 1 files finished successfully:\n1 files failed.\n"), std::string::npos);
}

// A micrograph refused after an earlier complete run (unusable data, or a
// size other than the first micrograph's) leaves its earlier log as it was.
TEST(PipelineOutputs, RefusedMicrographKeepsItsEarlierLog)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    ASSERT_TRUE(apptest::make_sample(dir / "b.mrc", 128));
    auto r = run_zenk(dir.path, with_base({"a.mrc"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = read_file(dir / "a_zenk.log");
    ASSERT_NE(log.find(kDone), std::string::npos);

    apptest::set_voxel(dir / "a.mrc", 77, NAN);
    r = run_zenk(dir.path, with_base({"b.mrc", "a.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(read_file(dir / "a_zenk.log"), log);

    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 96));
    r = run_zenk(dir.path, with_base({"b.mrc", "a.mrc"}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(read_file(dir / "a_zenk.log"), log);
}
