// The run frame, driven through the built program: help dispatch, exit
// statuses, the access test, the resume skip, stage timers, summary and the
// all-micrograph STAR file. The CTF fit is not part of these runs.
#include "app/zenk.h"
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using apptest::count_of;
using apptest::read_file;
using apptest::run_zenk;
using apptest::ScratchDir;

namespace {

const std::string kHashes = std::string(129, '#');

std::vector<std::string> star_rows(const std::string& text)
{
    std::vector<std::string> rows;
    for (const std::string& l : apptest::split_lines(text))
        if (!l.empty() && l[0] != '_' && l.rfind("data_", 0) != 0 && l.rfind("loop_", 0) != 0) rows.push_back(l);
    return rows;
}

} // namespace

TEST(ZenkFrame, HelpDispatch)
{
    ScratchDir dir;
    auto r = run_zenk(dir.path, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[options] <micrographs>"), std::string::npos);
    EXPECT_EQ(count_of(r.out, "Version:       "), 1u);
    EXPECT_FALSE(apptest::file_exists(dir / "micrographs_all_zenk.star"));

    for (const char* w : {"-HELP", "--h", "-h", "--Help"}) {
        r = run_zenk(dir.path, {w, "x.mrc"});
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(count_of(r.out, "Version:       "), 2u) << w;   // banner first and last
        EXPECT_NE(r.out.find("Tips\033[m: Better to run it outside"), std::string::npos);
    }
}

TEST(ZenkFrame, StopsWithStatusOneAndTheirTexts)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"a.mrc", "--help"}, "Failed to recognize option: --help! Exit now. Check your input please.\033[m\n\n"},
        {{"a.mrc", "--bogus"}, "\033[41m\033[1m\033[5mCRITICAL ERROR: in function Zenk_get_parameters(), file ctf on line "},
        {{"--ctfstar", "-x", "a.mrc"}, "CRITICAL ERROR: in function zenk_set_ctfstar(), file ctf on line "},
        {{"a.mrc", "--ctfstar"}, "Can not get file name for ctfstar! Check input!! Exit now!\n"},
        {{"a.mrc", "--apix"}, "Can not get value for option --apix! Check input! Exit now!\n"},
        {{"--apix", "1.0"}, "Error: No files to be processed.\n\n\033[1m Usage:"},
        {{"a.mrc", "--logsuffix", ".mrc"}, "would write the log over the micrograph a.mrc"},
        {{"a.mrc", "--input_ctfstar", "x.star", "--ctfstar", "x.star"}, "name the same file x.star"},
        {{"missing.mrc"}, "Error in function main(), file zenk on line "},
        // Files that cannot be opened are named, with the system's reason.
        {{"--apix", "1.1", "--input_ctfstar", "nope.star", "a.mrc"},
         "Cannot open file nope.star. Permission denied or wrong file name.\nError in function "
         "get_lineN_from_starf(), file starfile on line "},
        {{"--apix", "1.1", "--input_ctfstar", "nope.star", "a.mrc"},
         ": open file nope.star failed: No such file or directory! Exit now!\n"},
        {{"--apix", "1.3", "--ctfstar", "sub/x.star", "a.mrc"},
         "Cannot write to file sub/x.star. Permission denied or no space left!\nError in function main(), file zenk "
         "on line "},
        {{"--apix", "1.3", "--ctfstar", "sub/x.star", "a.mrc"},
         ": open file sub/x.star failed: No such file or directory! Exit now!\n"},
    };
    apptest::write_file(dir / "x.star", "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\na.mrc 10000\n");
    for (const Case& c : cases) {
        auto r = run_zenk(dir.path, c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    }
    // The unknown-option stop lists the valid options.
    auto r = run_zenk(dir.path, {"a.mrc", "--bogus"});
    EXPECT_NE(r.out.find("All valid options:\n--apix\t "), std::string::npos);
    // The input STAR file survived.
    EXPECT_NE(read_file(dir / "x.star").find("a.mrc 10000"), std::string::npos);
}

// A number option whose value is not a number ends the run at start: before
// the first micrograph is opened and before any file is written.
TEST(ZenkFrame, OptionValuesThatAreNotNumbersStopBeforeAnyOutput)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 256, 256);
    const std::vector<std::vector<std::string>> cases = {
        {"--apix", "abc"}, {"--apix", "1,06"}, {"--cs", "abc"}, {"--kV", "abc"}, {"--boxsize", "abc"},
    };
    for (const auto& c : cases) {
        auto r = run_zenk(dir.path, {c[0], c[1], "a.mrc"});
        EXPECT_EQ(r.status, 1) << c[0] << " " << c[1];
        EXPECT_NE(r.out.find("Error in function Zenk_get_parameters(), file ctf on line "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(": The value \"" + c[1] + "\" of option " + c[0] + " is not "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Opening a.mrc"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Invalid pixel size"), std::string::npos) << r.out;
        std::string listing = apptest::run_command("ls -A '" + dir.path + "'").out;
        EXPECT_EQ(listing, "a.mrc\n") << c[0] << " " << c[1];
    }
}

TEST(ZenkFrame, MissingMicrographIsSkippedAndCounted)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    apptest::write_mrc(dir / "c.mrcs", 64, 64);
    auto r = run_zenk(dir.path, {"--apix", "2", "a.mrc", "b.mrc", "c.mrcs"});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the file b.mrc does NOT exist! Automatically ignored!"), std::string::npos);
    EXPECT_NE(r.out.find(kHashes + "\nAll 2 files finished successfully:\n1 files skipped.\n"), std::string::npos);
    const std::string star = read_file(dir / "micrographs_all_zenk.star");
    EXPECT_EQ(star.rfind("\ndata_\n\nloop_\n_rlnMicrographName #1\n", 0), 0u);
    EXPECT_NE(star.find("_rlnFinalResolution #12\n"), std::string::npos);
    const auto rows = star_rows(star);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("a.mrc a.ctf:mrc ", 0), 0u);
    EXPECT_EQ(rows[1].rfind("c.mrcs c.ctf:mrc ", 0), 0u);
    EXPECT_NE(rows[0].find("   300.000000     2.700000     0.100000 70000.000000    14.000000 "), std::string::npos);
    EXPECT_EQ(star.substr(star.size() - 2), "\n\n");   // last row, then the closing newline
    // Logs carry the parameter block and end with the completion line.
    const std::string log = read_file(dir / "a_zenk.log");
    EXPECT_NE(log.find("parameter format for RELION"), std::string::npos);
    EXPECT_NE(log.find("Reading file: a.mrc\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 30), "Processing done successfully.\n");
    EXPECT_TRUE(apptest::file_exists(dir / "c_zenk.log"));
}

TEST(ZenkFrame, StageTimersInOrder)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    auto r = run_zenk(dir.path, {"a.mrc", "--ctfstar", "none"});
    ASSERT_EQ(r.status, 0);
    const char* order[] = {"PREPARATION", "READING", "FFT", "1D SEARCH/2D REFINE", "FITTING", "VALIDATION",
                           "MOVIE/STACK_REFINE", "LOCAL_REFINE", "CTF_CORRECTION", "TOTAL"};
    size_t pos = 0;
    for (const char* name : order) {
        char head[64];
        std::snprintf(head, sizeof(head), ">>>>>>TIME<<<<<<%32s: ", name);
        const size_t p = r.out.find(head, pos);
        ASSERT_NE(p, std::string::npos) << name;
        pos = p + 1;
    }
    EXPECT_LT(r.out.find(kHashes + "\nAll 1 files"), r.out.find("TIME<<<<<<                           TOTAL"));
    EXPECT_NE(r.out.find(kHashes + "\n\n" + std::string(127, '-') + "\n\033[1m Tips"), std::string::npos);
    EXPECT_FALSE(apptest::file_exists(dir / "micrographs_all_zenk.star"));
    EXPECT_FALSE(apptest::file_exists(dir / "none"));
    EXPECT_FALSE(apptest::file_exists(dir / "none.star"));
}

TEST(ZenkFrame, ResumeSkipsDoneLogsAndKeepsTheirRows)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    apptest::write_mrc(dir / "b.mrc", 64, 64);
    auto r = run_zenk(dir.path, {"a.mrc", "b.mrc"});
    ASSERT_EQ(r.status, 0);
    const std::string first_star = read_file(dir / "micrographs_all_zenk.star");
    ASSERT_EQ(star_rows(first_star).size(), 2u);

    // b's log lost its completion line (a run cut short): b is processed again.
    const std::string done_log = read_file(dir / "a_zenk.log");
    apptest::write_file(dir / "b_zenk.log", "\nZENK , v1.06 2016-05-22\nReading file: b.mrc\n");
    r = run_zenk(dir.path, {"--do_unfinished", "a.mrc", "b.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CTF parameter of \033[42ma.mrc\033[m already determined. Automatically skipped.\n"), std::string::npos);
    EXPECT_EQ(r.out.find("CTF parameter of \033[42mb.mrc"), std::string::npos);
    EXPECT_EQ(read_file(dir / "a_zenk.log"), done_log);   // untouched
    EXPECT_EQ(read_file(dir / "b_zenk.log").substr(read_file(dir / "b_zenk.log").size() - 30), "Processing done successfully.\n");
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n1 files skipped.\n"), std::string::npos);
    const auto rows = star_rows(read_file(dir / "micrographs_all_zenk.star"));
    ASSERT_EQ(rows.size(), 2u);   // every done micrograph once
    EXPECT_EQ(rows[0].rfind("a.mrc ", 0), 0u);
    EXPECT_EQ(rows[1].rfind("b.mrc ", 0), 0u);

    // Without --do_unfinished everything is processed and written afresh.
    r = run_zenk(dir.path, {"b.mrc"});
    ASSERT_EQ(r.status, 0);
    const auto fresh = star_rows(read_file(dir / "micrographs_all_zenk.star"));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].rfind("b.mrc ", 0), 0u);
}

// A switch leaves a micrograph name after it to the parser, whatever its
// first character: the resume of "./a.mrc ./b.mrc" keeps both as done, and
// "--do_EPA 0001.mrc 0002.mrc" fits both.
TEST(ZenkFrame, SwitchLeavesTheNextMicrographToTheParser)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    apptest::write_mrc(dir / "b.mrc", 64, 64);
    ASSERT_EQ(run_zenk(dir.path, {"--apix", "1", "a.mrc", "b.mrc"}).status, 0);
    const std::string star = read_file(dir / "micrographs_all_zenk.star");
    const std::string log_a = read_file(dir / "a_zenk.log"), log_b = read_file(dir / "b_zenk.log");

    auto r = run_zenk(dir.path, {"--apix", "1", "--do_unfinished", "./a.mrc", "./b.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("        --do_unfinished      1\n"), std::string::npos) << r.out;
    for (const char* m : {"./a.mrc", "./b.mrc"})
        EXPECT_NE(r.out.find(std::string("CTF parameter of \033[42m") + m + "\033[m already determined."),
                  std::string::npos)
            << m << "\n" << r.out;
    EXPECT_NE(r.out.find("All 0 files finished successfully:\n2 files skipped.\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "micrographs_all_zenk.star"), star);
    EXPECT_EQ(read_file(dir / "a_zenk.log"), log_a);
    EXPECT_EQ(read_file(dir / "b_zenk.log"), log_b);

    apptest::write_mrc(dir / "0001.mrc", 64, 64);
    apptest::write_mrc(dir / "0002.mrc", 64, 64);
    r = run_zenk(dir.path, {"--apix", "1", "--do_EPA", "0001.mrc", "0002.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("        --do_EPA             1\n"), std::string::npos) << r.out;
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
              (std::vector<std::string>{"0001.mrc", "0002.mrc"}));
}

// A log that cannot be read (a directory, or a file the user may not read)
// is not done: a warning names it, and the resume goes on with the others.
TEST(ZenkFrame, UnreadableLogIsNotDoneAndTheResumeGoesOn)
{
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    for (const char* m : {"a.mrc", "b.mrc", "c.mrc"}) apptest::write_mrc(dir / m, 64, 64);
    ASSERT_EQ(run_zenk(dir.path, {"--apix", "1", "a.mrc", "b.mrc", "c.mrc"}).status, 0);
    ASSERT_EQ(unlink((dir / "a_zenk.log").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "a_zenk.log").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "b_zenk.log").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "micrographs_all_zenk.star").c_str(), 0666), 0);

    // The superuser reads any file: the run is made as an unprivileged user.
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (geteuid() == 0 && (nobody == nullptr || nobody->pw_uid == 0)) GTEST_SKIP() << "no unprivileged user to run as";
    ASSERT_TRUE(apptest::copy_file_as(ZENK_BUILD_DIR "/zenk", dir / "zenk", 0755));
    const std::string cmd =
        "cd '" + dir.path + "' && ./zenk --apix 1 --do_unfinished a.mrc b.mrc c.mrc > out.txt 2>&1";
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (nobody != nullptr &&
            (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(200);
        // A scratch folder under a private one ($TMPDIR) is out of that user's reach.
        if (access((dir / "zenk").c_str(), X_OK) != 0) _exit(202);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(201);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 200) << "could not become an unprivileged user";
    if (WEXITSTATUS(status) == 202) GTEST_SKIP() << "the unprivileged user cannot run the built program here";
    const std::string out = read_file(dir / "out.txt");
    // a and b cannot get their logs written: the status says the run lost them.
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find(": The log a_zenk.log cannot be read (Is a directory); the micrograph a.mrc is not taken as "
                       "done!\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": The log b_zenk.log cannot be read (Permission denied); the micrograph b.mrc is not taken as "
                       "done!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Exit now!"), std::string::npos) << out;
    EXPECT_NE(out.find("CTF parameter of \033[42mc.mrc\033[m already determined."), std::string::npos) << out;
    EXPECT_NE(out.find(kHashes + "\nAll 0 files finished successfully:\n1 files skipped.\n2 files failed.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")), std::vector<std::string>{"c.mrc"});
}

TEST(ZenkFrame, FirstUsableMicrographSizesTheRun)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "b.mrc", 96, 80);
    apptest::write_mrc(dir / "c.mrc", 96, 80);
    auto r = run_zenk(dir.path, {"--boxsize", "512", "missing.mrc", "b.mrc", "c.mrc"});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the micrograph missing.mrc does NOT exsit!"), std::string::npos);
    EXPECT_NE(r.out.find("Opening b.mrc for initial test and preperation .......\n"), std::string::npos);
    // The box is fitted to min(nx, ny) and reported, and written into the log.
    EXPECT_NE(r.out.find("        --boxsize            80\n"), std::string::npos);
    EXPECT_NE(read_file(dir / "b_zenk.log").find(" 80       50.0        4.0   10000.0"), std::string::npos);
    EXPECT_NE(r.out.find("All 2 files finished successfully:\n1 files skipped.\n"), std::string::npos);
}

// A micrograph whose size, frame count or mode differs from the first
// micrograph's is refused with the mixed-data-set report (both files and a
// table of their sizes and modes) and a warning naming both: nothing of it is
// written (its earlier log stays as it was), the run goes on with the next
// micrograph and ends with status 1. A resubmission with --do_unfinished goes
// on past it too.
TEST(ZenkFrame, MicrographOfAnotherSizeIsRefusedAndTheRunGoesOn)
{
    struct Case {
        const char* what;
        int nx, ny, nz, mode;
        const char* mode_name;
    } cases[] = {
        {"size", 48, 64, 1, 2, "Float"},
        {"frames", 64, 64, 2, 2, "Float"},
        {"mode", 64, 64, 1, 1, "Short"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        apptest::write_mrc(dir / "m2.mrc", 64, 64);
        apptest::write_mrc(dir / "m1.mrc", c.nx, c.ny, c.nz, c.mode);
        // Two bytes a voxel in mode 1: the file holds just what its header declares.
        if (c.mode == 1) {
            ASSERT_EQ(truncate((dir / "m1.mrc").c_str(), 1024 + 2 * c.nx * c.ny * c.nz), 0);
        }
        apptest::write_mrc(dir / "m2b.mrc", 64, 64);
        apptest::write_file(dir / "m1_zenk.log", "an earlier log\n");
        char row[256];
        std::snprintf(row, sizeof row, "      %-8d%-8d%-8d%-18s  %s\n", c.nx, c.ny, c.nz, c.mode_name, "m1.mrc");
        const std::string warning = ": The micrograph m1.mrc differs from the first micrograph m2.mrc in size, frame "
                                    "count or mode; the run keeps the sizes of m2.mrc; micrograph skipped!\n";

        auto r = run_zenk(dir.path, {"m2.mrc", "m1.mrc", "m2b.mrc"});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("has a different size or format from"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("      Nx      Ny      Nz      Mode             File:\n"
                             "      64      64      1       Float               m2.mrc\n" +
                             std::string(row) + "Warning in function main(), file zenk on line "),
                  std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(warning), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("All 2 files finished successfully:\n1 files skipped.\n"), std::string::npos) << c.what;
        EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
                  (std::vector<std::string>{"m2.mrc", "m2b.mrc"}))
            << c.what;
        EXPECT_NE(read_file(dir / "m2b_zenk.log").find("Processing done successfully."), std::string::npos) << c.what;
        EXPECT_EQ(read_file(dir / "m1_zenk.log"), "an earlier log\n") << c.what;
        EXPECT_FALSE(apptest::file_exists(dir / "m1.ctf")) << c.what;
        EXPECT_FALSE(apptest::file_exists(dir / "m1_EPA.log")) << c.what;

        r = run_zenk(dir.path, {"--do_unfinished", "m2.mrc", "m1.mrc", "m2b.mrc"});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(warning), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("CTF parameter of \033[42mm2b.mrc\033[m already determined."), std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
                  (std::vector<std::string>{"m2.mrc", "m2b.mrc"}))
            << c.what;
    }
}

TEST(ZenkFrame, TooSmallMicrographIsRefused)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "t.mrc", 8, 8);
    auto r = run_zenk(dir.path, {"t.mrc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("too small for a spectrum box"), std::string::npos);
}

TEST(ZenkFrame, PhaseShiftModeWritesItsStarLayout)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    auto r = run_zenk(dir.path, {"a.mrc", "--phase_shift_L", "30", "--ctfstar", "ps"});
    ASSERT_EQ(r.status, 0);
    const std::string star = read_file(dir / "ps.star");
    EXPECT_NE(star.find("_rlnCtfMaxResolution #12\n_rlnPhaseShift #13\n"), std::string::npos);
    const auto rows = star_rows(star);
    ASSERT_EQ(rows.size(), 1u);
    std::istringstream words(rows[0]);
    std::string w;
    int n = 0;
    while (words >> w) n++;
    EXPECT_EQ(n, 13);
}

TEST(ZenkFrame, ImageAndLogNamesDropOnlyMrcEndings)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "c.tif", 64, 64);
    auto r = run_zenk(dir.path, {"c.tif"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = star_rows(read_file(dir / "micrographs_all_zenk.star"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind("c.tif c.tif.ctf:mrc ", 0), 0u) << rows[0];
    EXPECT_TRUE(apptest::file_exists(dir / "c.tif_zenk.log"));
}

TEST(ZenkFrame, MicrographsThatAreNoRegularFilesAreSkippedLikeMissingOnes)
{
    // A FIFO (which would block an open) and a directory are passed over with
    // the missing-file warning; the run goes on with the next micrograph.
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "f.mrc").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "d.mrc").c_str(), 0755), 0);
    const apptest::RunResult r = apptest::run_command("cd '" + dir.path + "' && timeout 60 '" ZENK_BUILD_DIR
                                                      "/zenk' f.mrc d.mrc 2>&1");
    EXPECT_NE(r.status, 124) << "the run waited on the FIFO";
    EXPECT_NE(r.out.find("the micrograph f.mrc does NOT exsit! Automatically ignored!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the micrograph d.mrc does NOT exsit! Automatically ignored!"), std::string::npos) << r.out;
}

TEST(ZenkFrame, ResumeTestReadsOnlyRegularLogs)
{
    // A FIFO or a directory where a log is expected is not a finished log,
    // testing it never waits, and a warning names it.
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "a_zenk.log").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "b_zenk.log").c_str(), 0755), 0);
    apptest::write_file(dir / "c_zenk.log", "x\nProcessing file: c.mrc\nProcessing done successfully.\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_file_ctf_done((dir / "a_zenk.log").c_str(), "a.mrc"), 0);
    EXPECT_EQ(is_file_ctf_done((dir / "b_zenk.log").c_str(), "b.mrc"), 0);
    EXPECT_EQ(is_file_ctf_done((dir / "c_zenk.log").c_str(), "c.mrc"), 1);
    EXPECT_EQ(is_file_ctf_done((dir / "d_zenk.log").c_str(), "d.mrc"), 0);  // no log: not done, nothing to say
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string warning = "Warning in function is_file_ctf_done(), file ctf on line ";
    EXPECT_EQ(count_of(out, warning), 2u) << out;
    EXPECT_NE(out.find(": The log " + dir / "a_zenk.log" +
                       " cannot be read (not a regular file); the micrograph a.mrc is not taken as done!\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": The log " + dir / "b_zenk.log" +
                       " cannot be read (Is a directory); the micrograph b.mrc is not taken as done!\n"),
              std::string::npos)
        << out;
}

TEST(ZenkFrame, ResumeTestNeedsThatMicrographsLogEndingWithTheCompletionLine)
{
    // x.mrc and x.mrcs share the log name x_zenk.log; l.mrc and h.mrc are a
    // symbolic and a hard link to x.mrc. A log is done for a micrograph only
    // when every "Processing file:" line names that file and its last line
    // that is not blank is the completion line.
    ScratchDir dir;
    apptest::write_mrc(dir / "x.mrc", 16, 16);
    apptest::write_mrc(dir / "x.mrcs", 16, 16, 2);
    ASSERT_EQ(symlink("x.mrc", (dir / "l.mrc").c_str()), 0);
    ASSERT_EQ(link((dir / "x.mrc").c_str(), (dir / "h.mrc").c_str()), 0);
    const std::string x = dir / "x.mrc";
    const std::string head = "        --logsuffix          _zenk.log\nReading file: " + x + "\n\nReading " + x + ".\n";
    const std::string done = head + "Processing file: " + x + "\nfit\nProcessing done successfully.\n";
    const struct {
        const char* name;
        std::string log;
        std::string micrograph;
        int expected;
    } cases[] = {
        {"its own complete log", done, x, 1},
        {"the log of x.mrc asked for x.mrcs", done, dir / "x.mrcs", 0},
        {"another spelling of the file", done, dir.path + "/./x.mrc", 1},
        {"a symbolic link to the file", done, dir / "l.mrc", 1},
        {"a hard link to the file", done, dir / "h.mrc", 1},
        {"blank lines after the completion line", done + "\n  \n\t\n", x, 1},
        {"no newline after the completion line", done.substr(0, done.size() - 1), x, 1},
        {"text after the completion line", done + "more\n", x, 0},
        {"completion phrase in an option value, log cut short",
         "        --logsuffix          _Processing done successfully.log\nProcessing file: " + x + "\nfit\n", x, 0},
        {"completion phrase inside a line", head + "Processing file: " + x + "\nProcessing done successfully. no\n", x,
         0},
        {"no Processing file line", head + "Processing done successfully.\n", x, 0},
        {"a second Processing file line naming another file",
         "Processing file: " + dir / "x.mrcs" + "\n" + done, x, 0},
        // A run started in another folder recorded a relative name that names
        // no file from here: its last component tells.
        {"a relative name from another folder", head + "Processing file: nowhere/x.mrc\nfit\nProcessing done successfully.\n",
         x, 1},
        {"a relative name from another folder, of x.mrcs",
         head + "Processing file: nowhere/x.mrcs\nfit\nProcessing done successfully.\n", x, 0},
        {"an absolute name of no file", head + "Processing file: /nowhere/x.mrc\nfit\nProcessing done successfully.\n",
         x, 0},
        // Lines of any length, zero bytes included, cost no memory and make
        // no line the test looks for.
        {"a long line before the completion line",
         head + "Processing file: " + x + "\n" + std::string(100000, '\0') + "\nProcessing done successfully.\n", x, 1},
        {"a long line after the completion line", done + std::string(100000, 'z') + "\n", x, 0},
        {"the completion line followed by a long tail", head + "Processing file: " + x +
         "\nProcessing done successfully." + std::string(100000, ' ') + "x\n", x, 0},
        {"a long Processing file line", head + "Processing file: " + x + std::string(100000, '/') + "\n" + done, x, 0},
    };
    for (const auto& c : cases) {
        apptest::write_file(dir / "x_zenk.log", c.log);
        EXPECT_EQ(is_file_ctf_done((dir / "x_zenk.log").c_str(), c.micrograph.c_str()), c.expected) << c.name;
    }
}
