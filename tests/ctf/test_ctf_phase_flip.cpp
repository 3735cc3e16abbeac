// Phase flipping: the sign pattern against a double-precision CTF at the
// physical frequencies kx / (nx apix), ky / (ny apix); the whole operation
// against a direct double-precision DFT, flip and inverse DFT; the "_pf.mrc"
// file read back at its plain byte offsets; names; fatal lines.
#include "ctf/ctf_phase_flip.h"

#include "../mrc_bytes.h"
#include "ctf_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>
#include "../test_files.h"

namespace {

using ctf_ref::Optics;
using cd = std::complex<double>;

std::string temp_dir() { return test_files::temp_dir("pflip"); }

// Signed frequency index of DFT index u of an axis of n samples.
int signed_index(int u, int n) { return u < (n + 1) / 2 ? u : u - n; }

// Frequency index pair at which the flip of half-spectrum element (x, y) is
// judged: (x, signed row), and on the highest column of an even width the
// pair (nx/2, ky) and its mate (nx/2, -ky) share the sign taken at -|ky|.
void half_index(int x, int y, int nx, int ny, int& kx, int& ky)
{
    kx = x;
    ky = signed_index(y, ny);
    if (2 * x == nx) ky = -std::abs(ky);
}

// CTF (no envelope) at frequency index (kx, ky) of an nx x ny image.
double ref_ctf(const Optics& o, int kx, int ky, int nx, int ny, double apix)
{
    const double sx = kx / (nx * apix), sy = ky / (ny * apix);
    return ctf_ref::ctf_at(o, std::sqrt(sx * sx + sy * sy), std::atan2(sy, sx));
}

struct DevC {
    float2* p = nullptr;
    explicit DevC(size_t n) { cudaMalloc(&p, n * sizeof(float2)); }
    ~DevC() { cudaFree(p); }
};

std::vector<float> random_image(int nx, int ny, unsigned seed)
{
    std::vector<float> v((size_t)nx * ny);
    srand(seed);
    for (float& x : v) x = (float)(rand() / 2147483648.0) * 2.0f - 1.0f;
    return v;
}

// Direct DFT of a real image, every element multiplied by the sign of the
// CTF (negated where CTF <= 0), inverse DFT, divided by nx ny.
std::vector<double> ref_flip(const std::vector<float>& img, int nx, int ny, double apix, const Optics& o)
{
    const double pi = ctf_ref::kPi;
    std::vector<cd> F((size_t)nx * ny);
    for (int v = 0; v < ny; v++)
        for (int u = 0; u < nx; u++) {
            cd acc = 0;
            for (int y = 0; y < ny; y++)
                for (int x = 0; x < nx; x++)
                    acc += (double)img[(size_t)y * nx + x] *
                           std::polar(1.0, -2 * pi * ((double)u * x / nx + (double)v * y / ny));
            // A real image's flipped spectrum is Hermitian: elements right of
            // the stored half take the sign of their mate (-k).
            int kx, ky;
            if (2 * u <= nx)
                half_index(u, v, nx, ny, kx, ky);
            else
                half_index(nx - u, (ny - v) % ny, nx, ny, kx, ky);
            const double c = ref_ctf(o, kx, ky, nx, ny, apix);
            F[(size_t)v * nx + u] = c > 0 ? acc : -acc;
        }
    std::vector<double> out((size_t)nx * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            cd acc = 0;
            for (int v = 0; v < ny; v++)
                for (int u = 0; u < nx; u++)
                    acc += F[(size_t)v * nx + u] *
                           std::polar(1.0, 2 * pi * ((double)u * x / nx + (double)v * y / ny));
            out[(size_t)y * nx + x] = acc.real() / ((double)nx * ny);
        }
    return out;
}

float* to_device(const std::vector<float>& v)
{
    float* p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(float));
    cudaMemcpy(p, v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice);
    return p;
}

std::vector<float> from_device(const float* p, size_t n)
{
    std::vector<float> v(n);
    cudaMemcpy(v.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost);
    return v;
}

struct FlipCase {
    const char* name;
    int nx, ny;
    double apix;
    Optics o;
};

Optics optics(double P, double ac, double U, double V, double A)
{
    Optics o;
    o.kV = 300;
    o.cs = 2.7;
    o.P = P;
    o.ac = ac;
    o.U = U;
    o.V = V;
    o.A = A;
    return o;
}

// ------------------------------------------------------------ kernel

// Every element keeps or flips its sign exactly as the double-precision CTF
// at its physical frequency says (elements within rounding of a CTF zero
// are not judged); sizes include non-square and odd ones.
TEST(PhaseFlipKernel, SignPatternMatchesReferenceCtf)
{
    const FlipCase cases[] = {
        {"square even, round", 64, 64, 1.2, optics(0, 0, 15000, 15000, 0)},
        {"square even, astigmatic", 64, 64, 1.0, optics(0, 0.1, 18000, 14000, 35)},
        {"non-square", 96, 48, 1.1, optics(0, 0.07, 20000, 16000, -20)},
        {"odd both", 45, 33, 1.3, optics(30, 0.1, 12000, 9000, 70)},
        {"odd width, even height", 51, 40, 0.9, optics(90, 0.0, 25000, 24000, 10)},
    };
    for (const FlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int nxh = c.nx / 2 + 1;
        const size_t n = (size_t)nxh * c.ny;
        std::vector<float2> h(n);
        for (size_t i = 0; i < n; i++) h[i] = make_float2(1.0f + (float)(i % 7), -2.0f - (float)(i % 5));
        DevC in(n), out(n);
        cudaMemcpy(in.p, h.data(), n * sizeof(float2), cudaMemcpyHostToDevice);
        ASSERT_EQ(hcuda_2d_half_phase_flip(in.p, out.p, (float)c.apix, c.nx, c.ny, (float)c.o.P, (float)c.o.kV,
                                           (float)c.o.cs, (float)c.o.ac, (float)c.o.U, (float)c.o.V,
                                           (float)c.o.A),
                  cudaSuccess);
        std::vector<float2> r(n);
        cudaMemcpy(r.data(), out.p, n * sizeof(float2), cudaMemcpyDeviceToHost);
        int judged = 0, flipped = 0, wrong = 0;
        for (int y = 0; y < c.ny; y++)
            for (int x = 0; x < nxh; x++) {
                const size_t i = (size_t)y * nxh + x;
                int kx, ky;
                half_index(x, y, c.nx, c.ny, kx, ky);
                const double ctf = ref_ctf(c.o, kx, ky, c.nx, c.ny, c.apix);
                if (std::fabs(ctf) < 1e-3 && !(x == 0 && y == 0)) continue;
                judged++;
                const float sgn = ctf > 0 ? 1.0f : -1.0f;
                if (sgn < 0) flipped++;
                if (r[i].x != sgn * h[i].x || r[i].y != sgn * h[i].y) wrong++;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(judged, (int)n * 9 / 10);
        EXPECT_GT(flipped, judged / 5);
        EXPECT_LT(flipped, judged * 4 / 5);
    }
}

// Zero frequency with no phase shift: the CTF is ac there, so it keeps its
// sign for ac > 0 and is negated for ac = 0 (a CTF of exactly 0 negates).
TEST(PhaseFlipKernel, ZeroFrequencyFollowsAmplitudeContrast)
{
    const struct { float ac; float expect; } rows[] = {{0.1f, 1.0f}, {0.0f, -1.0f}};
    for (const auto& row : rows) {
        const int nx = 16, ny = 16, n = (nx / 2 + 1) * ny;
        std::vector<float2> h(n, make_float2(3.0f, -4.0f));
        DevC d(n);
        cudaMemcpy(d.p, h.data(), n * sizeof(float2), cudaMemcpyHostToDevice);
        ASSERT_EQ(hcuda_2d_half_phase_flip(d.p, d.p, 1.0f, nx, ny, 0.0f, 300.0f, 2.7f, row.ac, 20000.0f, 20000.0f,
                                           0.0f),
                  cudaSuccess);
        float2 z;
        cudaMemcpy(&z, d.p, sizeof(float2), cudaMemcpyDeviceToHost);
        EXPECT_EQ(z.x, 3.0f * row.expect) << "ac " << row.ac;
        EXPECT_EQ(z.y, -4.0f * row.expect) << "ac " << row.ac;
    }
}

// ------------------------------------------------------------ whole operation

// The flipped image equals a direct DFT, sign flip and inverse DFT in double
// precision, in device memory and in the written file.
TEST(PhaseFlipWrite, MatchesDirectDftReference)
{
    const FlipCase cases[] = {
        {"square even", 24, 24, 1.5, optics(0, 0.1, 3000, 2500, 0)},
        {"square even, astigmatic", 24, 24, 1.5, optics(0, 0.1, 3000, 2400, 35)},
        {"non-square even", 28, 18, 1.2, optics(20, 0.07, 2500, 2000, -55)},
        {"odd both, astigmatic", 21, 15, 1.4, optics(0, 0.1, 3500, 2600, 40)},
        {"odd width, even height", 19, 16, 1.3, optics(45, 0.1, 2800, 2300, 15)},
        {"even width, odd height", 20, 17, 1.3, optics(0, 0.1, 2600, 3100, 120)},
    };
    const std::string dir = temp_dir();
    for (const FlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = (size_t)c.nx * c.ny;
        const std::vector<float> img = random_image(c.nx, c.ny, 7u + (unsigned)c.nx);
        const std::vector<double> ref = ref_flip(img, c.nx, c.ny, c.apix, c.o);
        float* dev = to_device(img);
        std::string path = dir + "/m" + std::to_string(c.nx) + "x" + std::to_string(c.ny) + ".mrc";
        testing::internal::CaptureStdout();
        EXPECT_EQ(ctf_phase_flip_write_mrcf(&path[0], dev, c.nx, c.ny, (float)c.apix, (float)c.o.P, (float)c.o.kV,
                                            (float)c.o.cs, (float)c.o.ac, (float)c.o.U, (float)c.o.V,
                                            (float)c.o.A),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), path + " flipping phase ...\n");
        const std::vector<float> got = from_device(dev, n);
        cudaFree(dev);

        // The flip moves a sizeable part of the image.
        double moved = 0;
        for (size_t i = 0; i < n; i++) moved = std::max(moved, std::fabs(ref[i] - img[i]));
        EXPECT_GT(moved, 0.1);

        double err = 0;
        for (size_t i = 0; i < n; i++) err = std::max(err, std::fabs(got[i] - ref[i]));
        EXPECT_LT(err, 2e-5);

        const std::string out = path.substr(0, path.size() - 4) + "_pf.mrc";
        const auto bytes = mrc_bytes::read_bytes(out);
        ASSERT_EQ(bytes.size(), 1024 + n * 4);
        const auto h = mrc_bytes::raw_head(bytes);
        EXPECT_EQ(h.nx, c.nx);
        EXPECT_EQ(h.ny, c.ny);
        EXPECT_EQ(h.nz, 1);
        EXPECT_EQ(h.mode, 2);
        // The cell states the pixel size: nx x ny samples over nx apix x
        // ny apix angstroms; the single section keeps its unit cell in z.
        EXPECT_EQ(mrc_bytes::i32(bytes, 28), c.nx);
        EXPECT_EQ(mrc_bytes::i32(bytes, 32), c.ny);
        EXPECT_EQ(mrc_bytes::i32(bytes, 36), 1);
        EXPECT_FLOAT_EQ(mrc_bytes::f32(bytes, 40) / c.nx, (float)c.apix);
        EXPECT_FLOAT_EQ(mrc_bytes::f32(bytes, 44) / c.ny, (float)c.apix);
        EXPECT_EQ(mrc_bytes::f32(bytes, 48), 1.0f);
        const std::vector<float> file = mrc_bytes::floats(bytes, 1024, n);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(file[i], got[i]) << "pixel " << i;
        std::remove(out.c_str());
    }
    rmdir(dir.c_str());
}

// Flipping twice with the same parameters gives the input back.
TEST(PhaseFlipWrite, TwiceIsIdentity)
{
    const int nx = 40, ny = 30;
    const std::vector<float> img = random_image(nx, ny, 99u);
    float* dev = to_device(img);
    const std::string dir = temp_dir();
    std::string path = dir + "/twice.mrc";
    testing::internal::CaptureStdout();
    for (int k = 0; k < 2; k++)
        ctf_phase_flip_write_mrcf(&path[0], dev, nx, ny, 1.1f, 10.0f, 300.0f, 2.7f, 0.1f, 9000.0f, 7000.0f, 25.0f);
    testing::internal::GetCapturedStdout();
    const std::vector<float> got = from_device(dev, (size_t)nx * ny);
    cudaFree(dev);
    double err = 0;
    for (size_t i = 0; i < got.size(); i++) err = std::max(err, (double)std::fabs(got[i] - img[i]));
    EXPECT_LT(err, 1e-5);
    std::remove((dir + "/twice_pf.mrc").c_str());
    rmdir(dir.c_str());
}

// Output names: a final ".mrc" or ".mrcs" is replaced, any other name kept whole.
TEST(PhaseFlipWrite, OutputNames)
{
    const struct { const char* in; const char* out; } rows[] = {
        {"m.mrcs", "m_pf.mrc"}, {"m.tif", "m.tif_pf.mrc"}, {"m.mrc", "m_pf.mrc"}, {"a.mrc.b", "a.mrc.b_pf.mrc"}};
    const std::string dir = temp_dir();
    const int nx = 8, ny = 8;
    for (const auto& row : rows) {
        std::vector<float> img((size_t)nx * ny, 1.0f);
        float* dev = to_device(img);
        std::string path = dir + "/" + row.in;
        testing::internal::CaptureStdout();
        ctf_phase_flip_write_mrcf(&path[0], dev, nx, ny, 1.0f, 0.0f, 300.0f, 2.7f, 0.1f, 10000.0f, 10000.0f, 0.0f);
        testing::internal::GetCapturedStdout();
        cudaFree(dev);
        const std::string out = dir + "/" + row.out;
        EXPECT_TRUE(mrc_bytes::readable(out)) << row.in;
        std::remove(out.c_str());
    }
    rmdir(dir.c_str());
}

// No device memory is left behind.
TEST(PhaseFlipWrite, ReleasesItsWorkArrays)
{
    const int nx = 16, ny = 12;
    std::vector<float> img((size_t)nx * ny, 0.5f);
    float* dev = to_device(img);
    const size_t before = zk::live_allocations();
    const std::string dir = temp_dir();
    std::string path = dir + "/leak.mrc";
    testing::internal::CaptureStdout();
    ctf_phase_flip_write_mrcf(&path[0], dev, nx, ny, 1.0f, 0.0f, 300.0f, 2.7f, 0.1f, 10000.0f, 10000.0f, 0.0f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(zk::live_allocations(), before);
    cudaFree(dev);
    std::remove((dir + "/leak_pf.mrc").c_str());
    rmdir(dir.c_str());
}

// ------------------------------------------------------------ failures
// The messages go to standard output; the child sends them to the checked stream.

// A plan the FFT library refuses (one row) ends the run with the standard
// fatal line and writes nothing.
TEST(PhaseFlipDeathTest, RefusedPlanIsFatal)
{
    const std::string dir = temp_dir();
    std::string path = dir + "/row.mrc";
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            std::vector<float> img(16, 1.0f);
            float* dev = to_device(img);
            ctf_phase_flip_write_mrcf(&path[0], dev, 16, 1, 1.0f, 0.0f, 300.0f, 2.7f, 0.1f, 1e4f, 1e4f, 0.0f);
        },
        testing::ExitedWithCode(1),
        "Error in function ctf_phase_flip_write_mrcf\\(\\), file ctf on line [0-9]+: FFT plan creation failed! "
        "Exit now!");
    EXPECT_FALSE(mrc_bytes::readable(dir + "/row_pf.mrc"));
    rmdir(dir.c_str());
}

// An output that cannot be created, or whose writes do not reach the disk
// (a name linked to /dev/full), is reported with the system's reason and
// answers -1; the run goes on.
TEST(PhaseFlip, UnwritableOutputIsReportedAndAnswersFailure)
{
    const std::string dir = temp_dir();
    ASSERT_EQ(symlink("/dev/full", (dir + "/full_pf.mrc").c_str()), 0);
    for (const auto& c : test_files::unwritable_outputs(dir, "m", "_pf.mrc")) {
        std::vector<float> img(64, 1.0f);
        float* dev = to_device(img);
        std::string p = c.micrograph;
        testing::internal::CaptureStdout();
        const int r = ctf_phase_flip_write_mrcf(&p[0], dev, 8, 8, 1.0f, 0.0f, 300.0f, 2.7f, 0.1f, 1e4f, 1e4f, 0.0f);
        const std::string out = testing::internal::GetCapturedStdout();
        cudaFree(dev);
        EXPECT_EQ(r, -1) << c.micrograph;
        EXPECT_NE(out.find("Warning in function ctf_phase_flip_write_mrcf(), file ctf on line "), std::string::npos)
            << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    unlink((dir + "/full_pf.mrc").c_str());
    rmdir(dir.c_str());
}

} // namespace
