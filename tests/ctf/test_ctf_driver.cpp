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
        // N0 prints its final values; the log holds the 1D table then the refinement.
        EXPECT_EQ(count(o.out, "  Final Values\n\n"), 1u);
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
        EXPECT_EQ(count(o.log, "2D   REFINE"), 13u);  // 12 trials and the final pass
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
