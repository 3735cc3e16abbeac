// End-to-end accuracy: synthetic micrographs and a movie with a known CTF
// (made by the sample maker), fitted by the built program; the STAR row must
// give back defocus U and V within 1 %, the angle within 2 degrees where the
// astigmatism is at least 300 A, and the phase shift within 5 degrees.
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using apptest::ScratchDir;

namespace {

// The refinement is stochastic, seeded from the clock; every run here sees
// the clock stand at this second, so a result repeats instead of depending on
// when the test runs. (A different second may reach a side optimum on these
// synthetic images, as the program itself may on real data.)
const long long kFitClock = 1000;

struct Case {
    const char* name;
    int nx, ny, nz;
    float apix, defu, defv, angle, phase;
    int mode;               // MRC mode of the sample (2 float, 1 16-bit)
    const char* zenk_args;  // extra options for the fit
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Difference of two astigmatism angles modulo 180 degrees.
double angle_diff(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 180.0);
    return std::min(d, 180.0 - d);
}

double phase_diff(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

class Accuracy : public ::testing::TestWithParam<Case> {};

TEST_P(Accuracy, RecoversKnownCtf)
{
    const Case& c = GetParam();
    ScratchDir dir;
    std::ostringstream make;
    make << "'" ZENK_BUILD_DIR "/make_sample' --out '" << dir / "mic.mrc" << "' --nx " << c.nx << " --ny " << c.ny
         << " --nz " << c.nz << " --apix " << c.apix << " --defu " << c.defu << " --defv " << c.defv << " --angle "
         << c.angle << " --phase " << c.phase << " --mode " << c.mode
         << " --kv 300 --cs 2.7 --ac 0.1 --bfac 60 --snr 0.3 --seed 11 > /dev/null";
    ASSERT_EQ(std::system(make.str().c_str()), 0) << make.str();

    std::vector<std::string> args;
    std::istringstream extra("--apix " + std::to_string(c.apix) + " " + c.zenk_args);
    for (std::string w; extra >> w;) args.push_back(w);
    args.push_back("mic.mrc");
    const apptest::RunResult r = apptest::run_zenk_at_clock(dir.path, args, kFitClock);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(apptest::file_exists(dir / "mic.ctf"));
    ASSERT_TRUE(apptest::file_exists(dir / "mic_EPA.log"));
    const std::string logtext = apptest::read_file(dir / "mic_zenk.log");
    EXPECT_NE(logtext.find("Processing done successfully.\n"), std::string::npos);

    // The STAR row: name, image, U, V, A, kV, Cs, ac, mag, dstep, fom, res[, phase].
    const std::string star = apptest::read_file(dir / "micrographs_all_zenk.star");
    const size_t at = star.find("mic.mrc mic.ctf:mrc");
    ASSERT_NE(at, std::string::npos) << star;
    std::istringstream row(star.substr(at));
    std::string name, image;
    double U, V, A, kv, cs, ac, mag, dstep, fom, res, P = 0;
    row >> name >> image >> U >> V >> A >> kv >> cs >> ac >> mag >> dstep >> fom >> res;
    if (c.phase != 0) row >> P;

    // (U, V, A) and (V, U, A + 90) describe the same CTF.
    double fu = U, fv = V, fa = A;
    if ((c.defu - c.defv) * (U - V) < 0) {
        fu = V;
        fv = U;
        fa = A + 90.0;
    }
    EXPECT_NEAR(fu, c.defu, 0.01 * c.defu) << r.out;
    EXPECT_NEAR(fv, c.defv, 0.01 * c.defv) << r.out;
    if (std::fabs(c.defu - c.defv) >= 300) {
        EXPECT_LE(angle_diff(fa, c.angle), 2.0) << "fitted angle " << A;
    }
    if (c.phase != 0) {
        EXPECT_LE(phase_diff(P, c.phase), 5.0) << "fitted phase " << P;
    }
    EXPECT_GT(res, 2.0 * c.apix - 0.01);
}

const Case kCases[] = {
    {"low_defocus_small_astig", 2048, 2048, 1, 1.0f, 8000, 7700, 12, 0, 2, ""},
    {"mid_defocus", 2048, 2048, 1, 1.06f, 16000, 14500, 75, 0, 2, ""},
    {"high_defocus", 2048, 2048, 1, 1.0f, 40000, 37000, 160, 0, 2, ""},
    {"no_astigmatism_16bit", 2048, 2048, 1, 0.9f, 22000, 22000, 0, 0, 1, ""},
    {"large_astig_4096", 4096, 4096, 1, 1.0f, 25000, 22000, 118, 0, 2, ""},
    {"phase_plate", 2048, 2048, 1, 1.0f, 9000, 8600, 40, 70, 2, "--phase_shift_L 0 --phase_shift_H 180"},
    {"movie_incoherent", 2048, 2048, 6, 1.0f, 14000, 13200, 140, 0, 2, "--mdef_ave_type 1"},
    {"movie_coherent", 2048, 2048, 4, 1.0f, 30000, 28800, 95, 0, 2, "--mdef_ave_type 0"},
};

INSTANTIATE_TEST_SUITE_P(Synthetic, Accuracy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Real particle stacks written by other programs, with published per-particle
// defocus: fitted as stacks with incoherent averaging in a band of 30-8 A, the
// mean defocus must agree with the published one within a few per cent.
// Skipped where the folder of real files is absent.
struct RealStack {
    const char* file;
    const char* options;
    double mean_defocus;  // published, A
};

class RealStacks : public ::testing::TestWithParam<RealStack> {};

void PrintTo(const RealStack& s, std::ostream* os) { *os << s.file; }

TEST_P(RealStacks, MeanDefocusAgreesWithPublishedValues)
{
    const RealStack& s = GetParam();
    const std::string src = std::string(ZENK_TESTDATA_DIR) + "/stacks/" + s.file;
    if (!apptest::file_exists(src)) GTEST_SKIP() << "no real test files";
    ScratchDir dir;
    ASSERT_EQ(std::system(("cp '" + src + "' '" + dir.path + "/'").c_str()), 0);
    std::vector<std::string> args;
    std::istringstream words(std::string(s.options) + " --mdef_ave_type 1 --resL 30 --resH 8");
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back(s.file);
    const apptest::RunResult r = apptest::run_zenk_at_clock(dir.path, args, kFitClock);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string star = apptest::read_file(dir / "micrographs_all_zenk.star");
    const size_t at = star.find(std::string(s.file) + " ");
    ASSERT_NE(at, std::string::npos) << star;
    std::istringstream row(star.substr(at));
    std::string name, image;
    double U = 0, V = 0;
    row >> name >> image >> U >> V;
    EXPECT_NEAR(0.5 * (U + V), s.mean_defocus, 0.04 * s.mean_defocus) << "U " << U << " V " << V;
}

INSTANTIATE_TEST_SUITE_P(Published, RealStacks,
                         ::testing::Values(RealStack{"relion31.mrcs", "--apix 2.806 --cs 0.01 --ac 0.1", 12660},
                                           RealStack{"empiar_10076_7.mrc", "--apix 1.31 --cs 2.7 --ac 0.07", 15060}),
                         [](const ::testing::TestParamInfo<RealStack>& info) { return std::to_string(info.index); });

// U, V and angle of a micrograph's row in the all-micrograph STAR file (all
// zero when the row is missing).
struct RowUVA {
    double U = 0, V = 0, A = 0;
};

RowUVA star_row_uva(const std::string& star, const std::string& micrograph)
{
    RowUVA r;
    const size_t at = star.find(micrograph + " ");
    if (at == std::string::npos) return r;
    std::istringstream row(star.substr(at));
    std::string name, image;
    row >> name >> image >> r.U >> r.V >> r.A;
    return r;
}

// Clocks at which the fit of this small micrograph used to end without its
// astigmatism (14000 / 13800 / 75 fitted as U = V or within 31 A of it, at
// the start angle of about 30 degrees): the fit now keeps it, within 1 % and
// 2 degrees. The kept fit's final values are the last of the log, so a
// resume that rebuilds the STAR row from the log gives the same row.
TEST(StartAngle, AstigmatismIsKeptAtClocksThatLostIt)
{
    ScratchDir dir;
    const double tu = 14000, tv = 13800, ta = 75;
    const std::string make = "'" ZENK_BUILD_DIR "/make_sample' --out '" + dir / "mic.mrc" +
                             "' --nx 1024 --ny 1024 --nz 1 --apix 1.35 --defu 14000 --defv 13800 --angle 75"
                             " --phase 0 --mode 2 --kv 300 --cs 2.7 --ac 0.1 --bfac 60 --snr 0.3 --seed 11 > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const long long clock : {2013LL, 2058LL}) {
        SCOPED_TRACE(testing::Message() << "clock " << clock);
        const apptest::RunResult r = apptest::run_zenk_at_clock(dir.path, {"--apix", "1.35", "mic.mrc"}, clock);
        ASSERT_EQ(r.status, 0) << r.out;
        const RowUVA fit = star_row_uva(apptest::read_file(dir / "micrographs_all_zenk.star"), "mic.mrc");
        double fu = fit.U, fv = fit.V, fa = fit.A;
        if ((tu - tv) * (fu - fv) < 0) {
            std::swap(fu, fv);
            fa += 90.0;
        }
        EXPECT_NEAR(fu, tu, 0.01 * tu) << r.out;
        EXPECT_NEAR(fv, tv, 0.01 * tv) << r.out;
        EXPECT_LE(angle_diff(fa, ta), 2.0) << "fitted angle " << fit.A;

        ASSERT_EQ(std::remove((dir / "micrographs_all_zenk.star").c_str()), 0);
        const apptest::RunResult again =
            apptest::run_zenk_at_clock(dir.path, {"--apix", "1.35", "--do_unfinished", "mic.mrc"}, clock);
        ASSERT_EQ(again.status, 0) << again.out;
        const RowUVA kept = star_row_uva(apptest::read_file(dir / "micrographs_all_zenk.star"), "mic.mrc");
        EXPECT_NEAR(kept.U, fit.U, 0.006);
        EXPECT_NEAR(kept.V, fit.V, 0.006);
        EXPECT_NEAR(kept.A, fit.A, 0.006);
    }
}

} // namespace

namespace {

// Finds each fragment after the previous one; returns the index of the first
// fragment that is missing (or out of order), or -1 when all are in order.
int first_out_of_order(const std::string& text, const std::vector<std::string>& fragments, size_t& at)
{
    at = 0;
    for (size_t k = 0; k < fragments.size(); k++) {
        const size_t p = text.find(fragments[k], at);
        if (p == std::string::npos) return (int)k;
        at = p + fragments[k].size();
    }
    return -1;
}

std::string time_line(const char* stage)
{
    char b[64];
    std::snprintf(b, sizeof b, ">>>>>>TIME<<<<<<%32s: ", stage);
    return b;
}

} // namespace

// One completed micrograph: the log holds the parameter block, the reading
// lines, the 1D-search banner with its table, the fit, the resolution and
// B-factor lines and ends with the completion line; the console shows one
// "." for a single frame, the stage timers in order, the rules of 127 '-' and
// the closing empty line.
TEST(PipelineLayout, SingleFrameLogAndConsole)
{
    ScratchDir dir;
    const std::string make = "'" ZENK_BUILD_DIR "/make_sample' --out '" + dir / "mic.mrc" +
                             "' --nx 1024 --ny 1024 --nz 1 --apix 1.0 --defu 15000 --defv 14000 --angle 30 --phase 0"
                             " --mode 2 --kv 300 --cs 2.7 --ac 0.1 --bfac 60 --snr 0.3 --seed 5 > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const apptest::RunResult r = apptest::run_zenk_at_clock(dir.path, {"--apix", "1.0", "mic.mrc"}, kFitClock);
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string log = apptest::read_file(dir / "mic_zenk.log");
    const std::string banner =
        "* *************************************   1D   SEARCH    ************************************************************ *\n";
    const size_t reading = log.find("Reading file: mic.mrc\n");
    ASSERT_NE(reading, std::string::npos) << log;
    EXPECT_GT(reading, 0u);  // the parameter block comes first
    // The table of the 1D search follows the banner: "%8d %10.3f %10.6f", first trial defL = 5000.
    const std::string head = "Reading file: mic.mrc\n\nReading mic.mrc.\nProcessing file: mic.mrc\n" + banner +
                             "       0   5000.000 ";
    EXPECT_EQ(log.substr(reading, head.size()), head)
        << log.substr(reading, 400);
    size_t at = 0;
    EXPECT_EQ(first_out_of_order(log, {banner, "Final Values\n\n", "Resolution limit estimated by EPA: RES_LIMIT ",
                                       "Estimated Bfactor: B_FACTOR  "},
                                 at),
              -1);
    const std::string done = "Processing done successfully.\n";
    ASSERT_GE(log.size(), done.size());
    EXPECT_EQ(log.substr(log.size() - done.size()), done);

    const std::string rule(127, '-');
    EXPECT_EQ(first_out_of_order(r.out,
                                 {"Reading file: mic.mrc\n.\n" + time_line("READING"), time_line("FFT"),
                                  "Reading mic.mrc.\nProcessing file: mic.mrc\n", time_line("1D SEARCH/2D REFINE"),
                                  time_line("FITTING"), rule + "\nResolution limit estimated by EPA: \033[1m ",
                                  "Estimated Bfactor: \033[1m ", rule + "\n", time_line("VALIDATION"),
                                  time_line("MOVIE/STACK_REFINE"), time_line("LOCAL_REFINE"),
                                  time_line("CTF_CORRECTION"), "Processing done successfully.\n" + rule + "\n\n"},
                                 at),
              -1)
        << r.out;
}

// A movie prints one dot per frame on one line, then a newline, before its
// FFT stage ends.
TEST(PipelineLayout, MovieDotsPerFrame)
{
    ScratchDir dir;
    const std::string make = "'" ZENK_BUILD_DIR "/make_sample' --out '" + dir / "mov.mrc" +
                             "' --nx 512 --ny 512 --nz 5 --apix 1.0 --defu 15000 --defv 14000 --angle 30 --phase 0"
                             " --mode 2 --kv 300 --cs 2.7 --ac 0.1 --bfac 60 --snr 0.3 --seed 6 > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const char* type : {"0", "1"}) {
        const apptest::RunResult r = apptest::run_zenk_at_clock(dir.path, {"--apix", "1.0", "--mdef_ave_type", type, "mov.mrc"}, kFitClock);
        ASSERT_EQ(r.status, 0) << r.out;
        size_t at = 0;
        EXPECT_EQ(first_out_of_order(r.out, {"Reading file: mov.mrc\n" + time_line("READING"),
                                             "s\n.....\n" + time_line("FFT")},
                                     at),
                  -1)
            << "mdef_ave_type " << type << "\n"
            << r.out.substr(0, 2000);
        const std::string log = apptest::read_file(dir / "mov_zenk.log");
        EXPECT_EQ(log.substr(log.size() - 30), "Processing done successfully.\n");
    }
}
