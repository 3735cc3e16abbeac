// Guards of the run's outputs, driven through the built program: no output of
// a micrograph overwrites an input of the run, another of its outputs or an
// output already written in the run; the all-micrograph STAR file never
// overwrites an input; names a STAR row cannot carry and names no file may
// have are refused; a refused micrograph never empties an earlier log. The
// list holds each file once, whatever its spellings.
#include "app/pipeline_outputs.h"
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

// Another spelling of a listed micrograph, or a link to it, is the same file:
// the repeat is dropped with one warning naming both, the file is processed
// once and has one row, and the run ends with status 0.
TEST(PipelineOutputs, RepeatedFileIsProcessedOnce)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    ASSERT_EQ(symlink("a.mrc", (dir / "s.mrc").c_str()), 0);
    ASSERT_EQ(link((dir / "a.mrc").c_str(), (dir / "h.mrc").c_str()), 0);
    for (const std::string& other : std::vector<std::string>{"./a.mrc", "s.mrc", "h.mrc", dir / "a.mrc", "a.mrc"}) {
        const auto r = run_zenk(dir.path, with_base({"a.mrc", other}));
        EXPECT_EQ(r.status, 0) << other << "\n" << r.out;
        EXPECT_EQ(apptest::count_of(r.out, "Warning in function main(), file zenk on line "), 1u) << other << r.out;
        EXPECT_NE(r.out.find(": The micrograph " + other + " on the command line is the same file as the micrograph "
                             "a.mrc on the command line; the repeat is dropped!\n"),
                  std::string::npos)
            << other << "\n" << r.out;
        EXPECT_NE(r.out.find("All 1 files to be searched and refined:\n        a.mrc\n>>>>>>TIME"), std::string::npos)
            << other << "\n" << r.out;
        EXPECT_NE(r.out.find("All 1 files finished successfully:\n>>>>>>TIME<<<<<<"), std::string::npos)
            << other << "\n" << r.out;
        EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
                  std::vector<std::string>{"a.mrc"})
            << other;
    }
}

// A micrograph both on the command line and in the input CTF STAR file runs
// once, from the table's entry: --refine_input_ctf starts from the table's
// defocus.
TEST(PipelineOutputs, TableEntryOfAFileAlsoOnTheCommandLineIsKept)
{
    ScratchDir dir;
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    ASSERT_TRUE(apptest::make_sample(dir / "b.mrc", 128));
    apptest::write_file(dir / "in.star", "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                                         "_rlnDefocusAngle #4\na.mrc 12345 11234 33\n");
    const auto r = run_zenk(dir.path, with_base({"./a.mrc", "b.mrc", "--input_ctfstar", "in.star",
                                                 "--refine_input_ctf", "1"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(": The micrograph a.mrc in the input CTF STAR file in.star is the same file as the "
                         "micrograph ./a.mrc on the command line; the entry of the input CTF STAR file, with its start "
                         "values, is kept and the one on the command line dropped!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("All 1 files to be searched and refined:\n        b.mrc\nAll 1 files to be refined:\n"
                         "        a.mrc\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("input PS= 0.000000 defocus_U= 12345.000000 defocus_V= 11234.000000"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("All 2 files finished successfully:\n>>>>>>TIME<<<<<<"), std::string::npos) << r.out;
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
              (std::vector<std::string>{"b.mrc", "a.mrc"}));
}

// The list made of files: command-line repeats give way to the first entry,
// a table entry replaces a command-line entry of its file in the table's
// place and keeps its start values, a table repeat gives way to the first
// table entry; the counts of both parts follow.
TEST(PipelineOutputs, DropRepeatedFilesKeepsOneEntryPerFile)
{
    ScratchDir dir;
    for (const char* m : {"a.mrc", "b.mrc", "c.mrc", "d.mrc"}) apptest::write_file(dir / m, "x");
    const std::string a = dir / "a.mrc", b = dir / "b.mrc", c = dir / "c.mrc", d = dir / "d.mrc";
    const std::string a2 = dir.path + "/./a.mrc", b2 = dir.path + "//b.mrc";
    // Command line a, b, ./a, c; table b (U 1), d (U 2), a (U 3), //b (U 4).
    std::vector<std::string> names = {a, b, a2, c, b, d, a, b2};
    std::vector<char*> files;
    for (std::string& n : names) files.push_back(&n[0]);
    files.push_back(nullptr);
    std::vector<CTF_INIT> init(files.size());
    for (size_t k = 0; k < names.size(); k++) {
        init[k].valid = k >= 4;
        init[k].defocus_U = k >= 4 ? float(k - 3) : 0.0f;
    }
    ZENK_Para p;
    p.files = files.data();
    p.initctf = init.data();
    p.nfiles = 8;
    p.nfiles_cmd = 4;
    p.nfiles_star = 4;
    std::snprintf(p.input_ctfstar, sizeof p.input_ctfstar, "in.star");
    testing::internal::CaptureStdout();
    zenk_drop_repeated_files(&p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(apptest::count_of(out, "Warning in function main(), file zenk on line "), 4u) << out;
    ASSERT_EQ(p.nfiles, 4);
    EXPECT_EQ(p.nfiles_cmd, 1);
    EXPECT_EQ(p.nfiles_star, 3);
    const std::vector<std::string> kept = {c, b, d, a};
    const float start[] = {0.0f, 1.0f, 2.0f, 3.0f};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(p.files[k], kept[size_t(k)]) << k;
        EXPECT_EQ(p.initctf[k].valid, k >= 1 ? 1 : 0) << k;
        EXPECT_EQ(p.initctf[k].defocus_U, start[k]) << k;
    }
    EXPECT_EQ(p.files[4], nullptr);
    EXPECT_NE(out.find(": The micrograph " + b2 + " in the input CTF STAR file in.star is the same file as the "
                       "micrograph " + b + " in the input CTF STAR file in.star; the repeat is dropped!\n"),
              std::string::npos)
        << out;
    p.files = nullptr;
    p.initctf = nullptr;
}
