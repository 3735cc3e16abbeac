// CTF model kernels against an independent double-precision CTF formula.
#include "ctf/ctf_model.h"
#include "ctf/ctf_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

struct Optics {
    double kV = 300, Cs = 2.7, ac = 0.1, P = 0, B = 0;
};

// Electron wavelength (A) from the relativistic formula, in double.
double ref_lambda(double kV)
{
    const double v = kV * 1000.0;
    return 12.264325 / std::sqrt(v * (1.0 + 0.978466e-6 * v));
}

// Phase of the CTF (radians) at frequency s (1/A) and defocus Z (A).
double ref_phase(const Optics& o, double s, double Z)
{
    const double l = ref_lambda(o.kV);
    return kPi * l * Z * s * s - kPi / 2.0 * o.Cs * 1e7 * l * l * l * s * s * s * s + o.P * kPi / 180.0;
}

double ref_ctf(const Optics& o, double s, double Z)
{
    const double g = ref_phase(o, s, Z);
    return std::sqrt(1.0 - o.ac * o.ac) * std::sin(g) + o.ac * std::cos(g);
}

double ref_env(const Optics& o, double s) { return std::exp(-o.B * s * s / 4.0); }

double ref_defocus(double theta, double U, double V, double A)
{
    const double a = theta - A * kPi / 180.0;
    return U * std::cos(a) * std::cos(a) + V * std::sin(a) * std::sin(a);
}

// Device buffer of n floats with copy-back.
struct Dev {
    float* p = nullptr;
    size_t n;
    explicit Dev(size_t n_) : n(n_) { cudaMalloc(&p, n * sizeof(float)); cudaMemset(p, 0xff, n * sizeof(float)); }
    ~Dev() { cudaFree(p); }
    std::vector<float> get() const
    {
        std::vector<float> h(n);
        cudaMemcpy(h.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost);
        return h;
    }
};

// Is s within a relative hair of a band edge (where float and double may disagree)?
bool near_edge(double s, double resL, double resH)
{
    return std::fabs(s - 1.0 / resL) < 1e-6 * s + 1e-9 || std::fabs(s - 1.0 / resH) < 1e-6 * s + 1e-9;
}

std::vector<float> half_mod(int box, float apix, const Optics& o, float U, float V, float A, float resL, float resH)
{
    const int nxh = box / 2 + 1;
    Dev d((size_t)nxh * box);
    hcuda_ctf_mod_simulate_2d_half(d.p, apix, nxh, box, (float)o.P, (float)o.kV, (float)o.Cs, (float)o.ac, U, V, A,
                                   (float)o.B, resL, resH);
    return d.get();
}

} // namespace

TEST(CtfModel, WavelengthAt300kV)
{
    EXPECT_NEAR(hd_ctf_model_lambda(300.f), 1.9687e-2, 1e-6);
    EXPECT_NEAR(hd_ctf_model_lambda(200.f), ref_lambda(200), 1e-8);
}

// The half spectrum matches the double formula everywhere, in band and out.
TEST(CtfModel, HalfSpectrumMatchesReference)
{
    struct Case { int box; float apix, U, V, A, P, ac, B, resL, resH; };
    const Case cases[] = {
        {256, 1.0f, 20000, 21500, 33, 0, 0.1f, 0, 50, 4},
        {256, 1.34f, 8000, 9500, -70, 45, 0.07f, 150, 30, 3},
        {200, 2.0f, 40000, 40000, 10, 90, 0.0f, -50, 100, 4.5f},
        {128, 0.8f, 5000, 8000, 170, 0, 0.2f, 300, 20, 1.7f},
    };
    for (const Case& c : cases) {
        Optics o;
        o.P = c.P; o.ac = c.ac; o.B = c.B;
        const int nxh = c.box / 2 + 1, ny = c.box;
        const std::vector<float> h = half_mod(c.box, c.apix, o, c.U, c.V, c.A, c.resL, c.resH);
        int inside = 0;
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nxh; x++) {
                const int ky = y - ny / 2;
                const double s = std::sqrt((double)(x * x + ky * ky)) / (2.0 * (nxh - 1) * c.apix);
                if (near_edge(s, c.resL, c.resH)) continue;
                const float v = h[(size_t)y * nxh + x];
                if (s < 1.0 / c.resL || s > 1.0 / c.resH) {
                    ASSERT_EQ(v, 0.0f) << "outside band at " << x << "," << y;
                    continue;
                }
                inside++;
                const double theta = std::atan2((double)ky, (double)x);
                const double Z = ref_defocus(theta, c.U, c.V, c.A);
                const double ref = std::fabs(ref_ctf(o, s, Z)) * ref_env(o, s);
                ASSERT_NEAR(v, ref, 2e-4 * std::max(1.0, ref_env(o, s))) << "box " << c.box << " at " << x << "," << y;
            }
        EXPECT_GT(inside, 1000);
    }
}

// The first zero for 20000 A at 300 kV, Cs 2.7, ac 0.1 lies near 1/20.16 A^-1.
TEST(CtfModel, FirstZeroAt20000A)
{
    Optics o;
    // Solve phi + asin(ac) = pi for s in double.
    double lo = 0.01, hi = 0.1;
    for (int k = 0; k < 200; k++) {
        const double m = 0.5 * (lo + hi);
        (ref_phase(o, m, 20000) + std::asin(o.ac) < kPi ? lo : hi) = m;
    }
    const double s0 = 0.5 * (lo + hi);
    EXPECT_NEAR(1.0 / s0, 20.16, 0.02);
    // Put sample 500 of a 1001-sample curve exactly on s0.
    const int n = 1001;
    const float apix = (float)(500.0 / (2.0 * 1000.0 * s0));
    Dev d(n);
    hcuda_ctf_mod_simulate_1d(d.p, apix, n, 0, 300, 2.7f, 0.1f, 20000, 0, 1e6f, 2 * apix + 0.1f);
    const std::vector<float> c = d.get();
    EXPECT_LT(c[500], 1e-4f);
    EXPECT_GT(c[450], 0.1f);
    // The curve's first minimum after the low band edge is at sample 500.
    int imin = 1;
    for (int i = 2; i < 600; i++) if (c[i] < c[imin]) imin = i;
    EXPECT_EQ(imin, 500);
}

// (U, V, A) and (V, U, A + 90) describe the same CTF; U = V is round whatever A.
TEST(CtfModel, AstigmatismEquivalences)
{
    Optics o;
    const std::vector<float> a = half_mod(256, 1.2f, o, 15000, 17000, 25, 40, 3);
    const std::vector<float> b = half_mod(256, 1.2f, o, 17000, 15000, 115, 40, 3);
    for (size_t k = 0; k < a.size(); k++) ASSERT_NEAR(a[k], b[k], 2e-4) << k;
    const std::vector<float> r1 = half_mod(256, 1.2f, o, 15000, 15000, 0, 40, 3);
    const std::vector<float> r2 = half_mod(256, 1.2f, o, 15000, 15000, 63, 40, 3);
    for (size_t k = 0; k < r1.size(); k++) ASSERT_NEAR(r1[k], r2[k], 2e-4) << k;
}

// P = 90 with ac = 0 turns |sin gamma| into |cos gamma|; the phase kernel gives gamma + pi/2.
TEST(CtfModel, PhasePlateQuarterWave)
{
    const int n = 513;
    const float apix = 1.0f;
    Dev m(n), ph(n);
    hcuda_ctf_mod_simulate_1d(m.p, apix, n, 90, 300, 2.7f, 0.0f, 12000, 0, 100, 2.1f);
    hcuda_ctf_phase_simulate_1d(ph.p, apix, n, 90, 300, 2.7f, 0.0f, 12000, 0, 100, 2.1f);
    const std::vector<float> mv = m.get(), pv = ph.get();
    Optics o0;
    o0.ac = 0;
    for (int i = 0; i < n; i++) {
        const double s = i / (2.0 * (n - 1) * apix);
        if (s < 0.01 + 1e-7 || s > 1 / 2.1 - 1e-7) { EXPECT_EQ(mv[i], 0.f); EXPECT_EQ(pv[i], 0.f); continue; }
        const double g = ref_phase(o0, s, 12000);
        EXPECT_NEAR(mv[i], std::fabs(std::cos(g)), 2e-4) << i;
        EXPECT_NEAR(pv[i], g + kPi / 2, 2e-4 * std::max(1.0, g)) << i;
    }
}

// Edges of the band: empty band, zero frequency, a curve of one sample, Nyquist.
TEST(CtfModel, BandEdges)
{
    Optics o;
    const std::vector<float> empty = half_mod(128, 1.0f, o, 20000, 20000, 0, 3, 50);
    for (float v : empty) ASSERT_EQ(v, 0.0f);
    const std::vector<float> wide = half_mod(128, 1.0f, o, 20000, 20000, 0, 1e6f, 2.1f);
    EXPECT_EQ(wide[64 * 65 + 0], 0.0f);  // origin
    EXPECT_EQ(wide[64 * 65 + 64], 0.0f); // Nyquist outside 2.1 A
    EXPECT_GT(wide[64 * 65 + 1], 0.0f);

    Dev one(1);
    hcuda_ctf_mod_simulate_1d(one.p, 1.0f, 1, 0, 300, 2.7f, 0.1f, 20000, 0, 50, 3);
    EXPECT_EQ(one.get()[0], 0.0f);

    const int n = 257;
    Dev c(n);
    hcuda_ctf_mod_simulate_1d(c.p, 1.5f, n, 0, 300, 2.7f, 0.1f, 20000, 0, 1e6f, 2 * 1.5f + 0.1f);
    EXPECT_EQ(c.get()[n - 1], 0.0f);
    EXPECT_EQ(c.get()[0], 0.0f);
}

// B = 0 gives no envelope; a negative B grows with s; squared = mod^2 / E in band.
TEST(CtfModel, EnvelopeAndSquare)
{
    Optics o;
    const int box = 128, nxh = box / 2 + 1;
    const std::vector<float> m0 = half_mod(box, 1.0f, o, 10000, 11000, 20, 50, 2.5f);
    o.B = 200;
    const std::vector<float> mb = half_mod(box, 1.0f, o, 10000, 11000, 20, 50, 2.5f);
    o.B = -200;
    const std::vector<float> mn = half_mod(box, 1.0f, o, 10000, 11000, 20, 50, 2.5f);
    Dev sq((size_t)nxh * box);
    hcuda_ctf_modsquare_simulate_2d_half(sq.p, 1.0f, nxh, box, 0, 300, 2.7f, 0.1f, 10000, 11000, 20, 200, 50, 2.5f);
    const std::vector<float> sqv = sq.get();
    for (int y = 0; y < box; y++)
        for (int x = 0; x < nxh; x++) {
            const size_t k = (size_t)y * nxh + x;
            const double s = std::sqrt((double)(x * x + (y - box / 2) * (y - box / 2))) / (2.0 * (nxh - 1));
            const double E = std::exp(-200 * s * s / 4);
            ASSERT_NEAR(mb[k], m0[k] * E, 1e-6);
            ASSERT_NEAR(mn[k], m0[k] / E, 1e-5 * m0[k] / E + 1e-6);
            ASSERT_NEAR(sqv[k], (double)mb[k] * mb[k] / E, 1e-5);
        }
}

// The multi-defocus ladder reproduces the single-defocus curve row by row.
TEST(CtfModel, MultiDefocusRows)
{
    const int n = 300;
    const std::vector<float> defs = {5000, 12345, 30000, 52000};
    Dev dl(defs.size()), curves(n * defs.size()), one(n);
    cudaMemcpy(dl.p, defs.data(), defs.size() * sizeof(float), cudaMemcpyHostToDevice);
    hcuda_ctf_mod_simulate_1ds_multi_defocus(curves.p, 1.1f, n, 30, 300, 2.7f, 0.1f, dl.p, (int)defs.size(), 100, 40,
                                             3);
    const std::vector<float> all = curves.get();
    for (size_t j = 0; j < defs.size(); j++) {
        hcuda_ctf_mod_simulate_1d(one.p, 1.1f, n, 30, 300, 2.7f, 0.1f, defs[j], 100, 40, 3);
        const std::vector<float> r = one.get();
        for (int i = 0; i < n; i++) ASSERT_EQ(all[j * n + i], r[i]) << j << " " << i;
    }
}

// The full plane agrees with the reference, azimuth over the whole circle.
TEST(CtfModel, FullPlaneMatchesReference)
{
    const int nx = 96, ny = 80;
    const float apix = 1.3f;
    Dev d((size_t)nx * ny);
    ZK_LAUNCH(cuda_ctf_mod_simulate_2d, ctf_grid_16x16(nx, ny), dim3(16, 16), 0)(d.p, apix, nx, ny, 20.f, 300.f, 2.7f,
                                                                                 0.1f, 9000.f, 12000.f, 140.f, 80.f,
                                                                                 60.f, 2.8f);
    cudaDeviceSynchronize();
    const std::vector<float> h = d.get();
    Optics o;
    o.P = 20; o.B = 80;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            const int kx = x - nx / 2, ky = y - ny / 2;
            const double s = std::sqrt((double)(kx * kx + ky * ky)) / (nx * apix);
            if (near_edge(s, 60, 2.8)) continue;
            const float v = h[(size_t)y * nx + x];
            if (s < 1 / 60.0 || s > 1 / 2.8) { ASSERT_EQ(v, 0.f); continue; }
            const double Z = ref_defocus(std::atan2((double)ky, (double)kx), 9000, 12000, 140);
            ASSERT_NEAR(v, std::fabs(ref_ctf(o, s, Z)) * ref_env(o, s), 2e-4) << x << "," << y;
        }
}

// The record-taking launchers read the record's fields.
TEST(CtfModel, RecordLaunchers)
{
    const int box = 64, nxh = box / 2 + 1;
    CTF_INFO info = ctf2d_default();
    info.set_PUVAB(10, 14000, 15000, 30, 120);
    Dev a((size_t)nxh * box), b((size_t)nxh * box);
    hcuda_ctf_mod_simulate_2d_half2(a.p, 1.0f, nxh, box, &info, RESO{40, 3});
    hcuda_ctf_mod_simulate_2d_half(b.p, 1.0f, nxh, box, 10, 300, 2.7f, 0.1f, 14000, 15000, 30, 120, 40, 3);
    EXPECT_EQ(a.get(), b.get());
    hcuda_ctf_modsquare_simulate_2d_half2(a.p, 1.0f, nxh, box, &info, RESO{40, 3});
    hcuda_ctf_modsquare_simulate_2d_half(b.p, 1.0f, nxh, box, 10, 300, 2.7f, 0.1f, 14000, 15000, 30, 120, 40, 3);
    EXPECT_EQ(a.get(), b.get());
}

// The half-spectrum launchers work row by row over each row's band columns:
// every element equals, bit for bit, the one-thread-per-element kernel's
// (boxes of 128 with band limits on pixel radii and 130, a zero low limit,
// an empty band, no B-factor).
TEST(CtfModel, RowLaunchersEqualElementKernels)
{
    struct Case { int box; float apix, P, U, V, A, B, resL, resH; };
    const Case cases[] = {{128, 1.0f, 0, 14000, 15500, 40, 100, 64, 4}, {130, 1.3f, 45, 15500, 14000, -50, 0, 40, 3},
                          {128, 1.0f, 0, 9000, 12000, 75, 50, 0, 3},     {130, 1.0f, 0, 9000, 9000, 0, 50, 3, 40}};
    for (const Case& c : cases) {
        const int nxh = c.box / 2 + 1;
        const size_t n = (size_t)nxh * c.box;
        Dev rows(n), elems(n);
        hcuda_ctf_mod_simulate_2d_half(rows.p, c.apix, nxh, c.box, c.P, 300, 2.7f, 0.1f, c.U, c.V, c.A, c.B, c.resL,
                                       c.resH);
        ZK_LAUNCH(cuda_ctf_mod_simulate_2d_half, ctf_grid_16x16(nxh, c.box), dim3(16, 16), 0)(
            elems.p, c.apix, nxh, c.box, c.P, 300.f, 2.7f, 0.1f, c.U, c.V, c.A, c.B, c.resL, c.resH);
        cudaDeviceSynchronize();
        EXPECT_EQ(rows.get(), elems.get()) << c.box << " " << c.resL;
        hcuda_ctf_modsquare_simulate_2d_half(rows.p, c.apix, nxh, c.box, c.P, 300, 2.7f, 0.1f, c.U, c.V, c.A, c.B,
                                             c.resL, c.resH);
        ZK_LAUNCH(cuda_ctf_modsquare_simulate_2d_half, ctf_grid_16x16(nxh, c.box), dim3(16, 16), 0)(
            elems.p, c.apix, nxh, c.box, c.P, 300.f, 2.7f, 0.1f, c.U, c.V, c.A, c.B, c.resL, c.resH);
        cudaDeviceSynchronize();
        EXPECT_EQ(rows.get(), elems.get()) << c.box << " " << c.resL;
    }
}
