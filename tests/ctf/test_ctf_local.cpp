// Local per-particle refinement: the neighbour weights against their formulas
// worked in double precision, and the whole stage on a synthetic micrograph
// made here from a known CTF (its table, "_local.star" and "_local.ctf" read
// back independently).
#include "ctf/ctf_local.h"

#include "../mrc_bytes.h"
#include "../ref_stats.h"
#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "../test_files.h"

namespace {

using namespace ctf_ref;
using fit_synth::Dev;

std::string temp_dir() { return test_files::temp_dir("local"); }

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

size_t count_of(const std::string& text, const std::string& pattern)
{
    size_t n = 0;
    for (size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern, p + 1)) n++;
    return n;
}

std::string slurp(const std::string& p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(const std::string& p, const std::string& text)
{
    std::ofstream f(p);
    f << text;
}

// Frequency (1/A) of half-spectrum pixel (x, y), nxh columns by ny rows.
double half_freq(int x, int y, int nxh, int ny, double apix)
{
    const double dy = y - ny / 2;
    return std::sqrt(x * x + dy * dy) / (2.0 * (nxh - 1) * apix);
}

double weight2(double d, double R, double s, double k)
{
    return std::exp(-(d * d / (2 * R * R)) * (s * k) * (s * k) / 2);
}

// A micrograph nx x ny whose Fourier transform is white Gaussian noise times
// the CTF of o (A per pixel apix), built by an inverse real transform.
std::vector<float> synth_micrograph(int nx, int ny, double apix, const Optics& o, unsigned seed)
{
    const int nxh = nx / 2 + 1;
    std::vector<float2> F((size_t)nxh * ny);
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int r = 0; r < ny; r++) {
        const int ky = r < ny / 2 ? r : r - ny;
        for (int c = 0; c < nxh; c++) {
            const double fx = c / (nx * apix), fy = ky / (ny * apix);
            const double s = std::sqrt(fx * fx + fy * fy);
            const double t = ctf_at(o, s, std::atan2(fy, fx));
            F[(size_t)r * nxh + c] = make_float2((float)(t * nd(rng)), (float)(t * nd(rng)));
        }
    }
    float2* dF = nullptr;
    float* dI = nullptr;
    cudaMalloc(&dF, F.size() * sizeof(float2));
    cudaMalloc(&dI, (size_t)nx * ny * sizeof(float));
    cudaMemcpy(dF, F.data(), F.size() * sizeof(float2), cudaMemcpyHostToDevice);
    cufftHandle plan;
    cufftPlan2d(&plan, ny, nx, CUFFT_C2R);
    cufftExecC2R(plan, dF, dI);
    cufftDestroy(plan);
    std::vector<float> img((size_t)nx * ny);
    cudaMemcpy(img.data(), dI, img.size() * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(dF);
    cudaFree(dI);
    return img;
}

// A STAR coordinate file with the given particle centres.
std::string star_coords(const std::vector<std::pair<int, int>>& xy)
{
    std::string s = "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n";
    for (auto& p : xy) s += std::to_string(p.first) + " " + std::to_string(p.second) + "\n";
    return s;
}

// One "_local.star" row: the name and its 14 numbers.
struct StarRow {
    std::string name;
    std::vector<double> v;
};

std::vector<StarRow> star_rows(const std::string& path)
{
    std::vector<StarRow> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        StarRow r;
        if (!(ls >> r.name) || r.name[0] == '_' || r.name == "data_" || r.name == "loop_") continue;
        double x;
        while (ls >> x) r.v.push_back(x);
        rows.push_back(r);
    }
    return rows;
}

const char* kStarHead =
    "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCoordinateX #2\n_rlnCoordinateY #3\n_rlnVoltage #4\n"
    "_rlnDefocusU #5\n_rlnDefocusV #6\n_rlnDefocusAngle #7\n_rlnSphericalAberration #8\n"
    "_rlnDetectorPixelSize #9\n_rlnCtfFigureOfMerit #10\n_rlnMagnification #11\n_rlnAmplitudeContrast #12\n"
    "_rlnAutopickFigureOfMerit #13\n_rlnPhaseShift #14\n";

// The stage's settings, with the defaults the tests start from.
struct LocalRun {
    std::string mic;
    const float* image = nullptr;
    int nx = 0, ny = 0;
    int boxtype = 1;
    float radius = 128;
    int bs = 128;
    float overlap = 0.5f;
    int write_ctf = 0, do_EPA = 0, refine_astm = 0;
    float dstep = 5.0f, apix = 2.0f, P = 0, kV = 300, cs = 2.7f, ac = 0.1f;
    float U = 10000, V = 11000, A = 30, CCC = 0.25f, def_err = 3000, bfac = 0, resL = 30, resH = 8;
    int avetype = 0;
    FILE* log = nullptr;
    int status = 0;  // what the stage answered

    std::string go()
    {
        testing::internal::CaptureStdout();
        status = ctf_local_refine(mic.c_str(), "_ombrel.star", image, nx, ny, boxtype, radius, bs, overlap, write_ctf, 0,
                         do_EPA, refine_astm, dstep, apix, P, kV, cs, ac, U, V, A, CCC, def_err, bfac, resL, resH,
                         avetype, log);
        return testing::internal::GetCapturedStdout();
    }
};

// A synthetic 512 x 512 micrograph on the device, shared by the stage tests.
struct Scene {
    static constexpr int N = 512;
    Optics truth;
    Dev* dev = nullptr;
    Scene()
    {
        truth.U = 10000;
        truth.V = 11000;
        truth.A = 30;
        dev = new Dev(synth_micrograph(N, N, 2.0, truth, 7u));
    }
    ~Scene() { delete dev; }
};

Scene& scene()
{
    static Scene s;
    return s;
}

} // namespace

// ------------------------------------------------------------ weights

TEST(LocalWeights, DistanceWeightsFollowTheGaussian)
{
    const std::vector<float> d = {0.f, 64.f, 128.f, 181.02f, 256.f, 700.f, 1024.f};
    const float R = 512.f;
    Dev dd(d), w(d.size() + 1);
    std::vector<float> poison(d.size() + 1, -7.f);
    cudaMemcpy(w.p, poison.data(), poison.size() * sizeof(float), cudaMemcpyHostToDevice);
    hcuda_2ds_fft_amp_local_w1d_gen(w.p, (int)d.size(), dd.p, R);
    const auto got = w.get(d.size() + 1);
    for (size_t i = 0; i < d.size(); i++)
        EXPECT_NEAR(got[i], std::exp(-(double)d[i] * d[i] / (2.0 * R * R)), 1e-6) << "box " << i;
    EXPECT_EQ(got[d.size()], -7.f) << "nothing past the last box";
}

TEST(LocalWeights, DistanceFrequencyMapsPerBox)
{
    struct Case {
        int bs;
        float apix, R, k;
    };
    for (const Case c : {Case{16, 1.0f, 100.f, 5.f}, Case{32, 1.34f, 64.f, 8.f}, Case{64, 2.5f, 300.f, 6.f}}) {
        const int nxh = c.bs / 2 + 1;
        const size_t plane = (size_t)nxh * c.bs;
        const std::vector<float> d = {0.f, 30.f, 90.5f};
        Dev dd(d), w(plane * d.size());
        hcuda_2ds_fft_amp_local_w2ds_gen(w.p, nxh, c.bs, (int)d.size(), dd.p, c.R, c.apix, c.k);
        const auto got = w.get(plane * d.size());
        double worst = 0;
        for (size_t b = 0; b < d.size(); b++)
            for (int y = 0; y < c.bs; y++)
                for (int x = 0; x < nxh; x++) {
                    const double ref = weight2(d[b], c.R, half_freq(x, y, nxh, c.bs, c.apix), c.k);
                    worst = std::max(worst, std::fabs(got[b * plane + (size_t)y * nxh + x] - ref));
                }
        EXPECT_LT(worst, 2e-6) << "bs " << c.bs;

        // The single-distance map and its host twin give the map of that distance.
        Dev one(plane);
        hcuda_2d_fft_amp_local_w2d_gen(one.p, nxh, c.bs, d[2], c.R, c.apix, c.k);
        const auto g1 = one.get(plane);
        std::vector<float> h1(plane);
        cpu_2d_fft_amp_local_w2d_gen(h1.data(), nxh, c.bs, d[2], c.R, c.apix, c.k);
        for (int y = 0; y < c.bs; y++)
            for (int x = 0; x < nxh; x++) {
                const double ref = weight2(d[2], c.R, half_freq(x, y, nxh, c.bs, c.apix), c.k);
                ASSERT_NEAR(g1[(size_t)y * nxh + x], ref, 2e-6);
                ASSERT_NEAR(h1[(size_t)y * nxh + x], ref, 2e-6);
            }
    }
}

TEST(LocalWeights, NoBoxesWriteNothingAndHostProfile)
{
    Dev dd(std::vector<float>{5.f}), w(16);
    std::vector<float> poison(16, -3.f);
    cudaMemcpy(w.p, poison.data(), 16 * sizeof(float), cudaMemcpyHostToDevice);
    hcuda_2ds_fft_amp_local_w2ds_gen(w.p, 2, 8, 0, dd.p, 10.f, 1.f, 5.f);
    hcuda_2ds_fft_amp_local_w1d_gen(w.p, 0, dd.p, 10.f);
    for (float v : w.get(16)) EXPECT_EQ(v, -3.f);

    std::vector<float> prof(33), stack(16, -3.f);
    cpu_2d_fft_amp_local_w1d_gen(prof.data(), 33, 40.f, 100.f, 1.5f, 6.f);
    for (int i = 0; i < 33; i++) EXPECT_NEAR(prof[i], weight2(40, 100, i / (64.0 * 1.5), 6), 2e-6) << i;
    float dist = 1.f;
    cpu_2ds_wgen(stack.data(), 2, 8, 1, &dist, 10.f, 1.f, 5.f);
    for (float v : stack) EXPECT_EQ(v, -3.f);
}

// ------------------------------------------------------------ missing coordinates

TEST(LocalRefine, MissingCoordinateFileWarnsAndWritesNothing)
{
    const std::string dir = temp_dir();
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    const std::string out = r.go();
    const std::string box = dir + "/mic_ombrel.star";
    const std::regex re("^\\x1b\\[41m\\x1b\\[1m\\x1b\\[5mWarning in function ctf_local_refine\\(\\), file ctf on line "
                        "[0-9]+: the box file " +
                        box +
                        " does NOT exsit! Local refinement automatically ignored! Maybe you want to check the option "
                        "'--boxsuffix'  as well\\. \\x1b\\[m\n\n$");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
    EXPECT_FALSE(exists(dir + "/mic_local.star"));
    EXPECT_FALSE(exists(dir + "/mic_local.ctf"));
}

TEST(LocalRefine, UnreadableCoordinateFileWarnsAndWritesNothing)
{
    if (geteuid() == 0) GTEST_SKIP() << "every file is readable for root";
    const std::string dir = temp_dir();
    const std::string box = dir + "/mic_ombrel.star";
    write_text(box, star_coords({{10, 10}}));
    chmod(box.c_str(), 0);
    LocalRun r;
    r.mic = dir + "/mic.mrcs";
    const std::string out = r.go();
    EXPECT_NE(out.find("the box file " + box +
                       " are NOT readable! Local refinement automatically ignored! Maybe you want to check the option "
                       "'--boxsuffix' as well. \x1b[m\n\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(exists(dir + "/mic_local.star"));
}

TEST(LocalRefine, CoordinateFileThatIsNoRegularFileCountsAsMissing)
{
    const std::string dir = temp_dir();
    const std::string box = dir + "/mic_ombrel.star";
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    const std::string out = r.go();
    EXPECT_NE(out.find("the box file " + box + " does NOT exsit! Local refinement automatically ignored!"),
              std::string::npos)
        << out;
    EXPECT_FALSE(exists(dir + "/mic_local.star"));
}

TEST(LocalRefine, ParticlesBeyondTheIntegerRangeAreSkippedWithAWarning)
{
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{2147483647, 100}, {100, -2147483647}}));
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    r.nx = r.ny = 512;
    const std::string out = r.go();
    EXPECT_NE(out.find("2 particles of " + dir + "/mic_ombrel.star with coordinates beyond the 32-bit range skipped!"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Total particle number for local refinement: 0\n"), std::string::npos) << out;
    EXPECT_FALSE(exists(dir + "/mic_local.star"));
}

// A coordinate file that yields no particle leaves no local output at all
// (neither a head-only STAR file nor a header-less stack, and no earlier
// one), with one warning; the log keeps the particle count.
TEST(LocalRefine, NoParticleLeavesNoLocalOutputs)
{
    struct Case {
        const char* what;
        std::string coords;
        const char* reader_warning;  // the reader's own reason, or ""
    };
    const Case cases[] = {
        {"empty table", star_coords({}), ""},
        {"no #N labels", "\ndata_\n\nloop_\n_rlnCoordinateX\n_rlnCoordinateY\n100 100\n200 200\n",
         "no _rlnCoordinateX and _rlnCoordinateY columns"},
        {"every box dropped", star_coords({{2147483647, 100}, {100, -2147483647}}),
         "2 particles of "},
    };
    for (const Case& c : cases) {
        const std::string dir = temp_dir();
        write_text(dir + "/mic_ombrel.star", c.coords);
        // Outputs of an earlier run with particles do not survive either.
        write_text(dir + "/mic_local.star", std::string(kStarHead) + "mic.mrc 1 2 3\n");
        write_text(dir + "/mic_local.ctf", "stale");
        LocalRun r;
        r.mic = dir + "/mic.mrc";
        r.nx = r.ny = 512;
        r.write_ctf = 1;
        FILE* log = std::tmpfile();
        r.log = log;
        const std::string out = r.go();
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_FALSE(exists(dir + "/mic_local.star")) << c.what;
        EXPECT_FALSE(exists(dir + "/mic_local.ctf")) << c.what;
        const std::string reason = ": The coordinate file " + dir + "/mic_ombrel.star yields no particle: no local "
                                   "refinement of " + dir + "/mic.mrc, no " + dir + "/mic_local.star and no " + dir +
                                   "/mic_local.ctf!\n";
        EXPECT_EQ(count_of(out, reason), 1u) << c.what << "\n" << out;
        EXPECT_EQ(count_of(out, "yields no particle"), 1u) << c.what;
        EXPECT_NE(out.find(c.reader_warning), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("Total particle number for local refinement: 0\n"), std::string::npos) << c.what;
        EXPECT_EQ(out.find("Defocus_U"), std::string::npos) << c.what;
        std::rewind(log);
        std::string logged;
        for (int ch; (ch = std::fgetc(log)) != EOF;) logged += (char)ch;
        std::fclose(log);
        EXPECT_EQ(logged, "Total particle number for local refinement: 0\n") << c.what;
    }
}

TEST(LocalRefineDeath, UnsupportedBoxTypesEndTheRunAfterTheStarHead)
{
    // The child must see the parent's temporary folder: fork without re-running.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int type;
        const char* reason;
    };
    for (const Case c : {Case{2, "LOCAL_REFINE_GIVENBOX unsupported in the current version!"},
                         Case{3, "LOCAL_REFINE_AUTOGRID unsupported in the current version!"},
                         Case{0, "unrecognized local_boxtype!"}}) {
        const std::string dir = temp_dir();
        write_text(dir + "/mic_ombrel.star", star_coords({{100, 100}}));
        const std::string mic = dir + "/mic.mrc";
        const std::string pattern = std::string("Error in function ctf_local_refine\\(\\), file ctf on line [0-9]+: ") +
                                    c.reason + "! Exit now!";
        // The messages go to stdout; the child sends them where the check reads.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ctf_local_refine(mic.c_str(), "_ombrel.star", nullptr, 64, 64, c.type, 100, 32, 0.5f, 0, 0, 0, 0, 5, 1,
                                 0, 300, 2.7f, 0.1f, 1e4f, 1e4f, 0, 0.1f, 1000, 0, 30, 8, 0, nullptr);
            },
                    ::testing::ExitedWithCode(1), pattern);
        EXPECT_EQ(slurp(dir + "/mic_local.star"), kStarHead) << c.type;
    }
}

// ------------------------------------------------------------ the stage on a known CTF

// Mean defocus only: from a start 400 A too far, each particle with boxes
// returns to the true mean with the start astigmatism and angle; a particle
// far outside the micrograph keeps the whole-micrograph values.
TEST(LocalRefine, MeanDefocusReturnsToTheTruth)
{
    fit_synth::PinnedSeed pin(2026);
    Scene& sc = scene();
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{256, 256}, {5000, 5000}}));
    for (int avetype : {0, 1, 2}) {
        LocalRun r;
        r.mic = dir + "/mic.mrc";
        r.image = sc.dev->p;
        r.nx = r.ny = Scene::N;
        r.U = 10400;
        r.V = 11400;
        r.A = 30;
        r.avetype = avetype;
        const std::string out = r.go();
        const auto rows = star_rows(dir + "/mic_local.star");
        ASSERT_EQ(rows.size(), 2u) << out;
        for (int k = 0; k < 1; k++) {
            const auto& v = rows[k].v;
            EXPECT_EQ(rows[k].name, r.mic);
            EXPECT_NEAR(0.5 * (v[3] + v[4]), 10500.0, 120.0) << "avetype " << avetype << " particle " << k;
            EXPECT_NEAR(v[4] - v[3], 1000.0, 0.1) << "astigmatism kept";
            EXPECT_EQ(v[5], 30.0) << "angle kept";
            EXPECT_GT(v[8], 0.05) << "CCC";
        }
        // Columns: X Y kV U V A Cs pixel CCC mag ac autopick P.
        const auto& far = rows[1].v;
        const std::vector<double> want = {5000, 5000, 300, 10400, 11400, 30, 2.7, 5, 0.25, 25000, 0.1, 0, 0};
        ASSERT_EQ(far.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(far[i], want[i], 1e-5) << "column " << i;
        EXPECT_NE(out.find("    5000    5000    10400.00    11400.00       30.00    0.250000  Local Values0\n"),
                  std::string::npos)
            << out;
        char line[128];
        std::snprintf(line, sizeof line, "%8d%8d%12.2f%12.2f%12.2f%12.6f  Local Values\n", 256, 256, rows[0].v[3],
                      rows[0].v[4], rows[0].v[5], rows[0].v[8]);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

// Astigmatism and angle as well, from an EMAN ".box" file (centre = corner +
// half the box), with the diagnostic stack.
TEST(LocalRefine, FullRefinementAndDiagnosticStack)
{
    fit_synth::PinnedSeed pin(2026);
    Scene& sc = scene();
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.box", "156 156 200 200\n4000 10 100 100\n100 90 100 100\n");
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    r.image = sc.dev->p;
    r.nx = r.ny = Scene::N;
    r.U = 10300;
    r.V = 10800;
    r.A = 40;
    r.refine_astm = 1;
    r.write_ctf = 1;
    testing::internal::CaptureStdout();
    ctf_local_refine(r.mic.c_str(), "_ombrel.box", r.image, r.nx, r.ny, 1, r.radius, r.bs, r.overlap, 1, 0, 0, 1,
                     r.dstep, r.apix, r.P, r.kV, r.cs, r.ac, r.U, r.V, r.A, r.CCC, r.def_err, r.bfac, r.resL, r.resH,
                     0, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto rows = star_rows(dir + "/mic_local.star");
    ASSERT_EQ(rows.size(), 3u) << out;
    EXPECT_EQ(rows[0].v[0], 256);
    EXPECT_EQ(rows[0].v[1], 256);
    EXPECT_EQ(rows[2].v[0], 150);
    EXPECT_EQ(rows[2].v[1], 140);
    for (int k : {0, 2}) {
        double U = rows[k].v[3], V = rows[k].v[4], A = rows[k].v[5];
        fit_synth::Truth t;
        t.U = sc.truth.U;
        t.V = sc.truth.V;
        fit_synth::align(U, V, A, t);
        EXPECT_NEAR(U, 10000, 150) << "particle " << k;
        EXPECT_NEAR(V, 11000, 150) << "particle " << k;
        EXPECT_NEAR(fit_synth::angle_diff(A, 30), 0, 8) << "particle " << k;
    }
    EXPECT_NE(out.find("    4050      60    10300.00    10800.00       40.00    0.250000  Local Values0\n"),
              std::string::npos)
        << out;

    // The stack: one bs x bs float slice per particle, statistics of slice 0.
    const auto b = mrc_bytes::read_bytes(dir + "/mic_local.ctf");
    const int bs = r.bs, nxh = bs / 2 + 1;
    const size_t plane = (size_t)bs * bs;
    ASSERT_EQ(b.size(), 1024 + 3 * plane * 4);
    EXPECT_EQ(mrc_bytes::i32(b, 0), bs);
    EXPECT_EQ(mrc_bytes::i32(b, 4), bs);
    EXPECT_EQ(mrc_bytes::i32(b, 8), 3);
    EXPECT_EQ(mrc_bytes::i32(b, 12), 2);
    std::vector<float> s0(plane), s1(plane);
    for (size_t i = 0; i < plane; i++) {
        s0[i] = mrc_bytes::f32(b, 1024 + 4 * i);
        s1[i] = mrc_bytes::f32(b, 1024 + 4 * (plane + i));
    }
    double mn = s0[0], mx = s0[0], sum = 0;
    for (float v : s0) {
        mn = std::min(mn, (double)v);
        mx = std::max(mx, (double)v);
        sum += v;
    }
    EXPECT_EQ(mrc_bytes::f32(b, 76), (float)mn);
    EXPECT_EQ(mrc_bytes::f32(b, 80), (float)mx);
    EXPECT_NEAR(mrc_bytes::f32(b, 84), sum / plane, 1e-4);
    EXPECT_EQ(s0[(size_t)(bs / 2) * bs + bs / 2], 0.0f);
    for (float v : s1) ASSERT_EQ(v, 0.0f) << "the particle without boxes has a blank slice";

    // Left half of slice 0: the |CTF| model of the particle's local values,
    // point-mirrored; it follows |CTF| worked here within the band.
    Optics o = sc.truth;
    o.U = rows[0].v[3];
    o.V = rows[0].v[4];
    o.A = rows[0].v[5];
    std::vector<double> got, ref;
    for (int y = 1; y < bs; y++)
        for (int x = 1; x < bs / 2 - 1; x++) {
            // image column x shows the model at (-(bs/2 - 1 - x), -(y - bs/2)) mirrored: frequency of half pixel
            const int hx = bs / 2 - 1 - x, hy = bs - y;
            const double s = half_freq(hx, hy, nxh, bs, r.apix);
            if (s <= 1 / 30.0 + 0.002 || s >= 1 / 8.0 - 0.002) continue;
            got.push_back(s0[(size_t)y * bs + x]);
            ref.push_back(std::fabs(ctf_at(o, s, std::atan2((double)(hy - bs / 2), (double)hx))));
        }
    EXPECT_GT(ref_stats::pearson(got, ref), 0.99);
}

// The neighbour grid's pitch is (1 - overlap) bs: a particle whose own box
// sticks out of the left edge is still refined from the box one pitch to its
// right when that box lies within the radius (70 pixels), and keeps the
// whole-micrograph values when the pitch exceeds the radius.
TEST(LocalRefine, GridPitchFollowsTheOverlap)
{
    Scene& sc = scene();
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{20, 256}}));
    struct Case {
        float overlap;
        const char* tail;
    };
    for (const Case c : {Case{0.5f, "  Local Values\n"}, Case{0.75f, "  Local Values\n"}, Case{0.0f, "  Local Values0\n"},
                         Case{0.4f, "  Local Values0\n"}}) {
        LocalRun r;
        r.mic = dir + "/mic.mrc";
        r.image = sc.dev->p;
        r.nx = r.ny = Scene::N;
        r.radius = 70;
        r.overlap = c.overlap;
        const std::string out = r.go();
        const size_t at = out.find("      20     256");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string row = out.substr(at, out.find('\n', at) + 1 - at);
        EXPECT_EQ(row.substr(row.size() - std::strlen(c.tail)), c.tail) << "overlap " << c.overlap << ": " << row;
    }
}

// An unknown weighting warns once per particle and sums equally.
TEST(LocalRefine, UnknownAverageTypeWarnsAndSumsEqually)
{
    Scene& sc = scene();
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{256, 256}, {300, 200}}));
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    r.image = sc.dev->p;
    r.nx = r.ny = Scene::N;
    r.avetype = 5;
    const std::string out = r.go();
    const std::regex warn("Warning in function ctf_local_refine\\(\\), file ctf on line [0-9]+: Unknown local CTF "
                          "average type! Will use equally average instead!\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), warn), std::sregex_iterator()), 2) << out;
    const auto rows = star_rows(dir + "/mic_local.star");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_NEAR(0.5 * (row.v[3] + row.v[4]), 10500.0, 120.0);
}

// With do_EPA the right half of a slice is the equiphase display: its lower
// rows keep the measured spectrum above 1/resL (the same as without do_EPA up
// to the grey levels), its upper rows show the equiphase profile instead.
TEST(LocalRefine, EquiphaseDisplayInTheSlices)
{
    Scene& sc = scene();
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{256, 256}}));
    std::vector<std::vector<float>> slices;
    for (int epa : {0, 1}) {
        LocalRun r;
        r.mic = dir + "/mic.mrc";
        r.image = sc.dev->p;
        r.nx = r.ny = Scene::N;
        r.write_ctf = 1;
        r.do_EPA = epa;
        r.go();
        const auto b = mrc_bytes::read_bytes(dir + "/mic_local.ctf");
        ASSERT_EQ(b.size(), 1024u + 4u * r.bs * r.bs);
        std::vector<float> s((size_t)r.bs * r.bs);
        for (size_t i = 0; i < s.size(); i++) s[i] = mrc_bytes::f32(b, 1024 + 4 * i);
        slices.push_back(s);
    }
    const int bs = LocalRun().bs;
    std::vector<double> lo0, lo1, up0, up1;
    for (int y = 1; y < bs; y++)
        for (int x = bs / 2 - 1; x < bs; x++) {
            // Below 1/resL the display is blank in every row.
            const int hx = x - bs / 2 + 1, dy = y - bs / 2;
            if (hx * hx + dy * dy <= 10 * 10) continue;
            const size_t i = (size_t)y * bs + x;
            (y > bs / 2 ? lo0 : up0).push_back(slices[0][i]);
            (y > bs / 2 ? lo1 : up1).push_back(slices[1][i]);
        }
    EXPECT_GT(ref_stats::pearson(lo0, lo1), 0.9999);
    EXPECT_LT(ref_stats::pearson(up0, up1), 0.99);
}

// Outputs that cannot be created (a folder in the way) or whose writes do
// not reach the disk (a name linked to /dev/full) are reported with the
// system's reason and answer -1; the run goes on.
TEST(LocalRefine, UnwritableOutputsAreReportedAndAnswerFailure)
{
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{100, 100}}));
    Dev image(std::vector<float>(64 * 64, 1.0f));
    struct Case {
        const char* name;     // the output put out of reach
        bool full;            // linked to /dev/full, else a folder
        int write_ctf;
        std::string message;
    } cases[] = {
        {"mic_local.star", false, 0, "Cannot write to file " + dir + "/mic_local.star: Is a directory!\n"},
        {"mic_local.ctf", false, 1, "Cannot write to file " + dir + "/mic_local.ctf: Is a directory!\n"},
        {"mic_local.star", true, 0, "Writing the file " + dir + "/mic_local.star failed: No space left on device!\n"},
        {"mic_local.ctf", true, 1, "Writing the file " + dir + "/mic_local.ctf failed: No space left on device!\n"},
    };
    for (const Case& c : cases) {
        const std::string target = dir + "/" + c.name;
        ASSERT_EQ(c.full ? symlink("/dev/full", target.c_str()) : mkdir(target.c_str(), 0755), 0) << c.name;
        LocalRun r;
        r.mic = dir + "/mic.mrc";
        r.image = image.p;
        r.nx = r.ny = 64;
        r.bs = 32;
        r.radius = 100;
        r.write_ctf = c.write_ctf;
        const std::string out = r.go();
        EXPECT_EQ(r.status, -1) << c.name << (c.full ? " full" : " folder");
        EXPECT_NE(out.find("Warning in function ctf_local_refine(), file ctf on line "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (c.full)
            unlink(target.c_str());
        else
            rmdir(target.c_str());
        unlink((dir + "/mic_local.star").c_str());
        unlink((dir + "/mic_local.ctf").c_str());
    }
}

// A particle whose local spectrum holds non-finite values gives no usable
// local refinement: its row keeps the micrograph's values, nothing reads
// "nan", and a warning counts it.
TEST(LocalRefine, NonFiniteLocalValuesKeepTheMicrographValues)
{
    fit_synth::PinnedSeed pin(2026);
    Scene& sc = scene();
    const int N = Scene::N;
    std::vector<float> host = sc.dev->get((size_t)N * N);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 200; x++) host[(size_t)y * N + x] = NAN;
    Dev image(host);
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.box", "0 0 100 100\n300 300 100 100\n");
    LocalRun r;
    r.mic = dir + "/mic.mrc";
    r.image = image.p;
    r.nx = r.ny = N;
    r.write_ctf = 1;
    testing::internal::CaptureStdout();
    r.status = ctf_local_refine(r.mic.c_str(), "_ombrel.box", r.image, r.nx, r.ny, 1, r.radius, r.bs, r.overlap,
                                1, 0, 0, 0, r.dstep, r.apix, r.P, r.kV, r.cs, r.ac, r.U, r.V, r.A, r.CCC, r.def_err,
                                r.bfac, r.resL, r.resH, 0, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 0);
    const std::string star = slurp(dir + "/mic_local.star");
    EXPECT_EQ(star.find("nan"), std::string::npos) << star;
    const auto rows = star_rows(dir + "/mic_local.star");
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_EQ(rows[0].v[3], 10000);
    EXPECT_EQ(rows[0].v[4], 11000);
    EXPECT_EQ(rows[0].v[5], 30);
    EXPECT_NE(rows[1].v[3], 10000) << "the clean particle is refined";
    EXPECT_NE(out.find("      50      50    10000.00    11000.00       30.00    0.250000  Local Values0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("1 of 2 particles of " + r.mic + " gave no finite local values with positive defocus; they "
                       "keep the micrograph's values!\n"),
              std::string::npos) << out;
}

TEST(LocalRefineDeath, FailedAllocationsEndTheRun)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string dir = temp_dir();
    write_text(dir + "/mic_ombrel.star", star_coords({{100, 100}}));
    const std::string mic = dir + "/mic.mrc";
#if !defined(__SANITIZE_ADDRESS__)
    // A neighbour stack far beyond any memory: the run ends before any
    // particle is processed. (The address sanitizer's allocator refuses such
    // a request with its own report, so the check is left to plain builds.)
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ctf_local_refine(mic.c_str(), "_ombrel.star", nullptr, 64, 64, 1, 1e7f, 16384, 0.999f, 0, 0, 0, 0, 5, 1, 0,
                             300, 2.7f, 0.1f, 1e4f, 1e4f, 0, 0.1f, 1000, 0, 30, 8, 0, nullptr);
        },
        ::testing::ExitedWithCode(1),
        "Error in function ctf_local_refine\\(\\), file ctf on line [0-9]+: GPU memory allocation failed! Exit now!");
#endif
}
