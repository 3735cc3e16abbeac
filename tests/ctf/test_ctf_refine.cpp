// Stochastic 2D refinement: recovery of known CTFs from synthetic spectra,
// seeding and draw order, cycle limit, log and console texts.
#include "ctf/ctf_refine.h"

#include "common/numerics.h"
#include "ctf/ctf_model.h"
#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fit_synth::Truth;

struct Result {
    float U, V, A, P, CCC;
    std::string log, out;
};

// Runs the refiner on a spectrum, capturing the log and the console.
Result refine(const std::vector<float>& spec, int box, float apix, const Truth& t, float U0, float V0, float A0,
              float P0, float def_err, float angle_err, float ps_err, float resL, float resH, CTF_REF_CONTROL c,
              std::vector<float>* model = nullptr)
{
    float* d = fit_synth::to_device(spec);
    float* work = nullptr;
    cudaMalloc(&work, spec.size() * sizeof(float));
    FILE* log = tmpfile();
    Result r{};
    testing::internal::CaptureStdout();
    const int rc = hcuda_ctfrefine_half2d(d, work, r.U, r.V, r.A, r.P, r.CCC, apix, box, box, (float)t.kV,
                                          (float)t.Cs, (float)t.ac, U0, V0, A0, P0, def_err, angle_err, ps_err,
                                          (float)t.B, resL, resH, c, log);
    r.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    rewind(log);
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, log)) > 0) r.log.append(buf, k);
    fclose(log);
    if (model) {
        model->resize(spec.size());
        cudaMemcpy(model->data(), work, spec.size() * sizeof(float), cudaMemcpyDeviceToHost);
    }
    cudaFree(work);
    cudaFree(d);
    return r;
}

CTF_REF_CONTROL control(int P, int H, int S, int L)
{
    CTF_REF_CONTROL c;
    ctf_ref_control_init(c);
    c.set_PHSL(P, H, S, L);
    return c;
}

// Highest frequency at which the rings of defocus Z are still sampled with at
// least four pixels per period on a box x box spectrum.
float sampled_resH(int box, float apix, double Z)
{
    const double smax = box * apix / (4.0 * fit_synth::lambda(300) * Z);
    return (float)std::max(2.5 * apix + 0.2, std::max(3.5, 1.0 / smax));
}

void expect_recovered(const Result& r, const Truth& t, bool check_phase)
{
    double U = r.U, V = r.V, A = r.A;
    fit_synth::align(U, V, A, t);
    EXPECT_NEAR(U, t.U, 0.01 * t.U) << "U " << r.U << " V " << r.V << " A " << r.A;
    EXPECT_NEAR(V, t.V, 0.01 * t.V) << "U " << r.U << " V " << r.V << " A " << r.A;
    if (std::fabs(t.U - t.V) >= 300) {
        EXPECT_NEAR(fit_synth::angle_diff(A, t.A), 0.0, 2.0) << "A " << r.A;
    }
    if (check_phase) {
        EXPECT_NEAR(r.P, t.P, 5.0);
    }
    EXPECT_GT(r.CCC, 0.08f);
    EXPECT_LE(r.CCC, 1.0f);
}

} // namespace

// From start values like the driver's (mean off by a few hundred A, the angle
// anywhere in [0, 30)), the refiner finds defocus, astigmatism and angle.
TEST(CtfRefine, RecoversKnownCtf)
{
    fit_synth::PinnedSeed pin(2026);
    struct Case { double U, V, A; float apix; double dmean; float A0; };
    const Case cases[] = {
        {5000, 5600, 10, 1.0f, 250, 25},     {12000, 14000, 75, 1.2f, -300, 5},
        {20000, 20000, 0, 1.3f, 400, 12},    {25000, 26500, 130, 1.5f, -200, 20},
        {35000, 38000, 170, 1.6f, 350, 3},   {48000, 49000, 95, 2.0f, -400, 28},
        {9000, 9300, 45, 1.1f, 150, 29},
    };
    const int box = 256;
    unsigned seed = 11;
    for (const Case& c : cases) {
        Truth t;
        t.U = c.U; t.V = c.V; t.A = c.A;
        const std::vector<float> spec = fit_synth::half_spectrum(box, c.apix, t, 0.25, seed++);
        const float D = (float)(0.5 * (c.U + c.V) + c.dmean);
        const Result r = refine(spec, box, c.apix, t, D - 500, D + 500, c.A0, 0, 500, 30, 0, 40,
                                sampled_resH(box, c.apix, std::max(c.U, c.V)), control(0, 0, 0, 1));
        SCOPED_TRACE(testing::Message() << "truth " << c.U << " " << c.V << " " << c.A);
        expect_recovered(r, t, false);
        EXPECT_EQ(r.P, 0.0f);  // ps_err 0 holds P0
        EXPECT_GE(r.A, 0.0f);
        EXPECT_LT(r.A, 90.0f);
    }
}

// With the phase free, a phase shift near the start value is found too.
TEST(CtfRefine, RecoversPhaseShift)
{
    fit_synth::PinnedSeed pin(2026);
    struct Case { double U, V, A, P; float P0; };
    const Case cases[] = {{15000, 16000, 60, 40, 33}, {8000, 8800, 150, 95, 100}, {30000, 31500, 20, 160, 152}};
    const int box = 256;
    const float apix = 1.3f;
    unsigned seed = 40;
    for (const Case& c : cases) {
        Truth t;
        t.U = c.U; t.V = c.V; t.A = c.A; t.P = c.P;
        const std::vector<float> spec = fit_synth::half_spectrum(box, apix, t, 0.5, seed++);
        const float D = (float)(0.5 * (c.U + c.V));
        const Result r = refine(spec, box, apix, t, D - 400, D + 400, 15, c.P0, 500, 30, 15, 40,
                                sampled_resH(box, apix, std::max(c.U, c.V)), control(1, 0, 1, 1));
        SCOPED_TRACE(testing::Message() << "truth " << c.U << " " << c.V << " " << c.A << " " << c.P);
        expect_recovered(r, t, true);
        EXPECT_NE(r.out.find("Phase_shift     CCC\n"), std::string::npos);
    }
}

// Set-up draws: the generator is re-seeded from the clock, then r1 sets the
// phase shift and r2 its previous value; with nothing to refine P = ps.
TEST(CtfRefine, SeedAndDrawOrder)
{
    const int box = 64;
    Truth t;
    const std::vector<float> spec = fit_synth::half_spectrum(box, 1.0f, t, 0.1, 1);
    CTF_REF_CONTROL c = control(0, 0, 0, 0);
    c.refine_defocus_mean = c.refine_astigmatism = c.refine_angle = 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        const time_t before = time(nullptr);
        const Result r = refine(spec, box, 1.0f, t, 20000, 20000, 0, 30, 0, 0, 9, 40, 4, c);
        if (time(nullptr) != before) continue;  // crossed a second: the seed is ambiguous
        srand((unsigned)before);
        const double r1 = rand() / 2147483648.0;
        EXPECT_FLOAT_EQ(r.P, (float)(30 + r1 * 9 / 3.0));
        EXPECT_TRUE(r.log.empty());
        EXPECT_TRUE(r.out.empty());
        return;
    }
    GTEST_SKIP() << "every attempt crossed a second boundary";
}

// Two calls within the same second draw the same jitter: equal results.
TEST(CtfRefine, SameSecondRepeats)
{
    const int box = 128;
    Truth t;
    t.U = 14000; t.V = 15000; t.A = 30;
    const std::vector<float> spec = fit_synth::half_spectrum(box, 1.5f, t, 0.5, 5);
    for (int attempt = 0; attempt < 10; attempt++) {
        const time_t before = time(nullptr);
        const Result a = refine(spec, box, 1.5f, t, 14000, 15000, 10, 0, 300, 30, 0, 40, 5, control(0, 0, 0, 1));
        const Result b = refine(spec, box, 1.5f, t, 14000, 15000, 10, 0, 300, 30, 0, 40, 5, control(0, 0, 0, 1));
        if (time(nullptr) != before) continue;
        EXPECT_EQ(a.log, b.log);
        EXPECT_EQ(a.U, b.U);
        return;
    }
    GTEST_SKIP() << "every attempt crossed a second boundary";
}

// Log layout: banner, header, cycle lines, rows in their formats, last-cycle
// banner and the final block; the console summary; the final model CTF^2 E.
TEST(CtfRefine, LogAndConsoleTexts)
{
    const int box = 128;
    const float apix = 1.5f;
    Truth t;
    t.U = 14000; t.V = 15000; t.A = 30;
    const std::vector<float> spec = fit_synth::half_spectrum(box, apix, t, 0.3, 9);
    std::vector<float> model;
    const Result r = refine(spec, box, apix, t, 14100, 15100, 20, 0, 300, 30, 0, 40, 5, control(0, 0, 1, 1), &model);

    const std::string banner =
        "* *************************************   2D   REFINE    ************************************************************ *\n";
    const std::string last =
        "**************************************   LAST CYCLE    ************************************************************ *\n";
    EXPECT_EQ(banner.size(), 120u);
    EXPECT_EQ(last.size(), 118u);
    const std::string head = "          defocus_U   defocus_V   angle   phase_shift    CCC         \n";
    ASSERT_EQ(r.log.compare(0, banner.size() + head.size(), banner + head), 0) << r.log.substr(0, 300);
    EXPECT_NE(r.log.find("Cycle: 00\n"), std::string::npos);
    EXPECT_NE(r.log.find(last), std::string::npos);
    EXPECT_EQ(r.log.find("WARNING"), std::string::npos);

    // Every line between the header and the last-cycle banner is a cycle line
    // or a row of the angle/astigmatism form or of the mean-defocus form.
    const std::regex cyc("Cycle: \\d\\d");
    const std::string f2 = " *-?\\d+\\.\\d\\d", f6 = " *-?\\d+\\.\\d{6}";
    const std::regex row_a("          " + f2 + " " + f2 + " " + f2 + " " + f2 + " " + f6 + " ");
    const std::regex row_m("          " + f2 + " " + f2 + " " + f2 + "  " + f2 + " " + f6 + " ");
    std::istringstream in(r.log.substr(banner.size() + head.size(), r.log.find(last) - banner.size() - head.size()));
    std::string line;
    int cycles = 0, rows = 0, mean_rows = 0;
    while (std::getline(in, line)) {
        if (std::regex_match(line, cyc)) { cycles++; continue; }
        ASSERT_TRUE(line.size() == 65u || line.size() == 66u) << "[" << line << "]";
        rows++;
        if (line.size() == 66u) {
            mean_rows++;
            ASSERT_TRUE(std::regex_match(line, row_m)) << "[" << line << "]";
        } else {
            ASSERT_TRUE(std::regex_match(line, row_a)) << "[" << line << "]";
        }
    }
    EXPECT_GT(cycles, 1);
    EXPECT_LE(rows, 3 * cycles);
    EXPECT_GT(mean_rows, 0);

    char fin[256];
    snprintf(fin, sizeof fin, "\n   Defocus_U   Defocus_V       Angle        CCC\n%12.2f%12.2f%12.2f%12.6f  Final Values\n\n",
             r.U, r.V, r.A, r.CCC);
    EXPECT_EQ(r.log.substr(r.log.size() - strlen(fin)), std::string(fin));
    char scr[256];
    snprintf(scr, sizeof scr, "\n   Defocus_U   Defocus_V       Angle          CCC\n%12.2f%12.2f%12.2f%12.6f  Final Values\n\n",
             r.U, r.V, r.A, r.CCC);
    EXPECT_EQ(r.out, std::string(scr));

    // The work buffer ends holding CTF^2 E of the result.
    float* ref = nullptr;
    const int nxh = box / 2 + 1;
    cudaMalloc(&ref, model.size() * sizeof(float));
    hcuda_ctf_modsquare_simulate_2d_half(ref, apix, nxh, box, r.P, 300, 2.7f, 0.1f, r.U, r.V, r.A, 100, 40, 5);
    std::vector<float> expect(model.size());
    cudaMemcpy(expect.data(), ref, model.size() * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(ref);
    EXPECT_EQ(model, expect);

    // The high-resolution label on the console.
    const Result h = refine(spec, box, apix, t, 14100, 15100, 20, 0, 300, 30, 0, 40, 5, control(0, 1, 1, 0));
    EXPECT_TRUE(h.log.empty());
    EXPECT_NE(h.out.find("  Final Values (Hres refine)\n\n"), std::string::npos);
    const Result p = refine(spec, box, apix, t, 14100, 15100, 20, 0, 300, 30, 0, 40, 5, control(1, 1, 1, 1));
    EXPECT_EQ(p.out.rfind("\n   Defocus_U   Defocus_V       Angle      Phase_shift     CCC\n", 0), 0u);
    EXPECT_NE(p.log.find("\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n"), std::string::npos);
}

// A search that never freezes stops after 100 cycles with the warning in
// both places and an angle that was not folded.
TEST(CtfRefine, CycleLimit)
{
    const int box = 64;
    Truth t;
    t.U = 10000; t.V = 10500; t.A = 30;
    const std::vector<float> spec = fit_synth::half_spectrum(box, 2.0f, t, 0.3, 2);
    CTF_REF_CONTROL c = control(0, 0, 0, 1);
    c.angle_tolerance = -1;  // never frozen
    const Result r = refine(spec, box, 2.0f, t, 10000, 10500, 200, 0, 0, 10, 0, 40, 6, c);
    EXPECT_NE(r.log.find("Cycle: 99\n"), std::string::npos);
    EXPECT_EQ(r.log.find("Cycle: 100"), std::string::npos);
    EXPECT_EQ(r.log.find("LAST CYCLE"), std::string::npos);
    EXPECT_NE(r.log.find("WARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\n"),
              std::string::npos);
    EXPECT_EQ(r.out, "\033[43mWARNING: Too man refinement cycles, Zenk might have failed on this micrograph!\033[m\n");
    EXPECT_GT(r.A, 90.0f);  // started near 205, never folded into [-90, 90)
}

// Equal scores never accept a step: on a spectrum that is zero in the band
// every pair shrinks onto its current value, so the start model comes back.
TEST(CtfRefine, FlatSpectrumKeepsStart)
{
    const int box = 64;
    std::vector<float> spec((size_t)(box / 2 + 1) * box, 0.0f);
    Truth t;
    const Result r = refine(spec, box, 1.0f, t, 12000, 13000, 20, 0, 400, 10, 0, 40, 4, control(0, 0, 0, 1));
    EXPECT_NEAR(r.U, 12000, 0.01);
    EXPECT_NEAR(r.V, 13000, 0.01);
    EXPECT_FLOAT_EQ(r.A, 25.0f);  // A0 + angle_err / 2
    EXPECT_TRUE(std::isnan(r.CCC));
    EXPECT_NE(r.log.find("LAST CYCLE"), std::string::npos);
}

// The record form refines from a CTF_INFO and writes its result into another.
TEST(CtfRefine, RecordForm)
{
    const int box = 128;
    const float apix = 1.5f;
    Truth t;
    t.U = 14000; t.V = 15200; t.A = 120; t.P = 30;
    const std::vector<float> spec = fit_synth::half_spectrum(box, apix, t, 0.2, 17);
    float* d = fit_synth::to_device(spec);
    float* work = nullptr;
    cudaMalloc(&work, spec.size() * sizeof(float));
    CTF_INFO in = ctf2d_default();
    in.set_PUVAB(27, 14300, 15400, 110, 100);
    in.set_err(4, 300, 15, 0);
    CTF_INFO out = ctf2d_default();
    FILE* log = tmpfile();
    testing::internal::CaptureStdout();
    EXPECT_EQ(hcuda_ctfrefine_half2d2(d, work, apix, box, box, &out, &in, RESO{40, 5}, control(1, 0, 1, 1), log), 0);
    const std::string o = testing::internal::GetCapturedStdout();
    fclose(log);
    EXPECT_NE(o.find(" r1       "), std::string::npos);
    EXPECT_NE(o.find("       Angle      Phase_shift     CCC\n"), std::string::npos);
    double U = out.defocus_U, V = out.defocus_V, A = out.angle;
    fit_synth::align(U, V, A, t);
    EXPECT_NEAR(U, t.U, 0.01 * t.U);
    EXPECT_NEAR(V, t.V, 0.01 * t.V);
    EXPECT_NEAR(fit_synth::angle_diff(A, t.A), 0, 2);
    EXPECT_NEAR(out.phase_shift, t.P, 5);
    EXPECT_GE(out.angle, 0.0f);
    EXPECT_LT(out.angle, 90.0f);
    EXPECT_GT(out.ccc, 0.08f);
    cudaFree(work);
    cudaFree(d);

    float fu = 1, fv = 2, fa = -30;
    zenk_format_UVA(fu, fv, fa);
    EXPECT_EQ(fu, 2.0f); EXPECT_EQ(fv, 1.0f); EXPECT_EQ(fa, 60.0f);
    fa = 200;
    zenk_format_UVA(fu, fv, fa);
    EXPECT_EQ(fa, 20.0f);
}
