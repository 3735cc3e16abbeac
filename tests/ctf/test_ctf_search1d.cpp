// 1D defocus search: ladder, table, choice, ties and the phase shift.
#include "ctf/ctf_search1d.h"

#include "fit_synth.h"
#include "spectra/rotational_average.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fit_synth::Truth;

ZENK_Para para_for(int box, float apix, float defL, float defH, float defS)
{
    ZENK_Para p;
    p.boxsize = box;
    p.apix = apix;
    p.defL = defL;
    p.defH = defH;
    p.defS = defS;
    p.resL = 40;
    p.resH = 5;
    p.bfac = 150;
    return p;
}

struct Search {
    float defocus;
    std::string log;
};

Search run(std::vector<float>& half, float ps, ZENK_Para& p)
{
    FILE* log = tmpfile();
    Search s{-1, ""};
    testing::internal::CaptureStdout();
    zenk_1D_search2(half.data(), s.defocus, ps, &p, log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    rewind(log);
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, log)) > 0) s.log.append(buf, k);
    fclose(log);
    return s;
}

} // namespace

// The ladder of the defaults: 170 trials 5000 .. 89500 A; one table line each.
TEST(CtfSearch1D, LadderAndTable)
{
    ZENK_Para p = para_for(128, 2.0f, 5000, 90000, 500);
    EXPECT_EQ(zenk_1D_trial_count(&p), 170);
    Truth t;
    t.U = t.V = 30000;
    std::vector<float> half = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.1, 3);
    const Search s = run(half, 0, p);
    std::istringstream in(s.log);
    std::string line;
    int j = 0;
    while (std::getline(in, line)) {
        int idx = -1;
        float d = 0, sc = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%d %f %f", &idx, &d, &sc), 3) << line;
        char expect[64];
        snprintf(expect, sizeof expect, "%8d %10.3f %10.6f", j, 5000.0f + j * 500.0f, sc);
        ASSERT_EQ(line, std::string(expect));
        j++;
    }
    EXPECT_EQ(j, 170);
    EXPECT_EQ(s.log.find("90000.000"), std::string::npos);
    EXPECT_NE(s.log.find("     169  89500.000 "), std::string::npos);
}

// Recovers the defocus of a round CTF within one step, over a wide range;
// the scores are the plain dot products of curves and radial profile.
TEST(CtfSearch1D, FindsDefocus)
{
    const double defs[] = {5000, 9000, 17500, 26000, 38000, 50000};
    unsigned seed = 1;
    for (double Z : defs) {
        ZENK_Para p = para_for(256, 1.5f, 3000, 60000, 250);
        p.resH = (float)std::max(4.0, 1.0 / (256 * 1.5 / (4.0 * fit_synth::lambda(300) * Z)));
        Truth t;
        t.U = t.V = Z;
        std::vector<float> half = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.3, seed++);
        const Search s = run(half, 0, p);
        EXPECT_NEAR(s.defocus, Z, std::max(250.0, 0.011 * Z)) << "truth " << Z;
    }
}

// Scores checked against a double-precision dot product of the radial
// profile with the |CTF| E curve of each trial.
TEST(CtfSearch1D, ScoresAreDotProducts)
{
    ZENK_Para p = para_for(128, 2.0f, 8000, 20000, 2000);
    Truth t;
    t.U = 12000; t.V = 13000; t.A = 20;
    std::vector<float> half = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.2, 4);
    std::vector<float> copy = half;
    const Search s = run(half, 30, p);
    const int nxh = 65;
    copy[(size_t)64 * nxh] = 0.0f;
    std::vector<float> prof(nxh);
    rotational_average_2d_half(copy.data(), prof.data(), nxh, 128);
    std::istringstream in(s.log);
    std::string line;
    while (std::getline(in, line)) {
        int j;
        float d, sc;
        ASSERT_EQ(sscanf(line.c_str(), "%d %f %f", &j, &d, &sc), 3);
        Truth m;
        m.U = m.V = d; m.P = 30; m.B = 150;
        double ref = 0;
        for (int i = 0; i < nxh; i++) {
            const double sf = i / (2.0 * (nxh - 1) * p.apix);
            if (sf < 1.0 / p.resL || sf > 1.0 / p.resH) continue;
            ref += std::fabs(fit_synth::ctf(m, sf, 0)) * std::exp(-150 * sf * sf / 4) * prof[i];
        }
        EXPECT_NEAR(sc, ref, 1e-4 * (1 + std::fabs(ref))) << line;
    }
}

// The caller's half spectrum changes only in its origin pixel; equal scores
// choose the smaller defocus.
TEST(CtfSearch1D, OriginPixelAndTies)
{
    ZENK_Para p = para_for(64, 2.0f, 10000, 20000, 1000);
    std::vector<float> half((size_t)33 * 64, 0.0f);
    half[(size_t)32 * 33] = 7.0f;
    half[5] = 3.0f;  // a far corner, outside the band
    const Search s = run(half, 0, p);
    EXPECT_EQ(half[(size_t)32 * 33], 0.0f);
    EXPECT_EQ(half[5], 3.0f);
    EXPECT_EQ(s.defocus, 10000.0f);  // every score is 0: the first trial wins
}

// The phase shift moves the zeros: a 90-degree spectrum is found at 90 degrees
// and misjudged at 0.
TEST(CtfSearch1D, PhaseShiftMovesTheChoice)
{
    ZENK_Para p = para_for(256, 1.5f, 5000, 40000, 200);
    Truth t;
    t.U = t.V = 15000; t.P = 90;
    std::vector<float> h = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.2, 8);
    std::vector<float> h2 = h;
    EXPECT_NEAR(run(h, 90, p).defocus, 15000, 200);
    EXPECT_GT(std::fabs(run(h2, 0, p).defocus - 15000), 300);
}

// A ladder that cannot be built as asked still searches defL alone.
TEST(CtfSearch1D, DegenerateLadder)
{
    ZENK_Para p = para_for(64, 2.0f, 10000, 10000, 0);
    EXPECT_EQ(zenk_1D_trial_count(&p), 1);
    std::vector<float> half((size_t)33 * 64, 1.0f);
    EXPECT_EQ(run(half, 0, p).defocus, 10000.0f);
    // A zero or negative step over a real range tries defL alone, too (not a
    // ladder as long as the device can index).
    for (float step : {0.0f, -500.0f}) {
        ZENK_Para q = para_for(64, 2.0f, 5000, 90000, step);
        EXPECT_EQ(zenk_1D_trial_count(&q), 1) << "defS " << step;
    }
}

// The phase-choosing variant finds the phase shift of the spectrum among the
// scanned ones; outside phase-shift mode it scores phase 0 and keeps
// phase_shift_L.
TEST(CtfSearch1D, Search1ChoosesPhase)
{
    ZENK_Para p = para_for(256, 1.5f, 5000, 40000, 200);
    Truth t;
    t.U = t.V = 15000; t.P = 90;
    std::vector<float> h = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.2, 8);
    std::vector<float> h2 = h;
    p.phase_shift_on = 1;
    p.phase_shift_L = 0; p.phase_shift_H = 180; p.phase_shift_S = 30;
    float d = 0, ps = -1;
    FILE* log = tmpfile();
    zenk_1D_search1(h.data(), d, ps, &p, log);
    EXPECT_EQ(ps, 90.0f);
    EXPECT_NEAR(d, 15000, 200);
    fclose(log);

    p.phase_shift_on = 0;
    p.phase_shift_L = 12;
    std::vector<float> h3 = h2;
    float d2 = 0, d3 = 0;
    zenk_1D_search1(h2.data(), d2, ps, &p, nullptr);
    EXPECT_EQ(ps, 12.0f);
    const Search s0 = run(h3, 0, p);
    d3 = s0.defocus;
    EXPECT_EQ(d2, d3);
}

// The peak variant returns the best trial first.
TEST(CtfSearch1D, MorePeaks)
{
    ZENK_Para p = para_for(256, 1.5f, 5000, 40000, 200);
    Truth t;
    t.U = t.V = 21000;
    std::vector<float> h = fit_synth::half_spectrum(p.boxsize, p.apix, t, 0.2, 12);
    std::vector<float> h2 = h;
    float defoci[3] = {0, 0, 0};
    zenk_1D_search2_more_peaks(h.data(), defoci, 3, 0, &p, nullptr);
    EXPECT_EQ(defoci[0], run(h2, 0, p).defocus);
    EXPECT_NE(defoci[1], defoci[0]);
}
