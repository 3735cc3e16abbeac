// Per-window refinement of movies and stacks: recovery of a known defocus
// drift from synthetic frames, the straight-line fit over the windows, window
// numbering, and the table texts of the log and the console.
#include "ctf/ctf_movie.h"

#include "ctf/ctf_records.h"
#include "ctf_reference.h"
#include "fit_synth.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ctf_ref::kPi;
using ctf_ref::Optics;

const char* const kBanner = "# ####################################,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,\n";
const char* const kHeadPlain = "\n   Defocus_U   Defocus_V       Angle        CCC\n";
const char* const kHeadPhase = "\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n";

// One n x n frame: white noise filtered by the CTF of o times exp(-B s^2/4)
// (columns carry kx, rows ky, the angle from kx towards ky), plus white noise
// of standard deviation noise.
std::vector<float> make_frame(int n, double apix, const Optics& o, double B, double noise, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    const int nh = n / 2 + 1;
    std::vector<float> img((size_t)n * n);
    for (auto& v : img) v = (float)nd(rng);
    fftwf_complex* F = fftwf_alloc_complex((size_t)n * nh);
    fftwf_plan fw = fftwf_plan_dft_r2c_2d(n, n, img.data(), F, FFTW_ESTIMATE);
    fftwf_execute(fw);
    fftwf_destroy_plan(fw);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < nh; x++) {
            const double kx = x / (n * apix), ky = (y < n / 2 ? y : y - n) / (n * apix);
            const double s = std::sqrt(kx * kx + ky * ky);
            const double w = ctf_ref::ctf_at(o, s, std::atan2(ky, kx)) * std::exp(-B * s * s / 4.0) / (n * n);
            F[(size_t)y * nh + x][0] *= (float)w;
            F[(size_t)y * nh + x][1] *= (float)w;
        }
    fftwf_plan bw = fftwf_plan_dft_c2r_2d(n, n, F, img.data(), FFTW_ESTIMATE);
    fftwf_execute(bw);
    fftwf_destroy_plan(bw);
    fftwf_free(F);
    for (auto& v : img) v += (float)(noise * nd(rng));
    return img;
}

struct Row {
    float U, V, A, P, C;
    int no;
};

struct StageRun {
    std::string out, log;
    std::vector<Row> windows, fitted;
};

// Splits text into lines without their newlines.
std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

struct Args {
    int nx = 256, ny = 256, nz = 3;
    float apix = 1.5f;
    int box = 128, step = 64, conv = 12;
    float P = 0, kV = 300, cs = 2.7f, ac = 0.1f;
    float U = 10400, V = 9600, A = 30, CCC = 0.25f;
    float bfac = 100, resL = 30, resH = 6, def_err = 1000;
    int ave_type = 1, aveN = 3, fit = 0, astm = 0, phase = 0;
};

// Runs the stage on the frames, capturing console and log, and reads back
// the window rows and the fitted rows.
StageRun run_stage(std::vector<float>& frames, const Args& a)
{
    CTF_REF_CONTROL ctrl;
    ctf_ref_control_init(ctrl);
    ctrl.refine_phase_shift = a.phase;
    FILE* log = tmpfile();
    testing::internal::CaptureStdout();
    const int rc = ctf_movie_stack_refine(frames.empty() ? nullptr : frames.data(), a.nx, a.ny, a.nz, a.apix, a.box,
                                          a.step, a.conv, a.P, a.kV, a.cs, a.ac, a.U, a.V, a.A, a.CCC, a.bfac,
                                          a.resL, a.resH, a.def_err, log, a.ave_type, a.aveN, a.fit, a.astm, ctrl);
    fflush(stdout);
    StageRun r;
    r.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    rewind(log);
    for (int ch; (ch = fgetc(log)) != EOF;) r.log.push_back((char)ch);
    fclose(log);
    for (const std::string& l : lines_of(r.log)) {
        Row w{};
        if (l.find("  STACK CTF Value ") != std::string::npos) {
            if (a.phase)
                EXPECT_EQ(sscanf(l.c_str(), "%f%f%f%f%f  STACK CTF Value %d", &w.U, &w.V, &w.A, &w.P, &w.C, &w.no),
                          6);
            else
                EXPECT_EQ(sscanf(l.c_str(), "%f%f%f%f  STACK CTF Value %d", &w.U, &w.V, &w.A, &w.C, &w.no), 5);
            r.windows.push_back(w);
        } else if (l.find(" STACK CTF Value ") != std::string::npos) {
            EXPECT_EQ(sscanf(l.c_str(), "%f%f%f%f STACK CTF Value %d", &w.U, &w.V, &w.A, &w.C, &w.no), 5);
            r.fitted.push_back(w);
        }
    }
    return r;
}

// A stack whose defocus drifts by dz per frame (U and V together).
std::vector<float> drifting_stack(const Args& a, double U0, double V0, double A0, double dz, double noise)
{
    std::vector<float> frames;
    for (int j = 0; j < a.nz; j++) {
        Optics o;
        o.kV = a.kV;
        o.cs = a.cs;
        o.ac = a.ac;
        o.U = U0 + dz * j;
        o.V = V0 + dz * j;
        o.A = A0;
        const std::vector<float> f = make_frame(a.nx, a.apix, o, 50.0, noise, 100 + j);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    return frames;
}

} // namespace

// A defocus drift of 60 A per frame is followed window by window, and the
// straight-line fit recovers it for every frame.
TEST(CtfMovie, FollowsDefocusDriftAndFitsLine)
{
    fit_synth::PinnedSeed pin(2026);
    Args a;
    a.nx = a.ny = 512;
    a.nz = 7;
    a.aveN = 3;
    a.fit = 1;
    a.U = 10700;  // whole-stack start, 120 A above the middle frame
    a.V = 9900;
    std::vector<float> frames = drifting_stack(a, 10400, 9600, 30, 60, 0.5);
    const StageRun r = run_stage(frames, a);

    ASSERT_EQ(r.windows.size(), 5u);
    for (size_t w = 0; w < r.windows.size(); w++) {
        const Row& row = r.windows[w];
        const int c = (int)w + 1;
        EXPECT_EQ(row.no, c);
        EXPECT_NEAR(row.U, 10400 + 60 * c, 30) << "window " << c;
        EXPECT_NEAR(row.V, 9600 + 60 * c, 30) << "window " << c;
        EXPECT_NEAR(row.V - row.U, -800.0f, 1.0f);  // astigmatism held
        EXPECT_FLOAT_EQ(row.A, 30.0f);             // whole-micrograph angle repeated
        EXPECT_GT(row.C, 0.2f);
    }
    ASSERT_EQ(r.fitted.size(), 7u);
    for (int f = 0; f < 7; f++) {
        EXPECT_EQ(r.fitted[f].no, f + 1);
        EXPECT_NEAR(r.fitted[f].U, 10400 + 60 * f, 30) << "frame " << f;
        EXPECT_NEAR(r.fitted[f].V, 9600 + 60 * f, 30) << "frame " << f;
        EXPECT_NEAR(r.fitted[f].A, 30.0f, 0.01f);
    }
    // The fitted rows lie on one straight line.
    const float slope = r.fitted[6].U - r.fitted[5].U;
    EXPECT_NEAR(slope, 60.0f, 12.0f);
    for (int f = 1; f < 7; f++) EXPECT_NEAR(r.fitted[f].U - r.fitted[f - 1].U, slope, 0.02f);
    // The log and the console carry the same rows.
    for (const std::string& l : lines_of(r.log))
        if (l.find("STACK CTF Value") != std::string::npos) {
            EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << l;
        }
}

// With astigmatism refinement the window angle comes from the local refiner
// and moves from a wrong start, on either side, to the true angle.
TEST(CtfMovie, RefinesAngleWithAstigmatism)
{
    fit_synth::PinnedSeed pin(2026);
    Args a;
    a.nz = 3;
    a.nx = a.ny = 512;
    a.astm = 1;
    a.U = 10600;
    a.V = 9600;
    std::vector<float> frames = drifting_stack(a, 10500, 9500, 30, 0, 0.5);
    for (float A0 : {37.0f, 23.0f}) {
        a.A = A0;
        const StageRun r = run_stage(frames, a);
        ASSERT_EQ(r.windows.size(), 1u);
        double A = r.windows[0].A;
        if (A > 90) A -= 180;  // the angle is folded into [-90, 90)
        EXPECT_NEAR(A, 30.0, 3.0) << "start " << A0;
        // The closing mean-only pass starts again from the whole-micrograph
        // values: mean 10100 refined to the true 10000, astigmatism held.
        EXPECT_NEAR((r.windows[0].U + r.windows[0].V) / 2, 10000, 40);
        EXPECT_NEAR(r.windows[0].U - r.windows[0].V, 1000.0f, 1.0f);
    }
}

// Window numbering and row layout: nz = 24, aveN = 7 gives windows with
// middle frames 3 .. 20 and fitted rows 1 .. 24; the console shows one dot
// per frame of each window.
TEST(CtfMovie, WindowNumberingAndPhaseLayout)
{
    Args a;
    a.nx = a.ny = 128;
    a.box = 64;
    a.step = 32;
    a.conv = 8;
    a.nz = 24;
    a.aveN = 7;
    a.fit = 1;
    a.phase = 1;
    a.P = 45.5f;
    a.U = a.V = 10000;
    a.def_err = 0;  // the mean is frozen: every window returns the start
    std::vector<float> frames = drifting_stack(a, 10000, 10000, 0, 0, 0.5);
    const StageRun r = run_stage(frames, a);

    ASSERT_EQ(r.windows.size(), 18u);
    for (int w = 0; w < 18; w++) {
        EXPECT_EQ(r.windows[w].no, w + 3);
        EXPECT_FLOAT_EQ(r.windows[w].P, 45.5f);
        EXPECT_FLOAT_EQ(r.windows[w].U, 10000.0f);
        EXPECT_FLOAT_EQ(r.windows[w].V, 10000.0f);
        EXPECT_NE(r.out.find("\n# " + std::to_string(w + 3) + " .......\n"), std::string::npos);
    }
    ASSERT_EQ(r.fitted.size(), 24u);
    for (int f = 0; f < 24; f++) {
        EXPECT_EQ(r.fitted[f].no, f + 1);
        EXPECT_FLOAT_EQ(r.fitted[f].U, 10000.0f);
    }
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
    EXPECT_EQ(r.out.compare(strlen(kBanner), strlen(kHeadPhase), kHeadPhase), 0);
    EXPECT_EQ(r.log.rfind(kHeadPhase, 0), 0u);
    // The window table ends with an empty line before the fitted table.
    EXPECT_NE(r.log.find("STACK CTF Value 20\n\nLinear fitted stack/movie CTF values:\n"), std::string::npos);
    EXPECT_NE(r.out.find("STACK CTF Value 20\n\nLinear fitted stack/movie CTF values:\n"), std::string::npos);
    // Row widths: four 12-wide fields and the CCC, or four 13-wide fitted fields.
    for (const std::string& l : lines_of(r.log)) {
        if (l.find("  STACK CTF Value ") != std::string::npos) {
            EXPECT_EQ(l.find("  STACK"), 60u) << l;
        } else if (l.find(" STACK CTF Value ") != std::string::npos) {
            EXPECT_EQ(l.find(" STACK"), 52u) << l;
        }
    }
}

// The exact log and console of one window without the fit, with every byte
// outside the numbers fixed.
TEST(CtfMovie, OneWindowExactLayout)
{
    Args a;
    a.nx = a.ny = 128;
    a.box = 64;
    a.step = 32;
    a.conv = 8;
    a.nz = 3;
    a.aveN = 3;
    a.U = 12000;
    a.V = 11000;
    a.A = 12.5f;
    a.def_err = 0;
    std::vector<float> frames = drifting_stack(a, 12000, 11000, 12.5, 0, 0.5);
    const StageRun r = run_stage(frames, a);
    ASSERT_EQ(r.windows.size(), 1u);
    char row[256];
    snprintf(row, sizeof row, "%12.2f%12.2f%12.2f%12.6f  STACK CTF Value %d\n", 12000.0, 11000.0, 12.5,
             r.windows[0].C, 1);
    EXPECT_EQ(r.log, std::string(kHeadPlain) + "\n" + row + "\n");
    EXPECT_EQ(r.out, std::string(kBanner) + kHeadPlain + "\n# 1 ...\n" + row + "\n");
}

// Only incoherent averaging (type 1) refines; any other type writes the
// banner and the header alone, in either row layout.
TEST(CtfMovie, OtherAveragingTypesWriteHeaderOnly)
{
    struct Case {
        int ave_type, phase;
        const char* head;
    } cases[] = {{0, 0, kHeadPlain}, {0, 1, kHeadPhase}, {2, 0, kHeadPlain}, {-1, 1, kHeadPhase}};
    for (const Case& c : cases) {
        Args a;
        a.nz = 4;
        a.fit = 1;
        a.ave_type = c.ave_type;
        a.phase = c.phase;
        std::vector<float> frames((size_t)a.nx * a.ny * a.nz, 1.0f);
        const StageRun r = run_stage(frames, a);
        EXPECT_EQ(r.out, std::string(kBanner) + c.head) << c.ave_type;
        EXPECT_EQ(r.log, c.head) << c.ave_type;
    }
}

// Fewer frames than a window: no window rows, and the fitted rows (one per
// frame) hold the whole-micrograph values since no line can be drawn.
TEST(CtfMovie, FewerFramesThanWindow)
{
    Args a;
    a.nz = 3;
    a.aveN = 7;
    a.fit = 1;
    a.U = 15000;
    a.V = 14000;
    a.A = 20;
    a.CCC = 0.5f;
    std::vector<float> frames((size_t)a.nx * a.ny * a.nz, 1.0f);
    const StageRun r = run_stage(frames, a);
    const char* fitted_rows = "Linear fitted stack/movie CTF values:\n"
                              "     15000.00     14000.00        20.00         0.50 STACK CTF Value 1\n"
                              "     15000.00     14000.00        20.00         0.50 STACK CTF Value 2\n"
                              "     15000.00     14000.00        20.00         0.50 STACK CTF Value 3\n";
    EXPECT_EQ(r.log, std::string(kHeadPlain) + "\n" + fitted_rows);
    EXPECT_EQ(r.out, std::string(kBanner) + kHeadPlain + "\n" + fitted_rows);
}

// One window only (nz = aveN): the fitted rows repeat that window's values.
TEST(CtfMovie, SingleWindowFitIsFlat)
{
    Args a;
    a.nx = a.ny = 128;
    a.box = 64;
    a.step = 32;
    a.conv = 8;
    a.nz = 3;
    a.aveN = 3;
    a.fit = 1;
    std::vector<float> frames = drifting_stack(a, 10400, 9600, 30, 0, 0.5);
    const StageRun r = run_stage(frames, a);
    ASSERT_EQ(r.windows.size(), 1u);
    ASSERT_EQ(r.fitted.size(), 3u);
    for (const Row& f : r.fitted) {
        EXPECT_NEAR(f.U, r.windows[0].U, 0.006f);
        EXPECT_NEAR(f.V, r.windows[0].V, 0.006f);
        EXPECT_NEAR(f.A, r.windows[0].A, 0.006f);
        EXPECT_FALSE(std::isnan(f.C));
    }
}

// A fit order above 1 is refused on the console after the window table.
TEST(CtfMovie, NonLinearFitRefused)
{
    Args a;
    a.nz = 2;
    a.aveN = 3;
    a.fit = 2;
    std::vector<float> frames((size_t)a.nx * a.ny * a.nz, 1.0f);
    const StageRun r = run_stage(frames, a);
    EXPECT_EQ(r.out, std::string(kBanner) + kHeadPlain + "\n" +
                         "Does not support non-linear fitting of particle stack defocus in the current version\n");
    EXPECT_EQ(r.log, std::string(kHeadPlain) + "\n");
}

// A single-frame micrograph has no frame stack: the stage says so and reads nothing.
TEST(CtfMovie, SingleFrameSkipped)
{
    Args a;
    a.nz = 1;
    std::vector<float> none;
    const StageRun r = run_stage(none, a);
    const std::string msg = "Movie/stack CTF refinement skipped: the micrograph has a single frame.\n";
    EXPECT_EQ(r.out, msg);
    EXPECT_EQ(r.log, msg);
}
