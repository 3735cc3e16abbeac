// Input CTF STAR file: rows read back with their starting values.
#include "app/zenk_ctfstar_in.h"
#include "app/zenk_options.h"
#include "io/starfile.h"

#include "app_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// The table has 12 labels and mixes in the cases the reader must survive: a blank line between
// rows, a row whose defocus U is 0, a comment line, a short row of 5 fields and trailing blank
// lines. Rows a, b and c are the three expected back.
const char* kPlain =
    "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCtfImage #2\n_rlnDefocusU #3\n_rlnDefocusV #4\n_rlnDefocusAngle #5\n"
    "_rlnVoltage #6\n_rlnSphericalAberration #7\n_rlnAmplitudeContrast #8\n_rlnMagnification #9\n"
    "_rlnDetectorPixelSize #10\n_rlnCtfFigureOfMerit #11\n_rlnFinalResolution #12\n"
    "a.mrc a.ctf:mrc 20123.500000 19876.250000 -45.500000 200.000000 2.000000 0.070000 104477.609375 14.000000 0.1 4.5\n"
    "\n"
    "b.mrc b.ctf:mrc 0.000000 15000.000000 10.000000 300.000000 2.700000 0.100000 104477.609375 14.000000 0.1 4.5\n"
    "# a comment line\n"
    "short.mrc short.ctf:mrc 1 2 3\n"
    "c.mrc c.ctf:mrc 11000 12000 30 300 2.7 0.1 1 14 0.1 4.5\n\n";

} // namespace

TEST(ZenkCtfstarIn, RowsOfAnEarlierRun)
{
    apptest::ScratchDir dir;
    const std::string path = dir / "in.star";
    apptest::write_file(path, kPlain);
    // n starts at -1 so a reader that never sets it fails the count check.
    int n = -1;
    testing::internal::CaptureStdout();
    CTF_INFO* c = get_all_ctfinfo_from_ctfstar(path.c_str(), &n);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 3);
    // With no phase-shift label, the index printed for each row is 0 and the phase shift is 0, so
    // three rows give three such lines.
    EXPECT_EQ(apptest::count_of(out, "999 ctf2d_default  df[i].phase_shift 0.000000 PhaseShiftIndex 0 "), 3u);
    EXPECT_NE(out.find("PhaseShiftIndex 0 2.000000 \n "), std::string::npos);
    EXPECT_FLOAT_EQ(c[0].defocus_U, 20123.5f);
    EXPECT_FLOAT_EQ(c[0].defocus_V, 19876.25f);
    EXPECT_FLOAT_EQ(c[0].angle, -45.5f);
    EXPECT_FLOAT_EQ(c[0].kV, 200.0f);
    EXPECT_FLOAT_EQ(c[0].cs, 2.0f);
    EXPECT_FLOAT_EQ(c[0].ac, 0.07f);
    EXPECT_FLOAT_EQ(c[0].bfac, 150.0f);   // no B-factor column
    EXPECT_EQ(c[0].phase_shift, 0.0f);
    EXPECT_FLOAT_EQ(c[2].defocus_U, 11000.0f);
    std::free(c);

    // The defocus reader returns three floats per row: U, V and angle. Row 2 (c.mrc) therefore
    // sits at indices 6, 7 and 8. Both readers return memory that is released with std::free.
    float* d = get_all_defocus_from_ctfstar(path.c_str(), &n);
    ASSERT_EQ(n, 3);
    EXPECT_FLOAT_EQ(d[3 * 2 + 0], 11000.0f);
    EXPECT_FLOAT_EQ(d[3 * 2 + 1], 12000.0f);
    EXPECT_FLOAT_EQ(d[3 * 2 + 2], 30.0f);
    std::free(d);
}

TEST(ZenkCtfstarIn, AppendsAcceptedRowsWithNames)
{
    apptest::ScratchDir dir;
    const std::string path = dir / "in.star";
    apptest::write_file(path, kPlain);
    // files and init have room for one command-line entry plus the table's rows. files[0] is a
    // micrograph from the command line, and n = 1 tells the reader to append after it.
    char* files[8] = {};
    CTF_INIT init[8];
    char cmd[] = "cmd.mrc";
    files[0] = cmd;
    init[0].valid = 0;
    int n = 1;
    ZENK_Para p;
    testing::internal::CaptureStdout();
    // The return value is the number of rows added, and n rises by the same amount: 1 + 3 = 4.
    const int added = get_all_initctf_from_ctfstar(&p, path.c_str(), init, files, n);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(added, 3);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(files[0], "cmd.mrc");
    EXPECT_STREQ(files[1], "a.mrc");
    EXPECT_STREQ(files[2], "b.mrc");
    EXPECT_STREQ(files[3], "c.mrc");
    EXPECT_EQ(init[1].valid, 1);
    EXPECT_EQ(init[2].valid, 0);   // defocus U 0: searched from scratch
    EXPECT_EQ(init[3].valid, 1);
    EXPECT_FLOAT_EQ(init[3].angle, 30.0f);
}

TEST(ZenkCtfstarIn, PhaseShiftLayoutAndMissingDefocus)
{
    apptest::ScratchDir dir;
    const std::string ps = dir / "ps.star";
    apptest::write_file(ps,
                        "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnPhaseShift #4\n_rlnBfactor #5\n"
                        "x.mrc 10000 11000 87.5 60\n");
    // The phase-shift label in column 4 is reported as PhaseShiftIndex 4. The _rlnBfactor column
    // replaces the default B-factor of 150 with 60, and the spherical aberration printed is the
    // default 2.7.
    int n = 0;
    testing::internal::CaptureStdout();
    CTF_INFO* c = get_all_ctfinfo_from_ctfstar(ps.c_str(), &n);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 1);
    EXPECT_FLOAT_EQ(c[0].phase_shift, 87.5f);
    EXPECT_FLOAT_EQ(c[0].bfac, 60.0f);
    EXPECT_NE(out.find("phase_shift 87.500000 PhaseShiftIndex 4 2.700000"), std::string::npos);
    std::free(c);

    const std::string nodef = dir / "nodef.star";
    // A table with no defocus columns still yields both rows, but neither carries start values.
    // The voltage column is still read.
    apptest::write_file(nodef, "data_\nloop_\n_rlnMicrographName #1\n_rlnVoltage #2\nx.mrc 300\ny.mrc 200\n");
    char* files[4] = {};
    CTF_INIT init[4];
    int m = 0;
    ZENK_Para p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_all_initctf_from_ctfstar(&p, nodef.c_str(), init, files, m), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(init[0].valid + init[1].valid, 0);
    EXPECT_FLOAT_EQ(init[1].kV, 200.0f);
}

TEST(ZenkCtfstarIn, ParserAppendsStarRowsAndFindsPhaseShiftLabel)
{
    apptest::ScratchDir dir;
    const std::string path = dir / "in.star";
    std::string text = "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnPhaseShift #4\n";
    for (int i = 0; i < 5; i++) text += "m" + std::to_string(i) + ".mrc 10000 10000 45\n";
    apptest::write_file(path, text);
    // --refine_input_ctf takes no value here, so b.mrc is the second command-line micrograph. With
    // --phase_shift_L given, phase_shift_on still stays 0.
    std::vector<std::string> w = {"zenk", "a.mrc", "--input_ctfstar", path, "--refine_input_ctf", "b.mrc", "--phase_shift_L", "10"};
    std::vector<char*> argv;
    // argv points into the strings of w, which must outlive it; &s[0] gives each string a writable
    // char buffer.
    for (auto& s : w) argv.push_back(&s[0]);
    ZENK_Para p;
    testing::internal::CaptureStdout();
    // Zenk_init_parameters sets the defaults before Zenk_get_parameters reads the arguments and
    // the table.
    Zenk_init_parameters(static_cast<int>(argv.size()), argv.data(), &p);
    Zenk_get_parameters(static_cast<int>(argv.size()), argv.data(), &p);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.nfiles_cmd, 2);
    EXPECT_EQ(p.nfiles_star, 5);
    ASSERT_EQ(p.nfiles, 7);
    // Command-line names come first and the table's rows follow, so m0.mrc lands at index 2. The
    // list ends in a null pointer at index nfiles.
    EXPECT_STREQ(p.files[2], "m0.mrc");
    EXPECT_STREQ(p.files[6], "m4.mrc");
    EXPECT_EQ(p.files[7], nullptr);
    EXPECT_EQ(p.initctf[0].valid, 0);
    // Entry 0 from the command line has no start values, while entry 6 from the table does. The
    // table's phase-shift label turns on refining its phase shift.
    EXPECT_EQ(p.initctf[6].valid, 1);
    EXPECT_EQ(p.refine_input_ps, 1);
    EXPECT_EQ(p.phase_shift_on, 0);
}

TEST(ZenkCtfstarIn, RealTablesWhenPresent)
{
    const std::string path = std::string(ZENK_TESTDATA_DIR) + "/star/aspire/sample_incomplete_ctf_params.star";
    // When the sample table is absent the test is skipped. Otherwise only the count and the
    // finiteness of defocus U and voltage are checked.
    if (!apptest::file_exists(path)) GTEST_SKIP() << "test data not present";
    int n = -1;
    testing::internal::CaptureStdout();
    CTF_INFO* c = get_all_ctfinfo_from_ctfstar(path.c_str(), &n);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(n, 0);
    for (int k = 0; k < n; k++) {
        EXPECT_TRUE(std::isfinite(c[k].defocus_U));
        EXPECT_TRUE(std::isfinite(c[k].kV));
    }
    std::free(c);
}

TEST(ZenkCtfstarIn, PhaseShiftLabelCountsOnlyInTheFirst99Lines)
{
    // The label line number decides: lines 1 to 99 turn on refining the
    // file's phase shift, a later line does not.
    struct Case {
        int label_line;
        int refine_input_ps;
    } cases[] = {{6, 1}, {99, 1}, {100, 0}, {101, 0}};
    for (const Case& c : cases) {
        apptest::ScratchDir dir;
        const std::string path = dir / "in.star";
        std::string text;
        for (int k = 0; k < c.label_line - 6; k++) text += "# padding\n";
        text += "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnPhaseShift #4\n";
        text += "m0.mrc 10000 10000 45\n";
        apptest::write_file(path, text);
        // This confirms the padding put the label on the intended line before the result is
        // judged.
        ASSERT_EQ(apptest::split_lines(text)[static_cast<size_t>(c.label_line - 1)], "_rlnPhaseShift #4");
        std::vector<std::string> w = {"zenk", "--input_ctfstar", path, "--refine_input_ctf", "--ctfstar", "NONE"};
        std::vector<char*> argv;
        for (auto& s : w) argv.push_back(&s[0]);
        ZENK_Para p;
        testing::internal::CaptureStdout();
        Zenk_init_parameters(static_cast<int>(argv.size()), argv.data(), &p);
        Zenk_get_parameters(static_cast<int>(argv.size()), argv.data(), &p);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(p.nfiles_star, 1) << c.label_line;
        EXPECT_EQ(p.refine_input_ps, c.refine_input_ps) << c.label_line;
        // In none of the cases does the label switch phase-shift mode on.
        EXPECT_EQ(p.phase_shift_on, 0);
    }
}

TEST(ZenkCtfstarIn, ShortRowsAreCountedInOneWarning)
{
    apptest::ScratchDir dir;
    const std::string path = dir / "in.star";
    // The short.mrc row of kPlain has 5 fields against 12 labels. It is counted in one warning, in
    // the singular.
    apptest::write_file(path, kPlain);
    int n = -1;
    testing::internal::CaptureStdout();
    std::free(get_all_ctfinfo_from_ctfstar(path.c_str(), &n));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 3);
    EXPECT_NE(out.find("Warning in function get_all_ctfinfo_from_ctfstar(), file ctf on line "), std::string::npos);
    EXPECT_NE(out.find("1 row of " + path + " with fewer than the 12 columns of its labels skipped!"),
              std::string::npos)
        << out;
}

// A defocus, angle or phase-shift field must be a number as a whole: a row
// whose field is not ("15,123" would read as 15) keeps no start values, stays
// in the list, and a warning names the table, the row and the word. Numbers
// in every spelling a table may use keep theirs.
TEST(ZenkCtfstarIn, StartValuesThatAreNotNumbersAreNotKept)
{
    struct Case {
        const char* row;        // name, defocus U, V, angle, phase shift, voltage
        const char* word;       // the word named, or null for a row that keeps its values
        const char* label;
    } cases[] = {
        {"a.mrc 15,123 14,623 15 0 300", "15,123", "_rlnDefocusU"},
        {"a.mrc 15123 14623e 15 0 300", "14623e", "_rlnDefocusV"},
        {"a.mrc 15123 14623 15deg 0 300", "15deg", "_rlnDefocusAngle"},
        {"a.mrc 15123 14623 15 0x10 300", "0x10", "_rlnPhaseShift"},
        {"a.mrc 15123 14623 nan 0 300", "nan", "_rlnDefocusAngle"},
        {"a.mrc 15123 14623 15 inf 300", "inf", "_rlnPhaseShift"},
        {"a.mrc 15123 14623 15 0 300", nullptr, nullptr},
        {"a.mrc +1.5123e4 14623.000000 -15.5 .5 300kV", nullptr, nullptr},  // the voltage is no start value
    };
    // Row 2 sits between the well-formed b.mrc and c.mrc. The checks on entries 0 and 2 show that
    // a bad row affects neither neighbour.
    for (const Case& c : cases) {
        apptest::ScratchDir dir;
        const std::string path = dir / "in.star";
        apptest::write_file(path, std::string("data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                                              "_rlnDefocusAngle #4\n_rlnPhaseShift #5\n_rlnVoltage #6\n"
                                              "b.mrc 20000 19000 30 10 300\n") +
                                      c.row + "\nc.mrc 21000 20000 40 20 300\n");
        char* files[8] = {};
        CTF_INIT init[8];
        int n = 0;
        ZENK_Para p;
        testing::internal::CaptureStdout();
        // Every row is appended, including one with bad fields, so the return value and n are 3 in
        // all cases.
        EXPECT_EQ(get_all_initctf_from_ctfstar(&p, path.c_str(), init, files, n), 3) << c.row;
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(n, 3) << c.row;
        EXPECT_STREQ(files[1], "a.mrc") << c.row;
        EXPECT_EQ(init[0].valid, 1) << c.row;
        EXPECT_FLOAT_EQ(init[0].defocus_U, 20000.0f) << c.row;
        EXPECT_EQ(init[2].valid, 1) << c.row;
        EXPECT_FLOAT_EQ(init[2].phase_shift, 20.0f) << c.row;
        // Signed, exponent and leading-dot spellings parse as numbers: +1.5123e4 equals 15123
        // within 0.01.
        if (c.word == nullptr) {
            EXPECT_EQ(out.find("Warning"), std::string::npos) << c.row << "\n" << out;
            EXPECT_EQ(init[1].valid, 1) << c.row;
            EXPECT_NEAR(init[1].defocus_U, 15123.0f, 0.01f) << c.row;
            continue;
        }
        // A refused row has all four start values zeroed and valid cleared.
        EXPECT_EQ(init[1].valid, 0) << c.row;
        EXPECT_EQ(init[1].defocus_U, 0.0f) << c.row;
        EXPECT_EQ(init[1].defocus_V, 0.0f) << c.row;
        EXPECT_EQ(init[1].angle, 0.0f) << c.row;
        EXPECT_EQ(init[1].phase_shift, 0.0f) << c.row;
        // Exactly one warning is printed per bad row, quoting the column label and the word.
        EXPECT_EQ(apptest::count_of(out, "Warning in function "), 1u) << c.row << "\n" << out;
        EXPECT_NE(out.find(": Row 2 (a.mrc) of the input CTF table " + path + ": its " + c.label + " \"" + c.word +
                           "\" is not a number; the row keeps no start values and the micrograph is searched from "
                           "scratch!\n"),
                  std::string::npos)
            << c.row << "\n" << out;
    }
}

TEST(ZenkCtfstarIn, MicrographTableAfterAnOpticsBlock)
{
    // RELION 3.1 and later write the optics block first.
    apptest::ScratchDir dir;
    // The optics block holds no micrograph names, so the rows must come from the data_micrographs
    // block after it. That block's own label order puts the defocus columns at positions 3 to 5.
    const std::string path = dir / "in.star";
    apptest::write_file(path, "# version 30001\n\ndata_optics\n\nloop_\n_rlnOpticsGroup #1\n_rlnVoltage #2\n"
                              "1 200.0\n\n# version 30001\n\ndata_micrographs\n\nloop_\n_rlnMicrographName #1\n"
                              "_rlnOpticsGroup #2\n_rlnDefocusU #3\n_rlnDefocusV #4\n_rlnDefocusAngle #5\n"
                              "m1.mrc 1 21000.5 20000.25 12.5\nm2.mrc 1 15000 14000 -3\n");
    char* files[8] = {};
    CTF_INIT init[8];
    int n = 0;
    ZENK_Para p;
    testing::internal::CaptureStdout();
    // n starts at 0, so the micrographs fill files from index 0.
    const int added = get_all_initctf_from_ctfstar(&p, path.c_str(), init, files, n);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(added, 2);
    EXPECT_STREQ(files[0], "m1.mrc");
    EXPECT_STREQ(files[1], "m2.mrc");
    EXPECT_EQ(init[0].valid, 1);
    EXPECT_FLOAT_EQ(init[0].defocus_U, 21000.5f);
    EXPECT_FLOAT_EQ(init[0].defocus_V, 20000.25f);
    EXPECT_FLOAT_EQ(init[1].angle, -3.0f);

    // The same with the RELION 3.1 particle table of the test data.
    const std::string real = std::string(ZENK_TESTDATA_DIR) + "/stacks/relion31.star";
    // This second part is skipped when the file is absent. It expects five rows and the defocus
    // values of rows 0 and 3.
    if (!apptest::file_exists(real)) GTEST_SKIP() << "test data not present";
    int m = -1;
    testing::internal::CaptureStdout();
    CTF_INFO* c = get_all_ctfinfo_from_ctfstar(real.c_str(), &m);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(m, 5);
    EXPECT_FLOAT_EQ(c[0].defocus_U, 13108.082418f);
    EXPECT_FLOAT_EQ(c[0].defocus_V, 12845.582418f);
    EXPECT_FLOAT_EQ(c[0].angle, -160.39f);
    EXPECT_FLOAT_EQ(c[3].defocus_U, 12506.042289f);
    std::free(c);
}

TEST(ZenkCtfstarIn, InputThatIsNoRegularFileStopsLikeAMissingOne)
{
    // A directory or a FIFO as --input_ctfstar ends the run with the open
    // failure of a missing file instead of reading (or waiting) for ever.
    apptest::ScratchDir dir;
    // A valid micrograph is given so that only the CTF table can stop the run.
    apptest::write_mrc(dir / "a.mrc", 64, 64);
    ASSERT_EQ(mkdir((dir / "d.star").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "f.star").c_str(), 0644), 0);
    for (const char* name : {"d.star", "f.star"}) {
        // timeout bounds the run, because a blocking open of a FIFO for reading waits for a writer
        // and none appears here. 2>&1 brings the message into the captured output.
        const apptest::RunResult r = apptest::run_command("cd '" + dir.path + "' && timeout 60 '" ZENK_BUILD_DIR
                                                          "/zenk' a.mrc --input_ctfstar " + name + " 2>&1");
        // For both names, status 1 and the same open-failure text as for a missing file are
        // expected.
        EXPECT_EQ(r.status, 1) << name << r.out;
        EXPECT_NE(r.out.find(std::string("Cannot open file ") + name + ". Permission denied or wrong file name."),
                  std::string::npos)
            << r.out;
    }
}

TEST(ZenkCtfstarIn, ProgramTakesMicrographsFromTheTableAfterTheOpticsBlock)
{
    // Before, only the optics block was read: no names, "No usable micrograph".
    apptest::ScratchDir dir;
    apptest::write_file(dir / "in.star", "# version 30001\n\ndata_optics\n\nloop_\n_rlnOpticsGroup #1\n_rlnVoltage #2\n"
                                         "1 300\n\n# version 30001\n\ndata_micrographs\n\nloop_\n"
                                         "_rlnMicrographName #1\n_rlnOpticsGroup #2\n_rlnDefocusU #3\n"
                                         "_rlnDefocusV #4\nmissing.mrc 1 20000 19000\nshort.mrc 1 21000 20000\n");
    // 1024 zero bytes exist under this name, so it is opened and only then refused, while
    // missing.mrc is reported without being opened.
    apptest::write_file(dir / "short.mrc", std::string(1024, '\0'));  // header only: refused after opening
    const apptest::RunResult r = apptest::run_command("cd '" + dir.path + "' && timeout 120 '" ZENK_BUILD_DIR
                                                      "/zenk' --input_ctfstar in.star 2>&1");
    // Both names must be taken from the micrographs table after the optics block; the run's status
    // is not checked.
    EXPECT_NE(r.out.find("the micrograph missing.mrc does NOT exsit!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Opening short.mrc for initial test and preperation"), std::string::npos) << r.out;
}

// Found by fuzzing: a label line whose label holds a form feed split into
// three words and was taken for a row the row count had not counted, so the
// file list, sized from the count, would have been written past its end.
TEST(ZenkCtfstarIn, RowsAreNeverMoreThanTheCountedDataLines)
{
    apptest::ScratchDir dir;
    const std::string path = dir / "ff.star";
    // The form feed inside _rlnA\fB counts as whitespace to a word splitter, so that line splits
    // into three words, as many as there are labels.
    apptest::write_file(path, "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                              "a.mrc 1 2\n_rlnA\fB #3\n");
    // The line counter sees one data line, a.mrc, and the reader must return no more rows than
    // that count.
    EXPECT_EQ(get_lineN_from_starf(path.c_str()), 1);
    int n = -1;
    testing::internal::CaptureStdout();
    std::free(get_all_ctfinfo_from_ctfstar(path.c_str(), &n));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 1);
}

// A row whose micrograph name no name buffer holds is skipped; one warning
// counts such rows and says why, and every other row is appended and runs.
TEST(ZenkCtfstarIn, OverlongNamesSkipOnlyTheirRows)
{
    apptest::ScratchDir dir;
    const std::string longname(2000, 'n');
    // longname plus .mrc is 2004 characters, and the 1024 m's are one more than the 1023 allowed.
    // Both rows are skipped and counted together as 2 rows.
    const std::string table = "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                              "a.mrc 12000 11000\n" + longname + ".mrc 12000 11000\n" +
                              std::string(1024, 'm') + " 1 1\n"   // one byte past a name buffer
                              "b.mrc 12000 11000\n";
    apptest::write_file(dir / "in.star", table);
    const std::string why = " skipped: the micrograph name is longer than 1023 characters!\n";
    // The warning names the table by the path as given: here the full scratch path, and in the
    // program run below the relative in.star.
    const std::string warning = "2 rows of " + dir / "in.star" + why;

    char* files[8] = {};
    CTF_INIT init[8];
    int n = 0;
    ZENK_Para p;
    testing::internal::CaptureStdout();
    // Only a.mrc and b.mrc are appended, in table order, starting from n = 0.
    const int added = get_all_initctf_from_ctfstar(&p, (dir / "in.star").c_str(), init, files, n);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(added, 2);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(files[0], "a.mrc");
    EXPECT_STREQ(files[1], "b.mrc");
    EXPECT_EQ(apptest::count_of(out, "Warning in function get_all_initctf_from_ctfstar(), file ctf on line "), 1u);
    EXPECT_NE(out.find(warning), std::string::npos) << out;

    // The program runs both other rows.
    ASSERT_TRUE(apptest::make_sample(dir / "a.mrc", 128));
    // b.mrc is a byte copy of a.mrc, so both rows run on the same 128-pixel sample with a box of
    // 64.
    apptest::write_file(dir / "b.mrc", apptest::read_file(dir / "a.mrc"));
    const apptest::RunResult r = apptest::run_zenk(dir.path, {"--apix", "1.0", "--boxsize", "64", "--input_ctfstar",
                                                              "in.star", "--refine_input_ctf", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 rows of in.star" + why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 2 files finished successfully:\n"), std::string::npos) << r.out;
    // The output STAR table must list exactly the two runnable rows, in table order.
    EXPECT_EQ(apptest::star_row_names(apptest::read_file(dir / "micrographs_all_zenk.star")),
              (std::vector<std::string>{"a.mrc", "b.mrc"}));
}
