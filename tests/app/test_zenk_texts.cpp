// Help texts, tips, parameter reports and the all-micrograph STAR writers.
#include "app/zenk_ctfstar_out.h"
#include "app/zenk_help.h"
#include "app/zenk_options.h"
#include "app/zenk_report.h"

#include "app_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs f while gtest redirects standard output and returns what f printed there; text on standard
// error is not included.
std::string capture(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Lets f write through stdio into an anonymous temporary file and reads every byte back, so file
// writers can be compared as strings.
std::string file_text(const std::function<void(FILE*)>& f)
{
    FILE* fp = tmpfile();
    f(fp);
    // Flushing and rewinding switch the stream from writing to reading at offset 0; without the
    // rewind the first fgetc would meet EOF at once.
    std::fflush(fp);
    std::rewind(fp);
    std::string s;
    int c;
    while ((c = std::fgetc(fp)) != EOF) s.push_back(static_cast<char>(c));
    std::fclose(fp);
    return s;
}

} // namespace

// The banner is framed by 99-star rules, carries the given path in its version line and ends with
// the description line; no '@' or "http" may appear anywhere.
TEST(ZenkHelp, BannerAndRules)
{
    std::string out = capture([] { zenk_put_info("./zenk"); });
    std::vector<std::string> lines = apptest::split_lines(out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), std::string(99, '*'));
    EXPECT_EQ(lines.back(), std::string(99, '*'));
    EXPECT_EQ(lines[1], "Version:       ./zenk v1.06, updated on 2016-05-22");
    EXPECT_EQ(lines[lines.size() - 2], "Description:   This is a GPU accelerated program for Real-Time CTF determination, refinement, evaluation and correction.");
    EXPECT_EQ(out.find('@'), std::string::npos);
    EXPECT_EQ(out.find("http"), std::string::npos);
}

TEST(ZenkHelp, ValidOptionListOnOneLine)
{
    std::string out = capture([] { zenk_print_valid_options(); });
    std::vector<std::string> lines = apptest::split_lines(out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(130, '-'));
    EXPECT_EQ(lines[1], "All valid options:");
    EXPECT_EQ(lines[3], std::string(128, '-'));
    // Each option name is followed by a tab and a space, so the 66 separators count the listed
    // names; the rules above and below differ, 130 and 128 dashes.
    EXPECT_EQ(apptest::count_of(lines[2], "\t "), 66u);
    EXPECT_EQ(lines[2].substr(0, 17), "--apix\t --kV\t --c");
    EXPECT_NE(lines[2].find("--gid\t --help\t "), std::string::npos);
    EXPECT_EQ(lines[2].find("--do_basic_rotave"), std::string::npos);
}

TEST(ZenkHelp, ShortHelpLines)
{
    std::string out = capture([] { zenk_search_refine_defocus_help("zk"); });
    // \033[1m and \033[m switch bold on and off, so these escape bytes count within the first 62
    // characters.
    EXPECT_EQ(out.substr(0, 62), "\n\033[1m Usage:\033[m          zk [options] <micrographs>  \n\n Normal");
    EXPECT_NE(out.find("\n         --boxsuffix         _ombrel.star   Together with '--do_local_refine' option; Input .box/.star in EMAN/Relion box format, used for local refinement\n"), std::string::npos);
    EXPECT_NE(out.find("\nPhase plate examples:\n         zk --apix 1.35   --ac 0  --phase_shift_L 0   Micrographs/Falcon*.mrc \n"), std::string::npos);
    const std::string tail = "         zk --apix 1.07  --kV 300 --Cs 2.7 --ac 0.1 --phase_shift_L 0 --phase_shift_H 180 --phase_shift_T  2  Micrographs/Falcon*.mrc \n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(apptest::count_of(out, "zk "), 7u);
}

// The full help must end with exactly what zenk_put_info prints for the same name and hold each
// tip verbatim; streaming i names the tip that is missing.
TEST(ZenkHelp, FullHelpEndsWithBannerAndHoldsAllTips)
{
    std::string banner = capture([] { zenk_put_info("zk"); });
    std::string out = capture([] { zenk_search_refine_defocus_help_full("zk"); });
    ASSERT_GE(out.size(), banner.size());
    EXPECT_EQ(out.substr(out.size() - banner.size()), banner);
    for (int i = 0; i < ZENK_NUM_TIPS; i++) EXPECT_NE(out.find(ZENK_ALL_TIPS[i]), std::string::npos) << i;
    EXPECT_NE(out.find("         --mdef_aveN         1                 Average number of movie frames"), std::string::npos);
    const std::string rule = std::string(127, '-') + "\n";
    EXPECT_NE(out.find(rule + rule), std::string::npos);  // the empty notices
}

// Each tip opens with the bold "Tips" label and holds no '@', "http" or "www"; every tip except
// tip 11, which ends in a space, ends in a newline.
TEST(ZenkHelp, TipsNameOnlyThisProject)
{
    for (int i = 0; i < ZENK_NUM_TIPS; i++) {
        const std::string t = ZENK_ALL_TIPS[i];
        EXPECT_EQ(t.rfind("\033[1m Tips\033[m: ", 0), 0u) << i;
        EXPECT_EQ(t.find('@'), std::string::npos) << i;
        EXPECT_EQ(t.find("http"), std::string::npos) << i;
        EXPECT_EQ(t.find("www"), std::string::npos) << i;
        if (i != 11) { EXPECT_EQ(t.back(), '\n') << i; }
    }
    EXPECT_EQ(std::string(ZENK_ALL_TIPS[11]).back(), ' ');
    EXPECT_NE(std::string(ZENK_ALL_TIPS[19]).find("Try this script: \n       "), std::string::npos);
    EXPECT_NE(std::string(ZENK_ALL_TIPS[22]).find(" or "), std::string::npos);
}

// The tip must sit between two 127-dash rules and match exactly one table entry, so a drawn tip
// that is listed twice would also fail.
TEST(ZenkHelp, RandomTipBetweenRules)
{
    std::string out = capture([] { zenk_put_one_random_tip(); });
    const std::string rule = std::string(127, '-') + "\n";
    ASSERT_EQ(out.rfind(rule, 0), 0u);
    ASSERT_EQ(out.substr(out.size() - rule.size()), rule);
    const std::string tip = out.substr(rule.size(), out.size() - 2 * rule.size());
    int found = 0;
    for (int i = 0; i < ZENK_NUM_TIPS; i++) found += tip == ZENK_ALL_TIPS[i];
    EXPECT_EQ(found, 1);
}

// The echo lists only the options given, with names in lower case (--APIX and --kV print as --apix
// and --kv), flags as 1 and numbers at each option's own precision; a.mrc appears only in the file
// list at the end.
TEST(ZenkReport, EchoShowsWordsAsTyped)
{
    std::vector<std::string> w = {"zenk", "--APIX", "1.07", "a.mrc", "--do_EPA", "--ctfstar", "NONE", "--ctfout_resH", "3", "--kV", "200", "--skip_check_gpu"};
    std::vector<char*> argv;
    for (auto& s : w) argv.push_back(&s[0]);
    ZENK_Para p;
    // Initialising then parsing fills p; their printed output is captured only to keep it out of
    // the test log.
    capture([&] {
        Zenk_init_parameters(static_cast<int>(argv.size()), argv.data(), &p);
        Zenk_get_parameters(static_cast<int>(argv.size()), argv.data(), &p);
    });
    std::string out = capture([&] { Zenk_put_parameters(static_cast<int>(argv.size()), argv.data(), &p); });
    const std::string echo = std::string(99, '*') + "\nUser input parameters:\n"
                             "        --apix               1.070\n"
                             "        --do_EPA             1\n"
                             "        --ctfstar            NONE\n"
                             "        --ctfout_resH        3.00\n"
                             "        --kv                 200.00\n"
                             "        --skip_check_gpu      1\n"
                             "\nAll parameters to be used:\nGeneral options:\n"
                             "        --apix               1.070\n"
                             "        --dstep              14.000\n"
                             "        --kv                 200.00\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    EXPECT_NE(out.find("Phase shift options: OFF\n"), std::string::npos);
    // NONE is echoed as typed but shows as NULL among the values to be used.
    EXPECT_NE(out.find("        --ctfstar            NULL\n"), std::string::npos);
    EXPECT_NE(out.find("        --ctfout_resH        3.00\n"), std::string::npos);
    EXPECT_NE(out.find("Correction options:  \n         --do_phase_flip     0\nValidation options:  \n         --do_validation     0\n"), std::string::npos);
    const std::string files = "\n\nAll 1 files to be searched and refined:\n        a.mrc\n";
    EXPECT_EQ(out.substr(out.size() - files.size()), files);
}

// p is used without any parsing; the echo shows 0 for --mdef_fit, and m.mrc, the word after it,
// gets no echo line of its own.
TEST(ZenkReport, EchoOfMdefFitTakesTheNextWord)
{
    std::vector<std::string> w = {"zenk", "--mdef_fit", "m.mrc"};
    std::vector<char*> argv;
    for (auto& s : w) argv.push_back(&s[0]);
    ZENK_Para p;
    std::string out = capture([&] { Zenk_put_parameters(3, argv.data(), &p); });
    EXPECT_NE(out.find("User input parameters:\n        --mdef_fit           0\n\nAll"), std::string::npos);
}

// The file log starts with a blank line and the program header, puts "OFF" on its own line and
// never mentions --defS.
TEST(ZenkReport, LogBlockForRelion)
{
    ZENK_Para p;
    p.ctfout_resH = 2.78f;
    std::string log = file_text([&](FILE* fp) { Zenk_fput_parameters_ctffind3(fp, &p, 0); });
    EXPECT_EQ(log.rfind("\nZENK , v1.06 2016-05-22\nAll parameters to be used:\nGeneral options:\n        --apix               1.340\n", 0), 0u);
    EXPECT_NE(log.find("Phase shift options:\nOFF\n"), std::string::npos);
    EXPECT_NE(log.find("        --local_boxtype      1\n"), std::string::npos);
    EXPECT_NE(log.find("Validation options:  \n        --do_validation      0\n"), std::string::npos);
    EXPECT_EQ(log.find("--defS"), std::string::npos);
    // XMAG here is 14.000 * 10000 / 1.340 = 104477.6, the same formula used for xmag in
    // HeadsAndRows.
    const std::string block =
        "        --gid                0\n"
        "********************************  parameter format for RELION: *********************************************\n\n"
        " CS[mm], HT[kV], AmpCnst, XMAG, DStep[um]\n"
        "  2.7    300.0    0.10  104477.6   14.000\n\n"
        " Positive defocus values for underfocus\n"
        " Box, ResMin[A], ResMax[A], dFMin[A], dFMax[A], FStep[A], dAst[A]\n"
        " 1024       50.0        4.0   10000.0   70000.0  500.0    0.0\n"
        "********************************* end of parameter format for RELION: *************************************\n\n";
    ASSERT_GE(log.size(), block.size());
    EXPECT_EQ(log.substr(log.size() - block.size()), block);
}

// files holds the command-line names first and the STAR names after them; nfiles_cmd and
// nfiles_star split it, so s1.mrc and s2.mrc are listed for refinement only.
TEST(ZenkReport, FileListsOfCommandLineAndStar)
{
    char a[] = "a.mrc", b[] = "b.mrc", s1[] = "s1.mrc", s2[] = "s2.mrc";
    char* files[] = {a, b, s1, s2, nullptr};
    ZENK_Para p;
    p.files = files;
    p.nfiles = 4;
    p.nfiles_cmd = 2;
    p.nfiles_star = 2;
    char prog[] = "zenk";
    char* argv[] = {prog, nullptr};
    std::string out = capture([&] { Zenk_put_parameters(1, argv, &p); });
    const std::string tail = "All 2 files to be searched and refined:\n        a.mrc\n        b.mrc\n"
                             "All 2 files to be refined:\n        s1.mrc\n        s2.mrc\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(ZenkCtfstarOut, HeadsAndRows)
{
    const std::string common = "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCtfImage #2\n_rlnDefocusU #3\n_rlnDefocusV #4\n"
                               "_rlnDefocusAngle #5\n_rlnVoltage #6\n_rlnSphericalAberration #7\n_rlnAmplitudeContrast #8\n"
                               "_rlnMagnification #9\n_rlnDetectorPixelSize #10\n_rlnCtfFigureOfMerit #11\n";
    // All three headers share eleven columns; the extended one adds final resolution as #12, the
    // phase-shift one adds maximum resolution as #12 and the phase shift as #13.
    EXPECT_EQ(file_text([](FILE* f) { log_ctfstar_head(f); }), common);
    EXPECT_EQ(file_text([](FILE* f) { log_ctfstar_ex_head(f); }), common + "_rlnFinalResolution #12\n");
    EXPECT_EQ(file_text([](FILE* f) { log_ctfstar_ex_head_phase_shift(f); }), common + "_rlnCtfMaxResolution #12\n_rlnPhaseShift #13\n");

    // Worked in double from the float 1.34f and rounded to float, where steps are 1/128 at this
    // size, xmag becomes the 104477.609375 printed below.
    const float xmag = static_cast<float>(14.0 * 10000.0 / static_cast<double>(1.34f));
    // The CTF image name gets ":mrc" appended; each number has six decimals, right-aligned in 12
    // characters after one space, and the 13-character 104477.609375 just widens its field.
    EXPECT_EQ(file_text([&](FILE* f) { log_ctfstar_ex_oneline(f, "a.mrc", "a.ctf", 20123.5f, 19876.25f, -45.5f, 300.0f, 2.7f, 0.1f, xmag, 14.0f, 0.123456f, 4.5f); }),
              "a.mrc a.ctf:mrc 20123.500000 19876.250000   -45.500000   300.000000     2.700000     0.100000 104477.609375    14.000000     0.123456     4.500000\n");
    // The phase shift, passed right after the defocus angle, is printed last, matching column #13
    // of its header.
    EXPECT_EQ(file_text([&](FILE* f) { log_ctfstar_ex_oneline_phase_shift(f, "b.mrcs", "b.ctf", 1.0f, 2.0f, 3.0f, 90.0f, 200.0f, 0.0f, 0.07f, xmag, 14.0f, 0.5f, 6.0f); }),
              "b.mrcs b.ctf:mrc     1.000000     2.000000     3.000000   200.000000     0.000000     0.070000 104477.609375    14.000000     0.500000     6.000000    90.000000\n");
}
