// Search-and-refine driver: the three roads, the high-resolution pass, the
// start-value rule, and recovery of known CTFs from synthetic spectra.
#include "ctf/ctf_driver.h"

#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using fit_synth::Truth;

// Device buffers of one micrograph and the run configuration.
struct Micrograph {
    ZENK_Para p;
    std::vector<float> host;
    float* spectrum = nullptr;
    float* raw = nullptr;
    float* model = nullptr;
    CTF_INIT init[2] = {};
    char name0[8] = "a.mrc";
    char* files[3] = {name0, nullptr, nullptr};

    Micrograph(int box, float apix, const Truth& t, double noise, unsigned seed)
    {
        p.boxsize = box;
        p.apix = apix;
        p.nfiles = 1;
        p.files = files;
        p.initctf = init;
        p.bfac = 150;
        const std::vector<float> h = fit_synth::half_spectrum(box, apix, t, noise, seed);
        host.assign(h.size(), -1.0f);
        spectrum = fit_synth::to_device(h);
        std::vector<float> r = h;
        for (float& v : r) v += 5.0f;
        raw = fit_synth::to_device(r);
        cudaMalloc(&model, h.size() * sizeof(float));
    }
    ~Micrograph()
    {
        cudaFree(model);
        cudaFree(raw);
        cudaFree(spectrum);
    }
    Micrograph(const Micrograph&) = delete;
    Micrograph& operator=(const Micrograph&) = delete;

    struct Out {
        CTF_INFO info;
        std::string out, log;
    };
    Out fit(int i = 0)
    {
        Out o{};
        o.info = ctf2d_default();
        FILE* log = tmpfile();
        testing::internal::CaptureStdout();
        EXPECT_EQ(zenk_1D_search_2D_refine(&o.info, i, host.data(), spectrum, model, raw, &p, log), 0);
        o.out = testing::internal::GetCapturedStdout();
        rewind(log);
        char buf[8192];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, log)) > 0) o.log.append(buf, k);
        fclose(log);
        return o;
    }
};

// Band that keeps the rings of defocus Z sampled on a box x box spectrum.
float sampled_resH(int box, float apix, double Z)
{
    const double smax = box * apix / (4.0 * fit_synth::lambda(300) * Z);
    return (float)std::max(2.5 * apix + 0.2, std::max(3.5, 1.0 / smax));
}

void expect_recovered(const CTF_INFO& info, const Truth& t, bool phase)
{
    double U = info.defocus_U, V = info.defocus_V, A = info.angle;
    fit_synth::align(U, V, A, t);
    EXPECT_NEAR(U, t.U, 0.01 * t.U) << info.defocus_U << " " << info.defocus_V << " " << info.angle;
    EXPECT_NEAR(V, t.V, 0.01 * t.V) << info.defocus_U << " " << info.defocus_V << " " << info.angle;
    if (std::fabs(t.U - t.V) >= 300) {
        EXPECT_NEAR(fit_synth::angle_diff(A, t.A), 0.0, 2.0) << info.angle;
    }
    if (phase) {
        EXPECT_NEAR(info.phase_shift, t.P, 5.0);
    }
    EXPECT_GT(info.ccc, 0.08f);
}

size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t k = s.find(what); k != std::string::npos; k = s.find(what, k + 1)) n++;
    return n;
}

// The line before the table of a second fit that is kept (the first fit
// ended without astigmatism, the second from the start angle turned by 45
// degrees scored higher).
const char kSecondFitLine[] =
    "The fit ended without astigmatism; the fit from its start angle turned by 45 degrees scores higher and is "
    "kept.\n";

} // namespace

// Plain road over defocus 5000-50000 A, astigmatism 0-3000 A and angles over
// the half circle: U and V within 1 %, angle within 2 degrees. The refiner is
// stochastic, seeded from the clock; over many seeds about one fit in a
// hundred of these noisy 256-pixel spectra stops in a side optimum, so the
// seed is pinned to keep the test repeatable.
TEST(CtfDriver, PlainRoadRecoversKnownCtf)
{
    fit_synth::PinnedSeed pin(2026);
    struct Case { double U, V, A; float apix; };
    const Case cases[] = {
        {5000, 5400, 35, 1.0f},     {8000, 11000, 100, 1.2f},  {15000, 15000, 0, 1.3f},
        {21000, 22200, 160, 1.4f},  {30000, 32500, 60, 1.6f},  {42000, 42600, 125, 1.8f},
        {48500, 50000, 12, 2.0f},
    };
    unsigned seed = 100;
    for (const Case& c : cases) {
        Truth t;
        t.U = c.U; t.V = c.V; t.A = c.A;
        Micrograph m(512, c.apix, t, 0.25, seed++);
        m.p.defL = 3000; m.p.defH = 60000; m.p.defS = 500;
        m.p.resL = 40;
        m.p.resH = sampled_resH(512, c.apix, std::max(c.U, c.V));
        SCOPED_TRACE(testing::Message() << "truth " << c.U << " " << c.V << " " << c.A);
        const Micrograph::Out o = m.fit();
        expect_recovered(o.info, t, false);
        EXPECT_EQ(o.info.phase_shift, 0.0f);
        // N0 prints its final values, and those of a kept second fit after
        // the line that says why (here the micrograph without astigmatism);
        // the log holds the 1D table then the refinement.
        EXPECT_EQ(count(o.out, "  Final Values\n\n"), 1u + count(o.out, kSecondFitLine));
        EXPECT_EQ(o.log.find("       0   3000.000 "), 0u);
        EXPECT_NE(o.log.find("2D   REFINE"), std::string::npos);
    }
}

// With the high-resolution pass: N1 silent on the console, N2 labelled.
TEST(CtfDriver, PlainRoadHighResolutionPass)
{
    fit_synth::PinnedSeed pin(2026);
    Truth t;
    t.U = 12000; t.V = 13200; t.A = 70;
    Micrograph m(256, 1.2f, t, 0.25, 7);
    m.p.defL = 3000; m.p.defH = 40000; m.p.defS = 500;
    m.p.resL = 40; m.p.resH = 3.6f;
    m.p.do_Hres_ref = 1;
    m.p.Href_resL = 15; m.p.Href_resH = 3.6f; m.p.Href_bfac = 50;
    const Micrograph::Out o = m.fit();
    expect_recovered(o.info, t, false);
    EXPECT_EQ(count(o.out, "Final Values"), 1u);
    EXPECT_EQ(count(o.out, "  Final Values (Hres refine)\n\n"), 1u);
    EXPECT_EQ(count(o.log, "2D   REFINE"), 2u);
    EXPECT_EQ(count(o.log, "Final Values"), 2u);
}

// Phase-shift scan, target 1: header, one row per trial (0, 15, ... 165),
// then the final pass with the phase free; the phase comes back within 5 deg.
TEST(CtfDriver, PhaseScanRecoversPhase)
{
    fit_synth::PinnedSeed pin(2026);
    struct Case { double U, V, A, P; };
    const Case cases[] = {{9000, 10000, 40, 70}, {14000, 14600, 135, 150}};
    unsigned seed = 200;
    for (const Case& c : cases) {
        Truth t;
        t.U = c.U; t.V = c.V; t.A = c.A; t.P = c.P;
        Micrograph m(128, 2.0f, t, 0.15, seed++);
        m.p.defL = 3000; m.p.defH = 30000; m.p.defS = 500;
        m.p.resL = 40; m.p.resH = 5.0f;
        m.p.phase_shift_on = 1;
        m.p.phase_shift_L = 0; m.p.phase_shift_H = 180; m.p.phase_shift_S = 15;
        m.p.phase_shift_T = 1;
        SCOPED_TRACE(testing::Message() << "truth " << c.U << " " << c.V << " " << c.A << " " << c.P);
        const Micrograph::Out o = m.fit();
        expect_recovered(o.info, t, true);
        const std::string head =
            "searching phase shift ... \n Phase_shift      def_U         def_V         Angle       CCC        \n";
        ASSERT_EQ(o.out.compare(0, head.size(), head), 0) << o.out.substr(0, 200);
        EXPECT_EQ(count(o.out, "        0.00 "), 1u);
        EXPECT_NE(o.out.find("\n      165.00 "), std::string::npos);
        EXPECT_EQ(o.out.find("\n      180.00 "), std::string::npos);
        // 12 trials and the final pass, and a kept second fit of a trial that
        // ended without astigmatism
        EXPECT_EQ(count(o.log, "2D   REFINE"), 13u + count(o.log, kSecondFitLine));
        EXPECT_EQ(count(o.out, "       Angle      Phase_shift     CCC\n"), 1u);
    }
}

// Target 2 ranks the trials by the resolution limit and prints it.
TEST(CtfDriver, PhaseScanResolutionTarget)
{
    fit_synth::PinnedSeed pin(2026);
    Truth t;
    t.U = 10000; t.V = 10800; t.A = 20; t.P = 60;
    Micrograph m(128, 2.0f, t, 0.15, 9);
    m.p.defL = 3000; m.p.defH = 30000; m.p.defS = 500;
    m.p.resL = 40; m.p.resH = 5.0f;
    m.p.phase_shift_on = 1;
    m.p.phase_shift_L = 30; m.p.phase_shift_H = 90; m.p.phase_shift_S = 30;
    m.p.phase_shift_T = 2;
    const Micrograph::Out o = m.fit();
    const std::string head = "searching phase shift ... \n Phase_shift      def_U         def_V         Angle       "
                             "CCC          Res_limit\n";
    ASSERT_EQ(o.out.compare(0, head.size(), head), 0) << o.out.substr(0, 200);
    // Rows for 30 and 60 degrees, each with six fields.
    for (const char* ps : {"\n       30.00 ", "\n       60.00 "}) {
        const size_t k = o.out.find(ps);
        ASSERT_NE(k, std::string::npos) << ps;
        float f[6];
        EXPECT_EQ(sscanf(o.out.c_str() + k, "%f %f %f %f %f %f", f, f + 1, f + 2, f + 3, f + 4, f + 5), 6);
    }
}

// Input-phase road: the command-line start values are refined with the
// phase free; no 1D search runs.
TEST(CtfDriver, InputPhaseRoad)
{
    fit_synth::PinnedSeed pin(2026);
    Truth t;
    t.U = 16000; t.V = 17000; t.A = 50; t.P = 45;
    Micrograph m(128, 2.0f, t, 0.15, 21);
    m.p.resL = 40; m.p.resH = 5.0f;
    m.p.refine_input_ctf = 1; m.p.refine_input_ps = 1;
    m.p.ps_init = 40; m.p.defU_init = 16300; m.p.defV_init = 17200; m.p.defA_init = 45;
    m.p.ps_err = 15; m.p.defU_err = 500; m.p.defV_err = 500; m.p.defA_err = 15;
    const Micrograph::Out o = m.fit();
    expect_recovered(o.info, t, true);
    EXPECT_EQ(o.out.rfind("refining phase shift ... \n Phase_shift      def_U         def_V         Angle       CCC"
                          "        \n",
                          0),
              0u);
    EXPECT_EQ(o.log.rfind("* ****", 0), 0u);  // the refinement comes first: no 1D table
}

// An input-phase entry without start values of its own, and a scan that
// runs no trial, fall back to the plain road instead of refining garbage.
TEST(CtfDriver, FallBackToPlainRoad)
{
    fit_synth::PinnedSeed pin(2026);
    Truth t;
    t.U = 11000; t.V = 11900; t.A = 80;
    {
        Micrograph m(128, 2.0f, t, 0.15, 31);
        m.p.defL = 3000; m.p.defH = 30000; m.p.defS = 500;
        m.p.resL = 40; m.p.resH = 5.0f;
        m.p.refine_input_ctf = 1; m.p.refine_input_ps = 1;
        m.p.input_ctfstar_given = 1;
        m.p.nfiles = 2;
        m.init[0].valid = 0;
        const Micrograph::Out o = m.fit();
        EXPECT_EQ(o.out.find("refining phase shift"), std::string::npos);
        EXPECT_EQ(o.log.find("       0   3000.000 "), 0u);
        expect_recovered(o.info, t, false);
    }
    {
        Micrograph m(128, 2.0f, t, 0.15, 32);
        m.p.defL = 3000; m.p.defH = 30000; m.p.defS = 500;
        m.p.resL = 40; m.p.resH = 5.0f;
        m.p.phase_shift_on = 1;
        m.p.phase_shift_L = 100; m.p.phase_shift_H = 100; m.p.phase_shift_S = 5;
        const Micrograph::Out o = m.fit();
        EXPECT_EQ(o.log.find("       0   3000.000 "), 0u);
        expect_recovered(o.info, t, false);
        EXPECT_EQ(count(o.log, "2D   REFINE"), 1u);
    }
}

// The host half buffer receives the device spectrum, origin pixel zeroed.
TEST(CtfDriver, HostCopyOfSpectrum)
{
    Truth t;
    t.U = t.V = 9000;
    Micrograph m(64, 2.0f, t, 0.1, 41);
    m.p.defL = 3000; m.p.defH = 20000; m.p.defS = 1000;
    m.p.resL = 40; m.p.resH = 5;
    m.fit();
    std::vector<float> expect = fit_synth::half_spectrum(64, 2.0f, t, 0.1, 41);
    expect[(size_t)32 * 33] = 0.0f;
    EXPECT_EQ(m.host, expect);
}

// The start-value rule's three cases.
TEST(CtfDriver, StartValueRule)
{
    ZENK_Para p;
    CTF_INIT init[2] = {};
    p.initctf = init;
    p.nfiles = 1;
    float P0 = -7, U0, V0, A0, B0, P_err = -8, def_err, angle_err, B_err;

    // Case 3: D -/+ astm/2, angle drawn after re-seeding from the clock.
    for (int attempt = 0; attempt < 10; attempt++) {
        const time_t before = time(nullptr);
        zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, &p, 0, 20000);
        if (time(nullptr) != before) continue;
        srand((unsigned)before);
        EXPECT_FLOAT_EQ(A0, (float)(rand() * 30.0 / 2147483648.0));
        break;
    }
    EXPECT_EQ(U0, 19500.0f);
    EXPECT_EQ(V0, 20500.0f);
    EXPECT_GE(A0, 0.0f);
    EXPECT_LT(A0, 30.0f);
    EXPECT_EQ(B0, p.B_init);
    EXPECT_EQ(angle_err, 30.0f);
    EXPECT_EQ(def_err, p.defS);
    EXPECT_EQ(P0, -7.0f);  // left as it was
    EXPECT_EQ(P_err, -8.0f);

    // Case 1: one file, no input STAR, refine_input_ctf.
    p.refine_input_ctf = 1;
    p.ps_init = 12; p.defU_init = 15000; p.defV_init = 16000; p.defA_init = 33; p.B_init = 90;
    p.ps_err = 4; p.defU_err = 300; p.defV_err = 500; p.defA_err = 7; p.B_err = 20;
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, &p, 0, 20000);
    EXPECT_EQ(P0, 12.0f); EXPECT_EQ(U0, 15000.0f); EXPECT_EQ(V0, 16000.0f); EXPECT_EQ(A0, 33.0f);
    EXPECT_EQ(B0, 90.0f); EXPECT_EQ(P_err, 4.0f); EXPECT_EQ(def_err, 400.0f); EXPECT_EQ(angle_err, 7.0f);
    EXPECT_EQ(B_err, 20.0f);

    // Case 2: a valid input STAR row, with its console line.
    p.input_ctfstar_given = 1;
    p.nfiles = 2;
    p.phase_shift_S = 5;
    init[1] = CTF_INIT{1, 300, 2.7f, 0.1f, 25, 21000, 22000, 140, 60};
    testing::internal::CaptureStdout();
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, &p, 1, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "input PS= 25.000000 defocus_U= 21000.000000 defocus_V= 22000.000000  def_err= 400.000000  "
                   "angle_azimuth= 140.000000  angle_err= 7.000000  \n");
    EXPECT_EQ(P_err, 5.0f);
    EXPECT_EQ(B0, 60.0f);
    // The invalid row 0 falls to case 3.
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, &p, 0, 8000);
    EXPECT_EQ(U0, 7500.0f);

    // Record form.
    CTF_INFO info = ctf2d_default();
    testing::internal::CaptureStdout();
    zenk_set_init_defUVA_for_2D_refine2(&info, &p, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "input: phase shift= 25.000000  defocus_U= 21000.000000 defocus_V= 22000.000000  def_err= 400.000000  "
              "angle_azimuth= 140.000000  angle_err= 7.000000  \n");
    zenk_set_init_defUVA_for_2D_refine2(&info, &p, 0, 8000);
    EXPECT_EQ(info.defocus_U, 7500.0f);
    EXPECT_GE(info.angle, 0.0f);
    EXPECT_LT(info.angle, 180.0f);
    EXPECT_EQ(info.phase_shift_err, p.ps_err);
    EXPECT_EQ(info.def_err, p.defS);
}

namespace {

// The start angle that the start-value rule draws when the clock stands at
// seed: the first draw after seeding, scaled to [0, 30) degrees.
double start_angle_of_seed(unsigned seed)
{
    srand(seed);
    return (float)(rand() * 30.0 / 2147483648.0);
}

} // namespace

// A true angle about 45 degrees from where the refinement starts (the drawn
// angle plus half its 30-degree range) used to lose the astigmatism: the
// first ordering of the astigmatism pair took none, the angle could then
// change no score and froze at its start. Each road's first refinement from
// the drawn angle now also runs from that angle turned by 45 degrees, and the
// fit with the higher figure of merit is kept: U, V within 1 % and the angle
// within 2 degrees. (Each of these seeds ended without astigmatism before.)
TEST(CtfDriver, AstigmatismSurvivesAStartAngleAbout45DegreesOff)
{
    enum Road { kPlain, kHighResolution, kPhaseScan };
    struct Case { Road road; unsigned seed; double U, V, turn; };
    const Case cases[] = {
        {kPlain, 20, 16000, 15500, 45},           {kPlain, 21, 16000, 15500, 45},
        {kPlain, 33, 16000, 15500, 45},           {kHighResolution, 25, 12000, 12400, -45},
        {kHighResolution, 31, 12000, 12400, -45}, {kPhaseScan, 21, 11000, 11500, 45},
        {kPhaseScan, 30, 11000, 11500, 45},
    };
    for (const Case& c : cases) {
        fit_synth::PinnedSeed pin(c.seed);
        Truth t;
        t.U = c.U; t.V = c.V;
        t.A = std::fmod(start_angle_of_seed(c.seed) + 15.0 + c.turn + 180.0, 180.0);
        t.P = c.road == kPhaseScan ? 60 : 0;
        SCOPED_TRACE(testing::Message() << "road " << c.road << " seed " << c.seed << " truth " << t.U << " " << t.V
                                        << " " << t.A);
        Micrograph m(256, 1.3f, t, 0.2, c.seed);
        m.p.defL = 3000; m.p.defH = 40000; m.p.defS = 500;
        m.p.resL = 40;
        m.p.resH = sampled_resH(256, 1.3f, std::max(c.U, c.V));
        if (c.road == kHighResolution) {
            m.p.do_Hres_ref = 1;
            m.p.Href_resL = 15; m.p.Href_resH = m.p.resH; m.p.Href_bfac = 50;
        }
        if (c.road == kPhaseScan) {
            m.p.phase_shift_on = 1;
            m.p.phase_shift_L = 0; m.p.phase_shift_H = 180; m.p.phase_shift_S = 30;
            m.p.phase_shift_T = 1;
        }
        const Micrograph::Out o = m.fit();
        expect_recovered(o.info, t, c.road == kPhaseScan);
    }
}
namespace {

// The final-values line the refiner writes for a fit without phase shift.
std::string final_values_line(const CTF_INFO& info)
{
    char b[128];
    snprintf(b, sizeof b, "%12.2f%12.2f%12.2f%12.6f  Final Values\n", info.defocus_U, info.defocus_V, info.angle,
             info.ccc);
    return b;
}

// The figure of merit of the first final-values line of a text.
double first_final_ccc(const std::string& text)
{
    const size_t end = text.find("  Final Values\n");
    if (end == std::string::npos) return -2;
    const size_t start = text.rfind('\n', end) + 1;
    float U, V, A, C;
    return sscanf(text.c_str() + start, "%f %f %f %f", &U, &V, &A, &C) == 4 ? C : -2;
}

} // namespace

// The second fit's table and final values are written only when that fit is
// kept: then the log holds the first table, a line saying why, and the second
// table, whose final values are the last of the log and match the result;
// the console shows both final values with the same line between. A second
// fit that does not score higher leaves no trace: one table, as always.
TEST(CtfDriver, SecondFitIsReportedOnlyWhenKept)
{
    {
        fit_synth::PinnedSeed pin(20);  // the truth lies 45 degrees from the start
        Truth t;
        t.U = 16000; t.V = 15500;
        t.A = start_angle_of_seed(20) + 15.0 + 45.0;
        Micrograph m(256, 1.3f, t, 0.2, 20);
        m.p.defL = 3000; m.p.defH = 40000; m.p.defS = 500; m.p.resL = 40;
        m.p.resH = sampled_resH(256, 1.3f, 16000);
        const Micrograph::Out o = m.fit();
        expect_recovered(o.info, t, false);
        EXPECT_EQ(count(o.log, "2D   REFINE"), 2u);
        EXPECT_EQ(count(o.log, "  Final Values\n"), 2u);
        const size_t first_end = o.log.find("  Final Values\n");
        const size_t why = o.log.find(kSecondFitLine);
        const size_t second = o.log.find("2D   REFINE", first_end);
        ASSERT_NE(why, std::string::npos);
        EXPECT_LT(first_end, why);
        EXPECT_LT(why, second);
        const std::string last = final_values_line(o.info);
        EXPECT_EQ(o.log.substr(o.log.size() - last.size() - 1), last + "\n");
        EXPECT_LT(first_final_ccc(o.log), o.info.ccc);

        EXPECT_EQ(count(o.out, "  Final Values\n"), 2u);
        const size_t why_out = o.out.find(kSecondFitLine);
        ASSERT_NE(why_out, std::string::npos);
        EXPECT_LT(o.out.find("  Final Values\n"), why_out);
        EXPECT_EQ(o.out.substr(why_out), std::string(kSecondFitLine) +
                                             "\n   Defocus_U   Defocus_V       Angle          CCC\n" + last + "\n");
    }
    {
        fit_synth::PinnedSeed pin(41);  // no astigmatism: the second fit scores lower here
        Truth t;
        t.U = t.V = 14000;
        Micrograph m(256, 1.3f, t, 0.2, 41);
        m.p.defL = 3000; m.p.defH = 40000; m.p.defS = 500; m.p.resL = 40;
        m.p.resH = sampled_resH(256, 1.3f, 14000);
        const Micrograph::Out o = m.fit();
        EXPECT_EQ(count(o.log, "2D   REFINE"), 1u);
        EXPECT_EQ(count(o.log, "  Final Values\n"), 1u);
        EXPECT_EQ(o.log.find(kSecondFitLine), std::string::npos);
        EXPECT_EQ(o.log.substr(o.log.size() - final_values_line(o.info).size() - 1), final_values_line(o.info) + "\n");
        EXPECT_EQ(count(o.out, "  Final Values\n"), 1u);
        EXPECT_EQ(o.out.find(kSecondFitLine), std::string::npos);
    }
}

// A micrograph without astigmatism ends without astigmatism whatever the
// start, so it is refined a second time: the kept fit never scores below the
// first and stays within 0.5 % of the truth, with no astigmatism to speak of.
TEST(CtfDriver, NoAstigmatismFitsAsBefore)
{
    for (unsigned seed = 40; seed < 50; seed++) {
        fit_synth::PinnedSeed pin(seed);
        Truth t;
        t.U = t.V = seed % 2 ? 14000 : 26000;
        Micrograph m(256, 1.3f, t, 0.2, seed);
        m.p.defL = 3000; m.p.defH = 40000; m.p.defS = 500; m.p.resL = 40;
        m.p.resH = sampled_resH(256, 1.3f, t.U);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " truth " << t.U);
        const Micrograph::Out o = m.fit();
        EXPECT_NEAR(o.info.defocus_U, t.U, 0.005 * t.U);
        EXPECT_NEAR(o.info.defocus_V, t.V, 0.005 * t.V);
        EXPECT_LT(std::fabs(o.info.defocus_U - o.info.defocus_V), 0.005 * t.U);
        EXPECT_GE(o.info.ccc + 5e-7, first_final_ccc(o.log));  // the log rounds to 6 decimals
    }
}
