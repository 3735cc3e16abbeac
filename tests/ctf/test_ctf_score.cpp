// Model score, band-limited squaring and the uncentred CCC against double sums.
#include "ctf/ctf_score.h"

#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using fit_synth::Truth;

const double kPi = fit_synth::kPi;

struct Geometry {
    int box;
    float apix;
    int nxh() const { return box / 2 + 1; }
    size_t size() const { return (size_t)nxh() * box; }
};

// Model |CTF| E in double at half-spectrum element (x, y), 0 outside the band.
double ref_model(const Geometry& g, int x, int y, const Truth& t, double resL, double resH)
{
    const int ky = y - g.box / 2;
    const double s = std::sqrt((double)(x * x + ky * ky)) / (2.0 * (g.nxh() - 1) * g.apix);
    if (s < 1.0 / resL || s > 1.0 / resH) return 0.0;
    const double f = 1.0 / (2.0 * (g.nxh() - 1) * g.apix);
    return std::fabs(fit_synth::ctf(t, x * f, ky * f)) * std::exp(-t.B * s * s / 4);
}

struct Sums {
    double sm, mm, ss;
};

Sums ref_sums(const Geometry& g, const std::vector<float>& spec, const Truth& t, double resL, double resH)
{
    Sums r{0, 0, 0};
    for (int y = 0; y < g.box; y++)
        for (int x = 0; x < g.nxh(); x++) {
            const double m = ref_model(g, x, y, t, resL, resH);
            const double sp = spec[(size_t)y * g.nxh() + x];
            r.sm += sp * m;
            r.mm += m * m;
            if (m != 0.0 || ref_model(g, x, y, Truth{t.U, t.V, t.A, 90 + t.P, t.kV, t.Cs, t.ac, t.B}, resL, resH) != 0.0)
                r.ss += sp * sp;  // in band (a zero of |CTF| is still in band)
        }
    return r;
}

float score(float* work, const float* spec, const Geometry& g, const Truth& t, float resL, float resH)
{
    return ctf_ccc_sim_with_real_2d_half(work, spec, g.apix, g.nxh(), g.box, (float)t.P, (float)t.kV, (float)t.Cs,
                                         (float)t.ac, (float)t.U, (float)t.V, (float)t.A, (float)t.B, resL, resH);
}

float ccc(float Sf, float* work, const float* spec, const Geometry& g, const Truth& t, float resL, float resH)
{
    return ctf_ccc_normalise_2d_half(Sf, work, spec, g.apix, g.nxh(), g.box, (float)t.P, (float)t.kV, (float)t.Cs,
                                     (float)t.ac, (float)t.U, (float)t.V, (float)t.A, (float)t.B, resL, resH);
}

} // namespace

// Raw score and CCC agree with double-precision sums for several models.
TEST(CtfScore, RawScoreAndCccMatchDoubleSums)
{
    const Geometry g{256, 1.3f};
    Truth truth;
    truth.U = 14000; truth.V = 15500; truth.A = 40;
    const std::vector<float> spec = fit_synth::half_spectrum(g.box, g.apix, truth, 0.3, 7);
    float* dspec = fit_synth::to_device(spec);
    float* work = nullptr;
    cudaMalloc(&work, g.size() * sizeof(float));
    struct Case { double U, V, A, P, B; float resL, resH; };
    const Case cases[] = {{14000, 15500, 40, 0, 100, 40, 3.5f},
                          {15500, 14000, 130, 0, 100, 40, 3.5f},
                          {20000, 20000, 0, 0, 0, 30, 5},
                          {14000, 15500, 40, 60, 300, 50, 3}};
    for (const Case& c : cases) {
        Truth m = truth;
        m.U = c.U; m.V = c.V; m.A = c.A; m.P = c.P; m.B = c.B;
        const Sums r = ref_sums(g, spec, m, c.resL, c.resH);
        const float S = score(work, dspec, g, m, c.resL, c.resH);
        EXPECT_NEAR(S, r.sm, 2e-4 * std::sqrt(r.mm * r.ss) + 1e-3);
        const float cc = ccc(S, work, dspec, g, m, c.resL, c.resH);
        EXPECT_NEAR(cc, r.sm / std::sqrt(r.mm * r.ss), 2e-4);
        EXPECT_LE(std::fabs(cc), 1.0f);
    }
    cudaFree(work);
    cudaFree(dspec);
}

// The score sums each band pixel's spectrum * |CTF| * E once, with one sine
// per pixel and the defocus from the pixel's frequency components: it stays
// within 1e-6 of the double-precision sum of |spectrum * model| over the
// band, for boxes of 256 and 1024, astigmatic models, phase shifts and
// B-factors.
TEST(CtfScore, RawScoreWithinTightToleranceOfDoubleSums)
{
    struct Case { int box; float apix; double U, V, A, P, B; float resL, resH; };
    const Case cases[] = {{256, 1.3f, 14000, 15500, 40, 0, 100, 40, 3.5f},
                          {256, 1.3f, 15500, 14000, -50, 90, 0, 30, 2.7f},
                          {1024, 1.0f, 21000, 22500, 35, 0, 150, 50, 4},
                          {1024, 0.8f, 30000, 26000, 125, 45, -30, 60, 1.7f}};
    for (const Case& c : cases) {
        const Geometry g{c.box, c.apix};
        Truth m;
        m.U = c.U; m.V = c.V; m.A = c.A; m.P = c.P; m.B = c.B;
        const std::vector<float> spec = fit_synth::half_spectrum(g.box, g.apix, m, 0.3, 11);
        float* dspec = fit_synth::to_device(spec);
        float* work = nullptr;
        cudaMalloc(&work, g.size() * sizeof(float));
        double ref = 0, mag = 0;
        for (int y = 0; y < g.box; y++)
            for (int x = 0; x < g.nxh(); x++) {
                const double v = spec[(size_t)y * g.nxh() + x] * ref_model(g, x, y, m, c.resL, c.resH);
                ref += v;
                mag += std::fabs(v);
            }
        const float S = score(work, dspec, g, m, c.resL, c.resH);
        EXPECT_LT(std::fabs(S - ref), 1e-6 * mag) << c.box << " " << c.U << " " << S << " " << ref;
        cudaFree(work);
        cudaFree(dspec);
    }
}

// With no phase (Cs 0, defocus 0), ac 1 and B 0 every band pixel's model is
// exactly 1: the score of a spectrum of ones counts the band's pixels, both
// limits inclusive (resL 64 A and resH 4 A fall exactly on radii 2 and 32).
TEST(CtfScore, ScoreCountsExactlyTheBandPixels)
{
    for (int box : {128, 130}) {
        const Geometry g{box, 1.0f};
        std::vector<float> ones(g.size(), 1.0f);
        float* d = fit_synth::to_device(ones);
        float* work = nullptr;
        cudaMalloc(&work, g.size() * sizeof(float));
        int count = 0;
        for (int y = 0; y < g.box; y++)
            for (int x = 0; x < g.nxh(); x++) {
                const int r2 = x * x + (y - g.box / 2) * (y - g.box / 2);
                const float s = sqrtf((float)r2) / (2.0f * (float)(g.nxh() - 1));
                count += s >= 1.0f / 64.0f && s <= 1.0f / 4.0f;
            }
        EXPECT_EQ(ctf_ccc_sim_with_real_2d_half(work, d, g.apix, g.nxh(), g.box, 0, 300, 0, 1, 0, 0, 0, 0, 64, 4),
                  (float)count);
        cudaFree(work);
        cudaFree(d);
    }
}

// Scaling laws: doubling the spectrum doubles S but not the CCC; the (V, U,
// A + 90) model scores the same; a zero spectrum or an empty band scores 0.
TEST(CtfScore, ScalingSymmetryAndEmptyCases)
{
    const Geometry g{128, 1.0f};
    Truth t;
    t.U = 9000; t.V = 11000; t.A = 20;
    std::vector<float> spec = fit_synth::half_spectrum(g.box, g.apix, t, 0.2, 3);
    std::vector<float> spec2 = spec;
    for (float& v : spec2) v *= 2.0f;
    float* d1 = fit_synth::to_device(spec);
    float* d2 = fit_synth::to_device(spec2);
    float* work = nullptr;
    cudaMalloc(&work, g.size() * sizeof(float));

    const float S1 = score(work, d1, g, t, 40, 3);
    const float S2 = score(work, d2, g, t, 40, 3);
    EXPECT_FLOAT_EQ(S2, 2 * S1);
    EXPECT_NEAR(ccc(S1, work, d1, g, t, 40, 3), ccc(S2, work, d2, g, t, 40, 3), 1e-6);
    Truth sw = t;
    sw.U = t.V; sw.V = t.U; sw.A = t.A + 90;
    EXPECT_NEAR(score(work, d1, g, sw, 40, 3), S1, 1e-4 * std::fabs(S1));
    EXPECT_FLOAT_EQ(ctf_ccc_sim_with_real_2d_half_inplace(work, d1, g.apix, g.nxh(), g.box, 0, 300, 2.7f, 0.1f, 9000,
                                                          11000, 20, 100, 40, 3),
                    S1);

    // Empty band: S = 0 and the CCC is 0/0.
    const float Se = score(work, d1, g, t, 3, 40);
    EXPECT_EQ(Se, 0.0f);
    EXPECT_TRUE(std::isnan(ccc(Se, work, d1, g, t, 3, 40)));

    // A spectrum that is zero inside the band scores 0 for every model.
    std::vector<float> ring(g.size(), 5.0f);
    for (int y = 0; y < g.box; y++)
        for (int x = 0; x < g.nxh(); x++) {
            const int ky = y - g.box / 2;
            const double s = std::sqrt((double)(x * x + ky * ky)) / (2.0 * (g.nxh() - 1) * g.apix);
            if (s >= 1.0 / 40 - 1e-4 && s <= 1.0 / 3 + 1e-4) ring[(size_t)y * g.nxh() + x] = 0.0f;
        }
    float* dr = fit_synth::to_device(ring);
    for (double U : {6000.0, 20000.0, 45000.0}) {
        Truth m = t;
        m.U = U; m.V = U + 500;
        EXPECT_EQ(score(work, dr, g, m, 40, 3), 0.0f);
    }
    cudaFree(dr);
    cudaFree(work);
    cudaFree(d2);
    cudaFree(d1);
}

// The squaring kernel keeps the band (inclusive) and agrees with the score
// kernel on which elements lie in it; it works in place.
TEST(CtfScore, BandSquareAgreesWithScoreBand)
{
    const Geometry g{128, 1.0f};
    const size_t n = g.size();
    std::vector<float> vals(n);
    for (size_t k = 0; k < n; k++) vals[k] = 0.5f + (float)(k % 7);
    float* din = fit_synth::to_device(vals);
    float* dout = nullptr;
    float* work = nullptr;
    cudaMalloc(&dout, n * sizeof(float));
    cudaMalloc(&work, n * sizeof(float));
    // resL 64 A and resH 4 A fall exactly on radii 2 and 32 at apix 1, box 128.
    hcuda_2d_half_res_based_square(dout, din, g.apix, g.nxh(), g.box, RESO{64, 4});
    std::vector<float> sq(n);
    cudaMemcpy(sq.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost);
    hcuda_2d_half_res_based_square(din, din, g.apix, g.nxh(), g.box, RESO{64, 4});
    std::vector<float> inplace(n);
    cudaMemcpy(inplace.data(), din, n * sizeof(float), cudaMemcpyDeviceToHost);
    EXPECT_EQ(sq, inplace);

    // Score kernel with a spectrum of ones and no CTF zeros (ac = 1): nonzero exactly in band.
    std::vector<float> ones(n, 1.0f);
    float* dones = fit_synth::to_device(ones);
    ZK_LAUNCH(cuda_ctf_sim_mul_real_2d_half, ctf_grid_16x16(g.nxh(), g.box), dim3(16, 16), 0)(
        work, dones, g.apix, g.nxh(), g.box, 0.f, 300.f, 2.7f, 1.0f, 10000.f, 10000.f, 0.f, 0.f, 64.f, 4.f);
    cudaDeviceSynchronize();
    std::vector<float> prod(n);
    cudaMemcpy(prod.data(), work, n * sizeof(float), cudaMemcpyDeviceToHost);
    for (int y = 0; y < g.box; y++)
        for (int x = 0; x < g.nxh(); x++) {
            const size_t k = (size_t)y * g.nxh() + x;
            const int r2 = x * x + (y - g.box / 2) * (y - g.box / 2);
            const bool in = r2 >= 4 && r2 <= 32 * 32;
            ASSERT_EQ(sq[k], in ? vals[k] * vals[k] : 0.0f) << x << "," << y;
            ASSERT_EQ(prod[k] != 0.0f, in) << x << "," << y;
        }
    cudaFree(dones);
    cudaFree(work);
    cudaFree(dout);
    cudaFree(din);
}

// A score allocates nothing: the reduction works in the caller's buffer.
TEST(CtfScore, NoAllocationPerScore)
{
    const Geometry g{256, 1.0f};
    Truth t;
    const std::vector<float> spec = fit_synth::half_spectrum(g.box, g.apix, t, 0.1, 1);
    float* d = fit_synth::to_device(spec);
    float* work = nullptr;
    cudaMalloc(&work, g.size() * sizeof(float));
    const size_t before = zk::live_allocations();
    for (int k = 0; k < 5; k++) score(work, d, g, t, 40, 3);
    ccc(1.0f, work, d, g, t, 40, 3);
    EXPECT_EQ(zk::live_allocations(), before);
    cudaFree(work);
    cudaFree(d);
}

// A band table gives every trial's score bit for bit as the direct score:
// boxes of 128 (band limits exactly on pixel radii), 130 and 256, bands
// with and without a hole, an empty band, no B-factor, phase shifts, and a
// spectrum of ones counting the band's pixels; every kernel body gives the
// same bits. Scores from a table allocate nothing; the table frees what it
// took.
TEST(CtfScore, BandTableScoresEqualDirectScores)
{
    struct Case { int box; float apix; float kV, Cs, B, resL, resH; };
    const Case cases[] = {{128, 1.0f, 300, 2.7f, 100, 64, 4},   {130, 1.0f, 200, 2.0f, 0, 40, 3},
                          {256, 1.3f, 300, 2.7f, 150, 50, 3.5f}, {256, 0.9f, 300, 0.01f, -20, 1000, 1.8f},
                          {128, 1.0f, 300, 2.7f, 100, 3, 40},   {128, 1.0f, 300, 2.7f, 100, 0, 4}};
    struct Trial { float P, ac, U, V, A; };
    // The last trial's defocus puts the phases of most band pixels past the
    // range of the vector-lane sine.
    const Trial trials[] = {{0, 0.1f, 14000, 15500, 40}, {45, 0.07f, 15500, 14000, -130}, {0, 1.0f, 0, 0, 0},
                            {170, 0.1f, 30000, 26000, 95.5f}, {0, 0.1f, 5e8f, 4e8f, 10}};
    for (const Case& c : cases) {
        const Geometry g{c.box, c.apix};
        Truth t;
        t.U = 14000; t.V = 15500; t.A = 40;
        float* d = fit_synth::to_device(fit_synth::half_spectrum(g.box, g.apix, t, 0.3, 5));
        float* ones = fit_synth::to_device(std::vector<float>(g.size(), 1.0f));
        float* work = nullptr;
        cudaMalloc(&work, g.size() * sizeof(float));
        const size_t before = zk::live_allocations();
        {
            const CtfBandTable table(d, g.apix, g.nxh(), g.box, c.kV, c.Cs, c.B, c.resL, c.resH);
            const CtfBandTable count(ones, g.apix, g.nxh(), g.box, c.kV, 0, 0, c.resL, c.resH);
            const size_t with_tables = zk::live_allocations();
            for (const Trial& q : trials) {
                const float direct = ctf_ccc_sim_with_real_2d_half(work, d, g.apix, g.nxh(), g.box, q.P, c.kV, c.Cs,
                                                                   q.ac, q.U, q.V, q.A, c.B, c.resL, c.resH);
                EXPECT_EQ(table.score(work, q.P, q.ac, q.U, q.V, q.A), direct) << c.box << " " << q.U;
            }
            EXPECT_EQ(count.score(work, 0, 1, 0, 0, 0),
                      ctf_ccc_sim_with_real_2d_half(work, ones, g.apix, g.nxh(), g.box, 0, c.kV, 0, 1, 0, 0, 0, 0,
                                                    c.resL, c.resH));
            EXPECT_EQ(zk::live_allocations(), with_tables);
#ifdef ZK_HOST_BACKEND
            const float a = table.score(work, 10, 0.1f, 16000, 15000, 12);
            zk::set_reverse_order(true);
            const float b = table.score(work, 10, 0.1f, 16000, 15000, 12);
            zk::set_reverse_order(false);
            EXPECT_EQ(a, b);
            // The kernel bodies for any x86-64 and for 8- and 16-float registers.
            for (const Trial& q : trials) {
                float forms[3];
                for (int f = 0; f < 3; f++) {
                    zk::set_wide_kernels(f > 0, f > 1);
                    forms[f] = table.score(work, q.P, q.ac, q.U, q.V, q.A);
                }
                zk::set_wide_kernels(true);
                EXPECT_EQ(forms[1], forms[0]) << c.box << " " << q.U;
                EXPECT_EQ(forms[2], forms[0]) << c.box << " " << q.U;
            }
#endif
        }
        EXPECT_EQ(zk::live_allocations(), before);
        cudaFree(work);
        cudaFree(ones);
        cudaFree(d);
    }
}

// The end of a refinement in one pass gives, bit for bit, the CCC of the
// normalisation and the CTF^2 E plane of the simulation kernel; the CCC of a
// model already in a plane (kept there) is the same number too. Boxes of
// 128 (band limits on pixel radii) and 130, phase shifts, no B-factor, an
// empty band and a zero low-resolution limit (no finite inner circle).
TEST(CtfScore, OnePassFinishEqualsNormaliseAndModel)
{
    struct Case { int box; float apix, P, U, V, A, B, resL, resH; };
    const Case cases[] = {{128, 1.0f, 0, 14000, 15500, 40, 100, 64, 4},   {130, 1.2f, 30, 15500, 14000, -50, 0, 40, 3},
                          {128, 1.0f, 90, 20000, 20000, 0, 200, 3, 40},   {128, 0.9f, 0, 9000, 12000, 75, 50, 0, 3},
                          {130, 1.0f, 170, 30000, 26000, 120, -20, 500, 2.1f}};
    for (const Case& c : cases) {
        const Geometry g{c.box, c.apix};
        Truth t;
        t.U = c.U; t.V = c.V; t.A = c.A;
        float* d = fit_synth::to_device(fit_synth::half_spectrum(g.box, g.apix, t, 0.3, 9));
        float *work = nullptr, *scratch = nullptr, *model = nullptr;
        cudaMalloc(&work, g.size() * sizeof(float));
        cudaMalloc(&scratch, g.size() * sizeof(float));
        cudaMalloc(&model, g.size() * sizeof(float));
        const float ref = ctf_ccc_normalise_2d_half(2.5f, work, d, g.apix, g.nxh(), g.box, c.P, 300, 2.7f, 0.1f, c.U,
                                                    c.V, c.A, c.B, c.resL, c.resH);
        hcuda_ctf_modsquare_simulate_2d_half(model, g.apix, g.nxh(), g.box, c.P, 300, 2.7f, 0.1f, c.U, c.V, c.A, c.B,
                                             c.resL, c.resH);
        const float one = ctf_ccc_normalise_and_modsquare_2d_half(2.5f, work, scratch, d, g.apix, g.nxh(), g.box, c.P,
                                                                  300, 2.7f, 0.1f, c.U, c.V, c.A, c.B, c.resL, c.resH);
        std::vector<float> a(g.size()), b(g.size());
        cudaMemcpy(a.data(), model, g.size() * sizeof(float), cudaMemcpyDeviceToHost);
        cudaMemcpy(b.data(), work, g.size() * sizeof(float), cudaMemcpyDeviceToHost);
        EXPECT_EQ(std::memcmp(&one, &ref, sizeof one), 0) << c.box << " " << c.resL << " " << one << " " << ref;
        EXPECT_EQ(a, b) << c.box << " " << c.resL;

        hcuda_ctf_mod_simulate_2d_half(model, g.apix, g.nxh(), g.box, c.P, 300, 2.7f, 0.1f, c.U, c.V, c.A, c.B, c.resL,
                                       c.resH);
        cudaMemcpy(a.data(), model, g.size() * sizeof(float), cudaMemcpyDeviceToHost);
        const float kept = ctf_ccc_normalise_model_2d_half(2.5f, model, scratch, d, g.apix, g.nxh(), g.box, c.resL,
                                                           c.resH);
        EXPECT_EQ(std::memcmp(&kept, &ref, sizeof kept), 0);
        cudaMemcpy(b.data(), model, g.size() * sizeof(float), cudaMemcpyDeviceToHost);
        EXPECT_EQ(a, b);
        cudaFree(model);
        cudaFree(scratch);
        cudaFree(work);
        cudaFree(d);
    }
}

// The unused in-place band multiply follows the same band.
TEST(CtfScore, BandMultiplyInplace)
{
    const Geometry g{64, 1.0f};
    const size_t n = g.size();
    std::vector<float> a(n, 3.0f), b(n, 2.0f);
    float* da = fit_synth::to_device(a);
    float* db = fit_synth::to_device(b);
    ZK_LAUNCH(cuda_x2d_half_res_based_multiply_inplace, ctf_grid_16x16(g.nxh(), g.box), dim3(16, 16), 0)(
        da, db, g.apix, g.nxh(), g.box, 32.f, 4.f);
    cudaDeviceSynchronize();
    cudaMemcpy(a.data(), da, n * sizeof(float), cudaMemcpyDeviceToHost);
    for (int y = 0; y < g.box; y++)
        for (int x = 0; x < g.nxh(); x++) {
            const int r2 = x * x + (y - g.box / 2) * (y - g.box / 2);
            ASSERT_EQ(a[(size_t)y * g.nxh() + x], (r2 >= 4 && r2 <= 256) ? 6.0f : 0.0f);
        }
    cudaFree(db);
    cudaFree(da);
}

#ifdef ZK_HOST_BACKEND
// Scores do not depend on the order in which blocks and threads run.
TEST(CtfScore, OrderIndependent)
{
    const Geometry g{128, 1.2f};
    Truth t;
    t.U = 11000; t.V = 12500; t.A = 70;
    const std::vector<float> spec = fit_synth::half_spectrum(g.box, g.apix, t, 0.3, 21);
    float* d = fit_synth::to_device(spec);
    float* work = nullptr;
    cudaMalloc(&work, g.size() * sizeof(float));
    const float a = score(work, d, g, t, 40, 3);
    const float ca = ccc(a, work, d, g, t, 40, 3);
    zk::set_reverse_order(true);
    const float b = score(work, d, g, t, 40, 3);
    const float cb = ccc(b, work, d, g, t, 40, 3);
    zk::set_reverse_order(false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ca, cb);
    cudaFree(work);
    cudaFree(d);
}
#endif
