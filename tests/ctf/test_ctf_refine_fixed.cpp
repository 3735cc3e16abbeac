// Fixed-tolerance refiners: recovery of known CTFs from synthetic spectra,
// the normalised CCC and the model left in the work buffer against double
// precision sums, set-up and exit rules on a flat spectrum, the closest
// assignment of the validation refiner and the cycle-limit warnings.
#include "ctf/ctf_refine_fixed.h"

#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using fit_synth::Dev;
using fit_synth::Truth;

enum class Which { Local, Validate, MeanOnly };

struct Outcome {
    float U = 0, V = 0, A = 0, CCC = 0;
    std::string log, out;
    std::vector<float> work;
};

struct Start {
    float U0, V0, A0, def_err, angle_err;
};

// Runs one refiner on a host spectrum (box x box), capturing log and console.
Outcome run(Which w, const std::vector<float>& spec, int box, float apix, const Truth& t, const Start& s, float resL,
        float resH)
{
    Dev d(spec), work(spec.size());
    FILE* log = tmpfile();
    Outcome r;
    testing::internal::CaptureStdout();
    int rc = -1;
    const float kV = (float)t.kV, Cs = (float)t.Cs, ac = (float)t.ac, B = (float)t.B, P = (float)t.P;
    if (w == Which::Local)
        rc = hcuda_ctfrefine_half2d_local(d.p, work.p, r.U, r.V, r.A, r.CCC, apix, box, box, P, kV, Cs, ac, s.U0, s.V0,
                                          s.A0, s.def_err, s.angle_err, B, resL, resH, log);
    else if (w == Which::Validate)
        rc = hcuda_ctfvalidate_half2d(d.p, work.p, r.U, r.V, r.A, r.CCC, apix, box, box, P, kV, Cs, ac, s.U0, s.V0,
                                      s.A0, s.def_err, s.angle_err, B, resL, resH, log);
    else
        rc = hcuda_ctfrefine_half2d_only_defave(d.p, work.p, r.U, r.V, r.CCC, apix, box, box, P, kV, Cs, ac, s.U0,
                                                s.V0, s.A0, s.def_err, B, resL, resH, log);
    r.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    rewind(log);
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, log)) > 0) r.log.append(buf, k);
    fclose(log);
    r.work = work.get(spec.size());
    return r;
}

// |CTF| E in double at element (x, y) of the half spectrum, 0 outside the band.
double ref_model(int box, double apix, int x, int y, const Truth& t, double resL, double resH)
{
    const int nxh = box / 2 + 1;
    const int ky = y - box / 2;
    const double s = std::sqrt((double)(x * x + ky * ky)) / (2.0 * (nxh - 1) * apix);
    if (s < 1.0 / resL || s > 1.0 / resH) return 0.0;
    const double f = 1.0 / (2.0 * (nxh - 1) * apix);
    return std::fabs(fit_synth::ctf(t, x * f, ky * f)) * std::exp(-t.B * s * s / 4);
}

// Uncentred correlation of the spectrum with |CTF| E over the band, in double.
double ref_ccc(const std::vector<float>& spec, int box, double apix, const Truth& t, double resL, double resH)
{
    const int nxh = box / 2 + 1;
    double sm = 0, mm = 0, ss = 0;
    for (int y = 0; y < box; y++)
        for (int x = 0; x < nxh; x++) {
            const int ky = y - box / 2;
            const double s = std::sqrt((double)(x * x + ky * ky)) / (2.0 * (nxh - 1) * apix);
            if (s < 1.0 / resL || s > 1.0 / resH) continue;
            const double m = ref_model(box, apix, x, y, t, resL, resH);
            const double sp = spec[(size_t)y * nxh + x];
            sm += sp * m;
            mm += m * m;
            ss += sp * sp;
        }
    return sm / std::sqrt(mm) / std::sqrt(ss);
}

Truth with_defocus(Truth t, double U, double V, double A)
{
    t.U = U;
    t.V = V;
    t.A = A;
    return t;
}

const int kBox = 256;
const float kApix = 1.5f;
const float kResL = 30.0f, kResH = 4.0f;
const char* kManLine = "WARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\n";
const char* kManyLine = "WARNING: Too many refinement cycles, Zenk might have failed on this micrograph!\n";

} // namespace

// The local refiner recovers an astigmatic CTF from a nearby start, returns
// the CCC of its result and leaves |CTF| E of the result in work.
TEST(RefineFixed, LocalRecoversAndLeavesModel)
{
    fit_synth::PinnedSeed pin(2026);
    const Truth truth = with_defocus(Truth{}, 21000, 19000, 30);
    const auto spec = fit_synth::half_spectrum(kBox, kApix, truth, 0.05, 7);
    const Outcome r = run(Which::Local, spec, kBox, kApix, truth, Start{21300, 18800, 26, 400, 5}, kResL, kResH);
    double U = r.U, V = r.V, A = r.A;
    fit_synth::align(U, V, A, truth);
    EXPECT_NEAR(U, truth.U, 60) << r.U << " " << r.V << " " << r.A;
    EXPECT_NEAR(V, truth.V, 60) << r.U << " " << r.V << " " << r.A;
    EXPECT_NEAR(fit_synth::angle_diff(A, truth.A), 0.0, 2.0);
    EXPECT_GE(r.A, -90.0f);
    EXPECT_LT(r.A, 90.0f);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.log.empty()) << r.log;

    const Truth fit = with_defocus(truth, r.U, r.V, r.A);
    EXPECT_NEAR(r.CCC, ref_ccc(spec, kBox, kApix, fit, kResL, kResH), 2e-4);
    const int nxh = kBox / 2 + 1;
    double maxerr = 0;
    for (int y = 0; y < kBox; y++)
        for (int x = 0; x < nxh; x++)
            maxerr = std::max(maxerr, std::fabs(r.work[(size_t)y * nxh + x] -
                                                ref_model(kBox, kApix, x, y, fit, kResL, kResH)));
    EXPECT_LT(maxerr, 2e-3);
}

// The mean-only refiner moves the mean defocus and keeps the astigmatism and
// the angle of its start.
TEST(RefineFixed, MeanOnlyKeepsAstigmatism)
{
    fit_synth::PinnedSeed pin(2026);
    const Truth truth = with_defocus(Truth{}, 20600, 18600, 40);
    const auto spec = fit_synth::half_spectrum(kBox, kApix, truth, 0.05, 11);
    const Outcome r = run(Which::MeanOnly, spec, kBox, kApix, truth, Start{20000, 18000, 40, 300, 0}, kResL, kResH);
    EXPECT_NEAR(r.U, truth.U, 40);
    EXPECT_NEAR(r.V, truth.V, 40);
    EXPECT_NEAR(r.V - r.U, -2000.0f, 0.01f);
    EXPECT_TRUE(r.out.empty() && r.log.empty());
    const Truth fit = with_defocus(truth, r.U, r.V, 40);
    EXPECT_NEAR(r.CCC, ref_ccc(spec, kBox, kApix, fit, kResL, kResH), 2e-4);
}

// Validation refiner: a start whose axes are exchanged with respect to the
// converged result is brought back: U near 20000, V near 18000, angle turned
// by 90 degrees.
TEST(RefineFixed, ValidateClosestAssignment)
{
    fit_synth::PinnedSeed pin(2026);
    const Truth truth = with_defocus(Truth{}, 18000, 20000, 30);
    const auto spec = fit_synth::half_spectrum(kBox, kApix, truth, 0.05, 5);
    const Outcome r = run(Which::Validate, spec, kBox, kApix, truth, Start{20000, 18000, 30, 300, 3}, kResL, kResH);
    EXPECT_NEAR(r.U, 20000, 60) << r.U << " " << r.V << " " << r.A;
    EXPECT_NEAR(r.V, 18000, 60);
    EXPECT_NEAR(r.A, 120, 2.0);
    EXPECT_TRUE(r.out.empty() && r.log.empty());
    const Truth fit = with_defocus(truth, r.U, r.V, r.A);
    EXPECT_NEAR(r.CCC, ref_ccc(spec, kBox, kApix, fit, kResL, kResH), 2e-4);
}

// On a spectrum that is zero in the band every score ties, so no step is ever
// taken and the result follows from the set-up and exit rules alone.
TEST(RefineFixed, FlatSpectrumSetupAndExit)
{
    const std::vector<float> zero((size_t)(kBox / 2 + 1) * kBox, 0.0f);
    const Truth t{};
    struct Case {
        Which w;
        Start s;
        float U, V, A;
    } cases[] = {
        // The exchanged assignment is current and ties keep it: U and V come back exchanged.
        {Which::Local, {21000, 19000, 30, 400, 5}, 19000, 21000, 30},
        // Converged angles are folded into [-90, 90).
        {Which::Local, {20000, 20000, 100, 0, 0}, 20000, 20000, -80},
        // Validation raises a negative angle by 90, then restores the start's axes
        // with the angle turned by 90 (30 becomes 120).
        {Which::Validate, {20000, 20000, 100, 0, 0}, 20000, 20000, 10},
        {Which::Validate, {21000, 19000, 30, 400, 5}, 21000, 19000, 120},
        {Which::Validate, {21000, 19000, 70, 400, 5}, 21000, 19000, -20},
        // The mean-only refiner keeps both defoci in place.
        {Which::MeanOnly, {21000, 19000, 30, 400, 0}, 21000, 19000, 0},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.w, zero, kBox, kApix, t, c.s, kResL, kResH);
        EXPECT_FLOAT_EQ(r.U, c.U) << (int)c.w << " " << c.s.A0;
        EXPECT_FLOAT_EQ(r.V, c.V) << (int)c.w << " " << c.s.A0;
        if (c.w != Which::MeanOnly) { EXPECT_NEAR(r.A, c.A, 1e-3) << (int)c.w << " " << c.s.A0; }
        EXPECT_TRUE(r.out.empty() && r.log.empty());
    }
}

// A pair that cannot settle in 100 cycles ends with the warnings: the local
// and mean-only refiners on the console and in the log ("Too man"), the
// validation refiner in the log only ("Too many"); the angle is not folded.
TEST(RefineFixed, CycleLimitWarnings)
{
    const int box = 32;
    const std::vector<float> zero((size_t)(box / 2 + 1) * box, 0.0f);
    const Truth t{};
    const Start s{20000, 20000, 100, 1e35f, 0};
    const Outcome loc = run(Which::Local, zero, box, kApix, t, s, kResL, kResH);
    EXPECT_EQ(loc.out, kManLine);
    EXPECT_EQ(loc.log, kManLine);
    EXPECT_FLOAT_EQ(loc.A, 100.0f);
    EXPECT_FLOAT_EQ(loc.U, 20000.0f);
    const Outcome mean = run(Which::MeanOnly, zero, box, kApix, t, s, kResL, kResH);
    EXPECT_EQ(mean.out, kManLine);
    EXPECT_EQ(mean.log, kManLine);
    const Outcome val = run(Which::Validate, zero, box, kApix, t, s, kResL, kResH);
    EXPECT_EQ(val.out, "");
    EXPECT_EQ(val.log, kManyLine);
    EXPECT_FLOAT_EQ(val.A, 100.0f); // not folded, not negative, no turn (U = V)
}

// The mean-only refiner continues the process-wide sequence (different seeds
// leave different states); the local refiner re-seeds from the clock (the
// same state within one second).
TEST(RefineFixed, Seeding)
{
    const Truth truth = with_defocus(Truth{}, 20600, 18600, 40);
    const auto spec = fit_synth::half_spectrum(64, kApix, truth, 0.05, 11);
    const Start s{20000, 18000, 40, 300, 3};
    auto next_after = [&](Which w, unsigned seed) {
        srand(seed);
        run(w, spec, 64, kApix, truth, s, kResL, 8.0f);
        return rand();
    };
    EXPECT_NE(next_after(Which::MeanOnly, 4242), next_after(Which::MeanOnly, 4243));
    EXPECT_EQ(next_after(Which::MeanOnly, 4242), next_after(Which::MeanOnly, 4242));
    for (int attempt = 0; attempt < 3; attempt++) {
        const time_t t0 = time(nullptr);
        const int a = next_after(Which::Local, 4242), b = next_after(Which::Local, 4243);
        if (time(nullptr) != t0) continue; // the clock ticked between the calls
        EXPECT_EQ(a, b);
        break;
    }
}
