// Option parser: names, kinds, derived settings and the parser's stops.
#include "app/zenk_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A command line whose words outlive the parsed configuration.
struct Args {
    // Owns the words; argv holds pointers into these strings, so nothing may be added to or
    // removed from words after the constructor has taken its pointers.
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        // The program name goes in before any pointer is taken, because inserting at the front
        // moves the strings. Options then start at argv[1], as on a real command line.
        words.insert(words.begin(), "zenk");
        // &s[0] gives the writable char* that a C-style argv needs. It points into each string's
        // own buffer, so it is only valid while this Args object lives.
        for (std::string& s : words) argv.push_back(&s[0]);
        // The trailing null mirrors a real argv. argc() does not count it.
        argv.push_back(nullptr);
    }
    // Counts the program name and every word, but not the null terminator:
    // {"--apix","1.07","m.mrc"} gives 4.
    int argc() const { return static_cast<int>(words.size()); }
};

// Parses a command line into a fresh configuration (console output hidden).
ZENK_Para parse(Args& a)
{
    // Zenk_init_parameters fills in the defaults, so the default-constructed values are
    // overwritten before parsing.
    ZENK_Para p;
    // The parser prints warnings on standard output. Capturing them and then discarding the result
    // keeps test logs quiet, and each CaptureStdout is paired with a GetCapturedStdout.
    testing::internal::CaptureStdout();
    Zenk_init_parameters(a.argc(), a.argv.data(), &p);
    // Parsing also runs the checks, so the configuration returned holds corrected values. A box
    // size of 100 comes back as 1024, for example.
    Zenk_get_parameters(a.argc(), a.argv.data(), &p);
    testing::internal::GetCapturedStdout();
    // The files array points into a.words, which is why the caller's Args must outlive the
    // returned configuration and is passed by reference.
    return p;
}

} // namespace

// Option words match case-insensitively with either one or two leading dashes; a word with no dash
// is a micrograph name.
TEST(ZenkOptions, OptionWordsAnyCaseOneOrTwoDashes)
{
    for (const char* w : {"--APIX", "-apix", "--apix", "-ApIx"}) {
        Args a({w, "1.07", "m.mrc"});
        ZENK_Para p = parse(a);
        EXPECT_FLOAT_EQ(p.apix, 1.07f) << w;
        EXPECT_EQ(p.nfiles, 1);
        EXPECT_STREQ(p.files[0], "m.mrc");
        // The file list is null-terminated after its nfiles entries.
        EXPECT_EQ(p.files[1], nullptr);
    }
    // "apix" without a dash is taken as a file, so there are two files and the pixel size keeps
    // its default of 1.34.
    Args a({"apix", "m.mrc"});
    ZENK_Para p = parse(a);
    EXPECT_EQ(p.nfiles, 2);
    EXPECT_STREQ(p.files[0], "apix");
    EXPECT_FLOAT_EQ(p.apix, 1.34f);
}

// One command line sets every value option at once, so any option name the parser misses, or any
// value stored in the wrong field, shows up here.
TEST(ZenkOptions, EveryValueOptionStoresItsKind)
{
    Args a({"--kV", "200", "--cs", "0.01", "--ac", "0.07", "--dstep", "5", "--bfac", "80", "--defL", "6000",
            "--defH", "40000", "--defS", "250", "--astm", "300", "--resL", "40", "--resH", "5", "--overlap", "0.25",
            "--Href_resL", "12", "--Href_resH", "3.5", "--Href_bfac", "40", "--EPA_oversmp", "3", "--gid", "0",
            "--B_resL", "14", "--B_resH", "7", "--mdef_aveN", "5", "--mdef_ave_type", "2", "--local_resL", "14.9",
            "--local_resH", "4.9", "--boxsuffix", "_x.box", "--local_radius", "500", "--local_boxsize", "256",
            "--local_overlap", "0.3", "--local_boxtype", "2", "--local_avetype", "1", "--init_tilt_ang", "7.9",
            "--init_tilt_err", "-2.5", "--ps_init", "30", "--defU_init", "11000", "--defV_init", "12000",
            "--defA_init", "45", "--B_init", "120", "--ps_err", "5", "--defU_err", "100", "--defV_err", "200",
            "--defA_err", "9", "--B_err", "20", "--ctfout_resL", "80", "--ctfout_bfac", "30", "--logsuffix",
            "_c3.log", "m.mrc"});
    ZENK_Para p = parse(a);
    EXPECT_FLOAT_EQ(p.kV, 200.0f);
    EXPECT_FLOAT_EQ(p.cs, 0.01f);
    EXPECT_FLOAT_EQ(p.ac, 0.07f);
    EXPECT_FLOAT_EQ(p.dstep, 5.0f);
    EXPECT_FLOAT_EQ(p.bfac, 80.0f);
    // Giving --bfac also records that it was given, separately from its value.
    EXPECT_EQ(p.bfac_given, 1);
    EXPECT_FLOAT_EQ(p.defL, 6000.0f);
    EXPECT_FLOAT_EQ(p.defH, 40000.0f);
    EXPECT_FLOAT_EQ(p.defS, 250.0f);
    EXPECT_FLOAT_EQ(p.astm, 300.0f);
    EXPECT_FLOAT_EQ(p.resL, 40.0f);
    EXPECT_FLOAT_EQ(p.resH, 5.0f);
    EXPECT_FLOAT_EQ(p.overlap, 0.25f);
    EXPECT_FLOAT_EQ(p.Href_resL, 12.0f);
    EXPECT_FLOAT_EQ(p.Href_resH, 3.5f);
    EXPECT_FLOAT_EQ(p.Href_bfac, 40.0f);
    EXPECT_EQ(p.EPA_oversmp, 3);
    EXPECT_FLOAT_EQ(p.B_resL, 14.0f);
    EXPECT_FLOAT_EQ(p.B_resH, 7.0f);
    EXPECT_EQ(p.mdef_aveN, 5);
    EXPECT_EQ(p.mdef_ave_type, 2);
    EXPECT_EQ(p.local_resL, 14);   // int of float: truncated
    EXPECT_EQ(p.local_resH, 4);
    EXPECT_STREQ(p.boxsuffix, "_x.box");
    EXPECT_FLOAT_EQ(p.local_radius, 500.0f);
    EXPECT_EQ(p.local_boxsize, 256);
    EXPECT_FLOAT_EQ(p.local_overlap, 0.3f);
    EXPECT_EQ(p.local_boxtype, 2);
    EXPECT_EQ(p.local_avetype, 1);
    // These int options read decimals and truncate toward zero: 7.9 becomes 7 and -2.5 becomes -2.
    EXPECT_EQ(p.init_tilt_ang, 7);
    EXPECT_EQ(p.init_tilt_err, -2);
    EXPECT_FLOAT_EQ(p.ps_init, 30.0f);
    EXPECT_FLOAT_EQ(p.defU_init, 11000.0f);
    EXPECT_FLOAT_EQ(p.defV_init, 12000.0f);
    EXPECT_FLOAT_EQ(p.defA_init, 45.0f);
    EXPECT_FLOAT_EQ(p.B_init, 120.0f);
    EXPECT_FLOAT_EQ(p.ps_err, 5.0f);
    EXPECT_FLOAT_EQ(p.defU_err, 100.0f);
    EXPECT_FLOAT_EQ(p.defV_err, 200.0f);
    EXPECT_FLOAT_EQ(p.defA_err, 9.0f);
    EXPECT_FLOAT_EQ(p.B_err, 20.0f);
    EXPECT_FLOAT_EQ(p.ctfout_resL, 80.0f);
    EXPECT_FLOAT_EQ(p.ctfout_bfac, 30.0f);
    EXPECT_STREQ(p.logsuffix, "_c3.log");
    EXPECT_EQ(p.nfiles, 1);
    // nfiles_cmd counts files named on the command line; with no star-file input it matches
    // nfiles.
    EXPECT_EQ(p.nfiles_cmd, 1);
}

TEST(ZenkOptions, BooleansFollowTheNextWord)
{
    // A switch takes the next word only when the whole word is a whole
    // number; a micrograph name that begins with a dot, a slash or a digit
    // stays a micrograph and the switch is on.
    struct Case {
        std::vector<std::string> words;
        int do_EPA;
        std::vector<std::string> files;
    } cases[] = {
        {{"--do_EPA", "m.mrc"}, 1, {"m.mrc"}},
        {{"--do_EPA", "0", "m.mrc"}, 0, {"m.mrc"}},
        {{"--do_EPA", "1", "m.mrc"}, 1, {"m.mrc"}},
        {{"--do_EPA", "5", "m.mrc"}, 1, {"m.mrc"}},
        {{"m.mrc", "--do_EPA"}, 1, {"m.mrc"}},
        {{"--do_EPA", "./m.mrc", "n.mrc"}, 1, {"./m.mrc", "n.mrc"}},
        {{"--do_EPA", "/data/m.mrc", "n.mrc"}, 1, {"/data/m.mrc", "n.mrc"}},
        {{"--do_EPA", "../mics/m.mrc"}, 1, {"../mics/m.mrc"}},
        {{"--do_EPA", "0001.mrc", "0002.mrc"}, 1, {"0001.mrc", "0002.mrc"}},
        {{"--do_EPA", "12_m.mrc", "n.mrc"}, 1, {"12_m.mrc", "n.mrc"}},
        {{"--do_EPA", "--apix", "1.2", "m.mrc"}, 1, {"m.mrc"}},
    };
    // The second word labels each failure, since it is the word that decides the case.
    for (Case& c : cases) {
        Args a(c.words);
        ZENK_Para p = parse(a);
        EXPECT_EQ(p.do_EPA, c.do_EPA) << c.words[1];
        ASSERT_EQ(p.nfiles, static_cast<int>(c.files.size())) << c.words[1];
        for (size_t k = 0; k < c.files.size(); k++) EXPECT_EQ(p.files[k], c.files[k]) << c.words[1];
    }
    // --estimate_B and --plot_res_ring are each followed by "0", so they are turned off while
    // every other switch named here is on.
    Args all({"--do_validation", "--do_Hres_ref", "--do_basic_rotave", "--refine_after_EPA", "--estimate_B", "0",
              "--do_mdef_refine", "--mdef_fit", "--do_local_refine", "--refine_local_astm", "--refine_tilt",
              "--refine_input_ctf", "--write_local_ctf", "--output_time", "--plot_res_ring", "0", "--do_phase_flip",
              "--do_unfinished", "--skip_check_mrc", "--skip_check_gpu", "m.mrc"});
    ZENK_Para all_on = parse(all);
    // These sixteen fields hold 0 or 1, so a sum of 16 means every one is on. The three switches
    // left out are do_EPA, estimate_B and plot_res_ring.
    EXPECT_EQ(all_on.do_validation + all_on.do_Hres_ref + all_on.do_basic_rotave + all_on.refine_after_EPA +
                  all_on.do_mdef_refine + all_on.mdef_fit + all_on.do_local_refine + all_on.refine_local_astm +
                  all_on.refine_tilt + all_on.refine_input_ctf + all_on.write_local_ctf + all_on.output_time +
                  all_on.do_phase_flip + all_on.do_unfinished + all_on.skip_check_mrc + all_on.skip_check_gpu,
              16);
    EXPECT_EQ(all_on.estimate_B, 0);
    EXPECT_EQ(all_on.plot_res_ring, 0);
    EXPECT_EQ(all_on.nfiles, 1);

    // Every switch alike: "0" turns it off, "1" on, and a name after it is a
    // micrograph.
    const struct {
        const char* name;
        // A pointer to member lets one loop both name a switch and read its field.
        int ZENK_Para::*field;
    } switches[] = {
        {"--do_validation", &ZENK_Para::do_validation}, {"--do_Hres_ref", &ZENK_Para::do_Hres_ref},
        {"--do_basic_rotave", &ZENK_Para::do_basic_rotave}, {"--do_EPA", &ZENK_Para::do_EPA},
        {"--refine_after_EPA", &ZENK_Para::refine_after_EPA}, {"--estimate_B", &ZENK_Para::estimate_B},
        {"--do_mdef_refine", &ZENK_Para::do_mdef_refine}, {"--mdef_fit", &ZENK_Para::mdef_fit},
        {"--do_local_refine", &ZENK_Para::do_local_refine}, {"--refine_local_astm", &ZENK_Para::refine_local_astm},
        {"--refine_tilt", &ZENK_Para::refine_tilt}, {"--refine_input_ctf", &ZENK_Para::refine_input_ctf},
        {"--write_local_ctf", &ZENK_Para::write_local_ctf}, {"--output_time", &ZENK_Para::output_time},
        {"--plot_res_ring", &ZENK_Para::plot_res_ring}, {"--do_phase_flip", &ZENK_Para::do_phase_flip},
        {"--do_unfinished", &ZENK_Para::do_unfinished}, {"--skip_check_mrc", &ZENK_Para::skip_check_mrc},
        {"--skip_check_gpu", &ZENK_Para::skip_check_gpu},
    };
    // Pins the table at 19 rows, so a row added or dropped fails here until the count is updated.
    EXPECT_EQ(sizeof(switches) / sizeof(switches[0]), 19u);
    for (const auto& sw : switches) {
        for (const char* value : {"0", "1"}) {
            Args a({sw.name, value, "m.mrc"});
            ZENK_Para p = parse(a);
            // value[0] - '0' turns "0" and "1" into 0 and 1.
            EXPECT_EQ(p.*(sw.field), value[0] - '0') << sw.name << " " << value;
            EXPECT_EQ(p.nfiles, 1) << sw.name << " " << value;
        }
        // Names that begin with a dot, a slash or a digit are still micrographs, not values. The
        // switch stays on and both files are kept, in order.
        for (const char* name : {"./a.mrc", "/abs/a.mrc", "../mics/a.mrc", "0001.mrc"}) {
            Args a({sw.name, name, "b.mrc"});
            ZENK_Para p = parse(a);
            // Only a whole word that is a whole number is taken as the switch's value.
            EXPECT_EQ(p.*(sw.field), 1) << sw.name << " " << name;
            ASSERT_EQ(p.nfiles, 2) << sw.name << " " << name;
            EXPECT_STREQ(p.files[0], name) << sw.name;
            EXPECT_STREQ(p.files[1], "b.mrc") << sw.name;
        }
    }
}

TEST(ZenkOptions, ValueWordIsTakenWhateverItLooksLike)
{
    // A word that begins with a dash is a value, not an option, after a value
    // option. (A number option whose word is no number ends the run: see
    // ValuesThatAreNotNumbersEndTheRun.)
    Args a({"--defA_init", "-30", "--logsuffix", "-x.log", "--boxsuffix", "--apix", "m.mrc"});
    ZENK_Para p = parse(a);
    EXPECT_FLOAT_EQ(p.defA_init, -30.0f);
    EXPECT_STREQ(p.logsuffix, "-x.log");
    // A value option takes the next word even if it looks like an option. "--apix" becomes the box
    // suffix, so the pixel size keeps its default of 1.34.
    EXPECT_STREQ(p.boxsuffix, "--apix");
    EXPECT_FLOAT_EQ(p.apix, 1.34f);
    EXPECT_EQ(p.nfiles, 1);
    EXPECT_STREQ(p.files[0], "m.mrc");
}

// Every form of a number: a sign, digits, a decimal point and an exponent
// where the option is decimal; integers for the int options. Each value keeps
// the checks of its option (the pixel size 12 warns and stays).
TEST(ZenkOptions, NumberValuesInEveryForm)
{
    struct Case {
        std::vector<std::string> words;
        float ZENK_Para::*f;
        int ZENK_Para::*i;
        // Exactly one of f and i is set, and that choice decides which field is read. want is a
        // double so that both float and int results can be written, and it is cast to the field's
        // type when compared. Some int options, local_resH and init_tilt_ang, accept decimal forms
        // and truncate: "-.5" gives 0 and "3e0" gives 3. --boxsize only accepts whole-number
        // words.
        double want;
    } cases[] = {
        {{"--apix", "1.06"}, &ZENK_Para::apix, nullptr, 1.06},
        {{"--apix", "+1.5"}, &ZENK_Para::apix, nullptr, 1.5},
        {{"--apix", "2."}, &ZENK_Para::apix, nullptr, 2.0},
        {{"--apix", ".8"}, &ZENK_Para::apix, nullptr, 0.8},
        {{"--apix", "12"}, &ZENK_Para::apix, nullptr, 12.0},
        {{"--defU_init", "1.5e4"}, &ZENK_Para::defU_init, nullptr, 15000.0},
        {{"--defA_init", "-2.5E+1"}, &ZENK_Para::defA_init, nullptr, -25.0},
        {{"--ac", "7e-2"}, &ZENK_Para::ac, nullptr, 0.07},
        {{"--cs", "-0"}, &ZENK_Para::cs, nullptr, 0.0},
        {{"--boxsize", "+512"}, nullptr, &ZENK_Para::boxsize, 512},
        {{"--boxsize", "0256"}, nullptr, &ZENK_Para::boxsize, 256},
        {{"--mdef_ave_type", "-1"}, nullptr, &ZENK_Para::mdef_ave_type, -1},
        {{"--local_resH", "4.9"}, nullptr, &ZENK_Para::local_resH, 4},
        {{"--local_resH", "3e0"}, nullptr, &ZENK_Para::local_resH, 3},
        {{"--init_tilt_ang", "-.5"}, nullptr, &ZENK_Para::init_tilt_ang, 0},
    };
    for (Case& c : cases) {
        // A file is appended because a line with no files ends the run.
        c.words.push_back("m.mrc");
        Args a(c.words);
        ZENK_Para p = parse(a);
        if (c.f != nullptr)
            EXPECT_FLOAT_EQ(p.*(c.f), static_cast<float>(c.want)) << c.words[0] << " " << c.words[1];
        else
            EXPECT_EQ(p.*(c.i), static_cast<int>(c.want)) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(p.nfiles, 1) << c.words[0] << " " << c.words[1];
    }
}

TEST(ZenkOptions, BoxsizeAndConvsize)
{
    struct Case {
        std::vector<std::string> words;
        // The expected pairs match boxsize/12 truncated in the normal mode (1024 gives 85, 512
        // gives 42). In phase-shift mode they match boxsize/20 (512 gives 25, 1024 gives 51).
        int boxsize, convsize;
    } cases[] = {
        {{"m.mrc"}, 1024, 85},
        {{"--boxsize", "512", "m.mrc"}, 512, 42},
        {{"--convsize", "30", "--boxsize", "512", "m.mrc"}, 512, 30},
        {{"--boxsize", "512", "--convsize", "30", "m.mrc"}, 512, 30},
        {{"--phase_shift_L", "60", "m.mrc"}, 512, 25},
        {{"--phase_shift_T", "2", "--boxsize", "1024", "m.mrc"}, 1024, 51},
        // A box the checks reset takes the background box of the box it is
        // reset to, as if that box had been given; a given background box
        // stays, and is then checked against the box.
        {{"--boxsize", "100", "m.mrc"}, 1024, 85},
        {{"--boxsize", "4096", "m.mrc"}, 1024, 85},
        {{"--boxsize", "513", "m.mrc"}, 512, 42},
        {{"--phase_shift_L", "60", "--boxsize", "100", "m.mrc"}, 1024, 51},
        {{"--boxsize", "100", "--convsize", "8", "m.mrc"}, 1024, 8},
        {{"--convsize", "600", "--boxsize", "100", "m.mrc"}, 1024, 85},
        {{"--convsize", "300", "--boxsize", "4096", "m.mrc"}, 1024, 300},
    };
    // Order on the command line does not matter: --convsize before or after --boxsize gives the
    // same result.
    for (Case& c : cases) {
        Args a(c.words);
        ZENK_Para p = parse(a);
        EXPECT_EQ(p.boxsize, c.boxsize) << c.words[0];
        EXPECT_EQ(p.convsize, c.convsize) << c.words[0];
    }
}

TEST(ZenkOptions, PhaseShiftModeDefaults)
{
    // --phase_shift_L alone turns on the phase-shift scan and phase-shift refinement. It also
    // brings its own defocus range, defocus step and low resolution in place of the usual
    // defaults.
    Args a({"--phase_shift_L", "60", "m.mrc"});
    ZENK_Para p = parse(a);
    EXPECT_EQ(p.phase_shift_on, 1);
    EXPECT_EQ(p.ref_control.refine_phase_shift, 1);
    EXPECT_FLOAT_EQ(p.phase_shift_L, 60.0f);
    EXPECT_FLOAT_EQ(p.phase_shift_S, 5.0f);
    EXPECT_FLOAT_EQ(p.defL, 1000.0f);
    EXPECT_FLOAT_EQ(p.defH, 70000.0f);
    EXPECT_FLOAT_EQ(p.defS, 200.0f);
    EXPECT_FLOAT_EQ(p.resL, 15.0f);

    // Any phase-shift option turns the mode on. Values given explicitly (defL, resL) are kept,
    // while those not given (defH) take the phase-shift defaults.
    Args b({"--phase_shift_S", "10", "--defL", "3000", "--resL", "30", "m.mrc"});
    ZENK_Para q = parse(b);
    EXPECT_EQ(q.phase_shift_on, 1);
    EXPECT_FLOAT_EQ(q.phase_shift_S, 10.0f);
    EXPECT_FLOAT_EQ(q.defL, 3000.0f);
    EXPECT_FLOAT_EQ(q.resL, 30.0f);
    EXPECT_FLOAT_EQ(q.defH, 70000.0f);

    // Refining given values turns the scan off; the other settings stay.
    Args c({"--phase_shift_L", "60", "--refine_input_ctf", "m.mrc"});
    // Refining input values switches the scan off, but the phase-shift box size of 512 stays.
    ZENK_Para r = parse(c);
    EXPECT_EQ(r.phase_shift_on, 0);
    EXPECT_EQ(r.boxsize, 512);
    EXPECT_EQ(r.refine_input_ps, 0);

    // Without any phase-shift option both the scan and phase-shift refinement stay off.
    Args d({"m.mrc"});
    ZENK_Para s = parse(d);
    EXPECT_EQ(s.phase_shift_on, 0);
    EXPECT_EQ(s.ref_control.refine_phase_shift, 0);
}

TEST(ZenkOptions, CtfoutResHFollowsNyquist)
{
    struct Case {
        std::vector<std::string> words;
        float expect;
    } cases[] = {
        {{"m.mrc"}, 2.0f * 1.34f + 0.1f},
        {{"--ctfout_resH", "2.5", "m.mrc"}, 2.0f * 1.34f + 0.1f},
        {{"--ctfout_resH", "3.0", "m.mrc"}, 3.0f},
        {{"--ctfout_resH", "2.68", "m.mrc"}, 2.68f},
        {{"--apix", "1.0", "m.mrc"}, 2.1f},
    };
    for (Case& c : cases) {
        Args a(c.words);
        ZENK_Para p = parse(a);
        // An exact float comparison works because the expected value is computed in float the same
        // way.
        EXPECT_EQ(p.ctfout_resH, c.expect) << c.words[0];
    }
}

// ".star" is appended unless the name already ends in lowercase ".star", so "all.STAR" becomes
// "all.STAR.star". "none" and "null" in any case are stored as "NULL".
TEST(ZenkOptions, CtfstarNames)
{
    struct Case {
        const char* word;
        const char* stored;
    } cases[] = {
        {"all", "all.star"}, {"all.star", "all.star"}, {"all.STAR", "all.STAR.star"},
        {"NONE", "NULL"},    {"null", "NULL"},         {"dir/x_y.star", "dir/x_y.star"},
    };
    for (const Case& c : cases) {
        Args a({"--ctfstar", c.word, "m.mrc"});
        ZENK_Para p = parse(a);
        EXPECT_STREQ(p.ctfstar, c.stored) << c.word;
        // --ctfstar and its name are consumed, so only m.mrc counts as a file.
        EXPECT_EQ(p.nfiles, 1);
    }
}

TEST(ZenkOptions, FileListCapacity)
{
    Args a({"a.mrc", "b.mrc", "--apix", "1"});
    // The capacity returned equals argc for these lines, which is always at least the number of
    // file words.
    EXPECT_EQ(zenk_get_fnumber_max(a.argc(), a.argv.data()), a.argc());
    // A trailing --input_ctfstar has no file to count.
    Args b({"a.mrc", "--input_ctfstar"});
    // A trailing --input_ctfstar has no name after it, so it adds nothing beyond argc.
    EXPECT_EQ(zenk_get_fnumber_max(b.argc(), b.argv.data()), b.argc());
}

using ZenkOptionsDeathTest = testing::Test;

TEST_F(ZenkOptionsDeathTest, StopsWithStatusOne)
{
    // The threadsafe style re-runs the test program for each death statement instead of forking
    // the current process state.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::vector<std::vector<std::string>> lines = {
        {"--bogus", "m.mrc"},          // unknown option
        {"m.mrc", "--help"},           // help word after the first argument
        {"--ctfstar", "-x", "m.mrc"},  // --ctfstar followed by a dash-word
        {"m.mrc", "--ctfstar"},        // --ctfstar without a name
        {"m.mrc", "--apix"},           // value option as the last word
        {"m.mrc", "--logsuffix"},
        {"m.mrc", "--boxsize"},
        {"--apix", "1.0"},             // no files
    };
    // Every line has at least two words, so the w[1] in the failure label stays in range.
    for (const auto& w : lines) {
        Args a(w);
        // The empty pattern accepts any standard error output; only exit status 1 is checked.
        EXPECT_EXIT(
            {
                ZENK_Para p;
                Zenk_init_parameters(a.argc(), a.argv.data(), &p);
                Zenk_get_parameters(a.argc(), a.argv.data(), &p);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "")
            << w[0] << " " << w[1];
    }
}

TEST(ZenkOptions, IntegerValuesBeyondTheIntRangeAreClampedNotWrapped)
{
    // The values lie past the 32-bit range on both sides. Clamping turns 4294967297 into INT_MAX,
    // where wrapping to 32 bits would give 1.
    Args a({"m.mrc", "--EPA_oversmp", "-2147483649", "--mdef_aveN", "99999999999", "--local_resH", "1e30",
            "--local_resL", "0.5", "--gid", "4294967297"});
    testing::internal::CaptureStdout();
    ZENK_Para p;
    Zenk_init_parameters(a.argc(), a.argv.data(), &p);
    // Set between init and parse because init would reset it. It keeps the clamped device number
    // INT_MAX from reaching the device check.
    p.skip_check_gpu = 1;
    // Parsed values, before the checks replace the out-of-range ones.
    Zenk_get_parameters(a.argc(), a.argv.data(), &p);
    const std::string out = testing::internal::GetCapturedStdout();
    // The warning shows -2147483649 clamped to INT_MIN before the check replaces it with 4.
    EXPECT_NE(out.find("Warning: invalid --EPA_oversmp -2147483648!"), std::string::npos) << out;
    EXPECT_EQ(p.EPA_oversmp, 4);
    EXPECT_EQ(p.mdef_aveN, 2147483647);
    EXPECT_EQ(p.gid, 2147483647);
    // 1e30 clamps to INT_MAX, 0.5 truncates to 0 and is replaced by its
    // default; the band is then put in order.
    EXPECT_EQ(p.local_resL, 2147483647);
    // local_resH is clamped to INT_MAX and local_resL falls back to its default, 15. Putting the
    // band in order then swaps the two.
    EXPECT_EQ(p.local_resH, 15);
    EXPECT_NE(out.find("Warning: invalid --local_resL 0!"), std::string::npos) << out;
}

// A number option whose whole value word is not a number of its kind ends the
// run while the command line is read, with status 1 and the standard error
// line naming the option and the value as given.
TEST_F(ZenkOptionsDeathTest, ValuesThatAreNotNumbersEndTheRun)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        std::vector<std::string> words;
        // Int options that only accept whole numbers say "a whole number"; the others say "a
        // number".
        const char* what;  // "a number" or "a whole number"
    } cases[] = {
        {{"--apix", "abc"}, "a number"},
        {{"--apix", "1,06"}, "a number"},
        {{"--APIX", "1.06A"}, "a number"},
        {{"-cs", "abc"}, "a number"},
        {{"--kV", "abc"}, "a number"},
        {{"--apix", "--kV", "300"}, "a number"},
        {{"--defL", ""}, "a number"},
        {{"--defH", " 5000"}, "a number"},
        {{"--resH", "0x10"}, "a number"},
        {{"--bfac", "inf"}, "a number"},
        {{"--ac", "nan"}, "a number"},
        {{"--defS", "1e"}, "a number"},
        {{"--overlap", "."}, "a number"},
        {{"--phase_shift_L", "+-5"}, "a number"},
        {{"--local_resH", "4.9.1"}, "a number"},
        {{"--init_tilt_err", "e5"}, "a number"},
        {{"--boxsize", "abc"}, "a whole number"},
        {{"--boxsize", "512.0"}, "a whole number"},
        {{"--convsize", "1e2"}, "a whole number"},
        {{"--gid", "0x1"}, "a whole number"},
        {{"--phase_shift_T", "2 "}, "a whole number"},
        {{"--mdef_aveN", "seven"}, "a whole number"},
    };
    for (const Case& c : cases) {
        // A file comes first so that only the bad value can end the run, not a missing file list.
        std::vector<std::string> words = {"m.mrc"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Args a(words);
        // The regular expression of the expected line: the value and the
        // option as given, their special characters escaped.
        auto quoted = [](const std::string& t) {
            std::string r;
            for (char ch : t) {
                // Includes a backslash so that a backslash in a value is escaped too.
                if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) r += '\\';
                r += ch;
            }
            return r;
        };
        // The line number is left open with [0-9]+, so only the message text is pinned.
        const std::string line = "Error in function Zenk_get_parameters\\(\\), file ctf on line [0-9]+: The value \"" +
                                 quoted(c.words[1]) + "\" of option " + quoted(c.words[0]) + " is not " + c.what +
                                 "\\. Check input! Exit now!\n";
        // The child flushes standard output and then sends it to standard error. The error line is
        // printed on standard output, but EXPECT_EXIT matches only standard error, and the flush
        // keeps earlier buffered text from being written twice.
        EXPECT_EXIT(
            {
                std::fflush(stdout);
                dup2(2, 1);
                ZENK_Para p;
                Zenk_init_parameters(a.argc(), a.argv.data(), &p);
                Zenk_get_parameters(a.argc(), a.argv.data(), &p);
                std::exit(0);
            },
            testing::ExitedWithCode(1), line)
            << c.words[0] << " " << c.words[1];
    }
}
