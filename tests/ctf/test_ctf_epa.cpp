// Equiphase average, resolution limit and B-factor, checked against half
// spectra synthesised here from a known CTF (double-precision formula).
#include "ctf/ctf_epa.h"

#include "common/numerics.h"

#include "../ref_stats.h"
#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "../test_files.h"

namespace {

using namespace ctf_ref;
using fit_synth::Dev;
using ref_stats::pearson;

std::vector<float> epa_profile(const std::vector<float>& half, int ovs, double apix, int nxh, int ny, const Optics& o,
                               double resL, double resH)
{
    const size_t len = (size_t)(nxh - 1) * ovs + 1;
    Dev in(half), out(len);
    EXPECT_EQ(hcuda_2d_half_EPA_X_res(in.p, out.p, ovs, (float)apix, nxh, ny, (float)o.P, (float)o.kV, (float)o.cs,
                                      (float)o.ac, (float)o.U, (float)o.V, (float)o.A, (float)resL, (float)resH),
              cudaSuccess);
    return out.get(len);
}

// Unit Gaussian noise from one seeded generator.
struct Noise {
    std::mt19937 rng;
    std::normal_distribution<double> d{0.0, 1.0};
    explicit Noise(unsigned seed) : rng(seed) {}
    double operator()() { return d(rng); }
};

// |CTF| of o with noise of standard deviation 0.3, as a half spectrum.
std::vector<float> noisy_ctf_half(int nxh, int ny, double apix, const Optics& o, Noise& noise)
{
    return make_half(nxh, ny, apix, [&](double s, double th) { return std::fabs(ctf_at(o, s, th)) + 0.3 * noise(); });
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string temp_dir() { return test_files::temp_dir("epa"); }

} // namespace

// A spectrum that is a smooth function of the CTF phase: the EPA at sample k
// recovers the phase along angle 0, whatever the astigmatism; band edges are 0.
TEST(EpaProfile, FollowsThePhaseAlongAngleZero)
{
    const int box = 256, nxh = box / 2 + 1, ny = box, ovs = 2;
    const double apix = 1.5, resL = 40, resH = 3.5;
    struct Case { double U, V, A, cs; };
    const Case cases[] = {{20000, 20000, 0, 2.7}, {20000, 16000, 30, 2.7}, {15000, 19000, -60, 2.7}, {18000, 14000, 75, 0.0}};
    for (const Case& c : cases) {
        Optics o;
        o.U = c.U, o.V = c.V, o.A = c.A, o.cs = c.cs;
        const auto half = make_half(nxh, ny, apix, [&](double s, double th) { return gamma_at(o, s, th) / 10.0; });
        const auto prof = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
        const int len = (nxh - 1) * ovs + 1;
        const double a0 = 0.0;
        double worst = 0;
        for (int k = 0; k < len; k++) {
            const double s = k / (2.0 * (nxh - 1) * apix * ovs);
            if (s <= 1.0 / resL || s >= 1.0 / resH) {
                EXPECT_EQ(prof[(size_t)k], 0.0f) << k;
                continue;
            }
            if (s < 1.0 / resL + 0.01 || s > 1.0 / resH - 0.02) continue;  // away from the band edges
            const double want = gamma_at(o, s, a0) / 10.0;
            worst = std::max(worst, std::fabs(prof[(size_t)k] - want) / std::max(1.0, std::fabs(want)));
        }
        EXPECT_LT(worst, 0.02) << "U " << c.U << " V " << c.V << " A " << c.A << " cs " << c.cs;
    }
}

// The EPA of |CTF| follows |CTF| along angle 0; with a wrong astigmatism angle
// it does not.
TEST(EpaProfile, OfModulusSpectrumFollowsModulusAlongAngleZero)
{
    const int box = 256, nxh = box / 2 + 1, ny = box, ovs = 4;
    const double apix = 1.5, resL = 40, resH = 4.0;
    Optics o;
    const auto half = make_half(nxh, ny, apix, [&](double s, double th) { return std::fabs(ctf_at(o, s, th)); });
    Optics wrong = o;
    wrong.A = o.A + 90;
    const auto good = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
    const auto bad = epa_profile(half, ovs, apix, nxh, ny, wrong, resL, resH);
    std::vector<double> g, b, ref_g, ref_b;
    const int len = (nxh - 1) * ovs + 1;
    for (int k = 0; k < len; k++) {
        const double s = k / (2.0 * (nxh - 1) * apix * ovs);
        if (s < 1.0 / 30 || s > 1.0 / 5) continue;
        g.push_back(good[(size_t)k]);
        b.push_back(bad[(size_t)k]);
        ref_g.push_back(std::fabs(ctf_at(o, s, 0.0)));
        ref_b.push_back(std::fabs(ctf_at(wrong, s, 0.0)));
    }
    EXPECT_GT(pearson(g, ref_g), 0.9);
    EXPECT_LT(pearson(b, ref_b), 0.5);
}

// The equiphase average of one sample with every sum in double precision:
// the walk's points follow the specified float geometry (directions by the
// float recurrence theta += 0.75/k from -pi/2, their sines and cosines
// correctly rounded to float, radial points every 0.5 pixel), the Gaussian
// weights and bilinear values are evaluated in double.
static double epa_sample_double(const std::vector<float>& in, int k, int ovs, double apix, int nxh, int ny, const Optics& o,
                         double resL, double resH)
{
    const float s = (float)k / ((float)ovs * 2.0f * (float)(nxh - 1) * (float)apix);
    if (s <= 1.0f / (float)resL || s >= 1.0f / (float)resH) return 0.0;
    const float lambda = kV_to_lambda((float)o.kV);
    const float c4 = hd_ctf_Ccs((float)o.cs, lambda);
    const float a_r = (float)(o.A * kPi / 180.0);
    const float ca = cosf(a_r), sa = sinf(a_r);
    const float U = (float)o.U, V = (float)o.V;
    const float gamma0 = hd_ctf_Cz(U * ca * ca + V * sa * sa, lambda) * (s * s) - c4 * (s * s) * (s * s);
    const double gamma1 = (double)gamma0 + kPi / 2.0;
    const float yc = (float)(ny / 2), xmax = (float)(nxh - 1), ymax = (float)(ny - 1);
    double sum = 0.0, wsum = 1e-6;
    for (float theta = -1.5707964f; (double)theta < kPi / 2.0; theta += 0.75f / (float)k) {
        const float d = theta - a_r;
        const float cd = (float)std::cos((double)d), sd = (float)std::sin((double)d);
        const float c2 = hd_ctf_Cz(U * cd * cd + V * sd * sd, lambda);
        const float rho1 = hd_epa_radius(hd_epa_s2_of_phase(c2, c4, gamma0), nxh, (float)apix);
        const float rho2 = hd_epa_radius(hd_epa_s2_of_phase_d(c2, c4, gamma1), nxh, (float)apix);
        if (!(rho1 >= 0.0f) || !(rho2 > rho1) || !(rho2 < 3.0e38f)) continue;
        float w = rho2 - rho1;
        if (w >= 10.0f) w = sqrtf(10.0f * w);
        const float ct = (float)std::cos((double)theta), st = (float)std::sin((double)theta);
        for (float rho = rho1 - w; rho <= rho2; rho += 0.5f) {
            const float x = rho * ct, y = rho * st + yc;
            if (x < 0.0f || x > xmax || y < 0.0f || y > ymax) continue;
            const double dr = (double)rho - (double)rho1, sg = (double)w / 3.0;
            const double g = 0.3989423 * std::exp(-dr * dr / (2.0 * sg * sg));
            const int ix = (int)x, iy = (int)y;
            const double fx = (double)x - ix, fy = (double)y - iy;
            auto at = [&](int xx, int yy) { return (double)in[(size_t)yy * nxh + xx]; };
            const int x1 = fx > 0 ? ix + 1 : ix, y1 = fy > 0 ? iy + 1 : iy;
            const double v = (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(x1, iy)) +
                             fy * ((1 - fx) * at(ix, y1) + fx * at(x1, y1));
            sum += g * v;
            wsum += g;
        }
    }
    return sum / wsum;
}

// The profile (one block per sample, its sums added in a fixed tree) stays
// within 2e-6 of the largest profile value of the same average summed in
// double precision; the pair form gives each profile exactly as the single
// form does, also with blocks and threads run in reverse order (no race).
TEST(EpaProfile, MatchesDoubleSumsAndPairFormAgrees)
{
    const int box = 256, nxh = box / 2 + 1, ny = box, ovs = 4;
    const double apix = 1.2, resL = 50, resH = 2 * apix + 0.1;
    Optics o;
    o.U = 16000, o.V = 13500, o.A = 28;
    Noise noise(3);
    const auto bg = noisy_ctf_half(nxh, ny, apix, o, noise);
    const auto raw = make_half(nxh, ny, apix, [&](double s, double) { return 8.0 - 60.0 * s * s + 0.5 * noise(); });
    const size_t len = (size_t)(nxh - 1) * ovs + 1;
    const auto p_bg = epa_profile(bg, ovs, apix, nxh, ny, o, resL, resH);
    const auto p_raw = epa_profile(raw, ovs, apix, nxh, ny, o, resL, resH);
    Dev d_bg(bg), d_raw(raw), o1(len), o2(len);
    EXPECT_EQ(hcuda_2d_half_EPA_X_res_pair(d_bg.p, o1.p, d_raw.p, o2.p, ovs, (float)apix, nxh, ny, (float)o.kV,
                                           (float)o.cs, (float)o.U, (float)o.V, (float)o.A, (float)resL, (float)resH),
              cudaSuccess);
    EXPECT_EQ(o1.get(len), p_bg);
    EXPECT_EQ(o2.get(len), p_raw);
    zk::set_reverse_order(true);
    const auto rev_bg = epa_profile(bg, ovs, apix, nxh, ny, o, resL, resH);
    zk::set_reverse_order(false);
    EXPECT_EQ(rev_bg, p_bg);
    struct Profile { const std::vector<float>* in; const std::vector<float>* got; };
    for (const Profile& p : {Profile{&bg, &p_bg}, Profile{&raw, &p_raw}}) {
        double worst = 0, top = 0;
        std::vector<double> ref(len);
        for (size_t k = 0; k < len; k++) {
            ref[k] = epa_sample_double(*p.in, (int)k, ovs, apix, nxh, ny, o, resL, resH);
            top = std::max(top, std::fabs(ref[k]));
        }
        for (size_t k = 0; k < len; k++) worst = std::max(worst, std::fabs((*p.got)[k] - ref[k]));
        EXPECT_LT(worst / top, 2e-6) << worst << " " << top;
    }
}

// The same bound over angles of every quadrant and beyond a turn (one so
// large that its sines are taken another way), strong astigmatism and no
// spherical aberration; the kernel bodies for any x86-64 and for wider
// processors (8- and 16-float registers) give the same bits.
TEST(EpaProfile, MatchesDoubleSumsOverAnglesAndAstigmatism)
{
    const int box = 192, nxh = box / 2 + 1, ny = box, ovs = 3;
    const double apix = 1.1, resL = 50, resH = 2 * apix + 0.1;
    struct Case { double U, V, A, cs; } cases[] = {
        {21000, 22500, 35, 2.7}, {18000, 18000, -80, 2.7}, {30000, 5000, 100, 2.7}, {15000, 14000, 12, 0.0},
        {9000, 8000, -400, 0.01}, {20000, 17000, 7.0e6, 2.7},
    };
    Noise noise(5);
    const size_t len = (size_t)(nxh - 1) * ovs + 1;
    for (const Case& cs : cases) {
        Optics o;
        o.U = cs.U, o.V = cs.V, o.A = cs.A, o.cs = cs.cs;
        const auto half = noisy_ctf_half(nxh, ny, apix, o, noise);
        const auto got = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
        double worst = 0, top = 0;
        std::vector<double> ref(len);
        for (size_t k = 0; k < len; k++) {
            ref[k] = epa_sample_double(half, (int)k, ovs, apix, nxh, ny, o, resL, resH);
            top = std::max(top, std::fabs(ref[k]));
        }
        for (size_t k = 0; k < len; k++) worst = std::max(worst, std::fabs(got[k] - ref[k]));
        EXPECT_LT(worst / top, 2e-6) << "A " << cs.A << ": " << worst << " " << top;
#ifdef ZK_HOST_BACKEND
        zk::set_wide_kernels(false);
        const auto plain = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
        zk::set_wide_kernels(true, false);
        const auto wide8 = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
        zk::set_wide_kernels(true);
        EXPECT_EQ(plain, got) << "A " << cs.A;
        EXPECT_EQ(wide8, got) << "A " << cs.A;
#endif
    }
}

#ifdef ZK_HOST_BACKEND
// A spectrum with infinite and NaN pixels: the vector forms of the host
// read such spectra with the same care as the plain form, so every form gives
// the same bits; samples whose walks pass the pixels are not finite, the
// others are.
TEST(EpaProfile, NonFinitePixelsGiveTheSameProfileInEveryForm)
{
    const int box = 128, nxh = box / 2 + 1, ny = box, ovs = 2;
    const double apix = 1.3, resL = 50, resH = 2 * apix + 0.1;
    Optics o;
    o.U = 15000, o.V = 13000, o.A = 40;
    Noise noise(7);
    auto half = noisy_ctf_half(nxh, ny, apix, o, noise);
    // An infinite pixel next to the origin, beside what lanes without points
    // read (the origin, with weight 0), and a NaN pixel in the band.
    half[(size_t)(ny / 2 + 1) * nxh] = INFINITY;
    half[(size_t)(ny / 2 - 30) * nxh + 41] = NAN;
    std::vector<float> forms[3];
    for (int f = 0; f < 3; f++) {
        zk::set_wide_kernels(f > 0, f > 1);
        forms[f] = epa_profile(half, ovs, apix, nxh, ny, o, resL, resH);
    }
    zk::set_wide_kernels(true);
    int finite = 0, other = 0;
    for (size_t k = 0; k < forms[0].size(); k++) {
        for (int f = 1; f < 3; f++) {
            const bool same = std::isnan(forms[0][k]) ? std::isnan(forms[f][k]) : forms[f][k] == forms[0][k];
            EXPECT_TRUE(same) << "form " << f << " sample " << k << ": " << forms[f][k] << " " << forms[0][k];
        }
        (std::isfinite(forms[0][k]) ? finite : other)++;
    }
    EXPECT_GT(finite, 0);
    EXPECT_GT(other, 0);
}
#endif

// Table, console and log lines; names of the table file.
TEST(EpaResolution, TableFileAndLogLines)
{
    const int box = 256, nxh = box / 2 + 1, ny = box, ovs = 4;
    const float apix = 1.5f;
    Optics o;  // no astigmatism: the isotropic envelope is then constant along equal phase
    o.U = o.V = 18000;
    const auto half = make_half(nxh, ny, apix, [&](double s, double th) { return std::fabs(ctf_at(o, s, th)); });
    const auto raw = make_half(nxh, ny, apix, [&](double s, double) { return 5.0 - 100.0 * s * s / 4.0; });
    Dev d_bg(half), d_raw(raw);
    const std::string dir = temp_dir();

    struct NameCase { std::string mic, table; };
    const NameCase names[] = {{dir + "/x.mrc", dir + "/x_EPA.log"}, {dir + "/x.mrcs", dir + "/x.mrcs_EPA.log"},
                              {dir + "/plain", dir + "/plain_EPA.log"}};
    for (int estimate_B = 0; estimate_B < 2; estimate_B++) {
        for (const NameCase& nc : names) {
            const std::string logname = dir + "/log.txt";
            FILE* log = fopen(logname.c_str(), "w");
            ASSERT_TRUE(log);
            std::vector<char> path(nc.mic.begin(), nc.mic.end());
            path.push_back('\0');
            float res = 20.0f;
            testing::internal::CaptureStdout();
            EXPECT_EQ(ctf_epa_1d_ccf_B_estimation(log, path.data(), res, 20.0f, d_bg.p, d_raw.p, ovs, apix, nxh, ny,
                                                  0.0f, 300.0f, 2.7f, 0.1f, (float)o.U, (float)o.V, (float)o.A, 50.0f,
                                                  2 * apix + 0.1f, 15.0f, 6.0f, estimate_B),
                      0);
            const std::string out = testing::internal::GetCapturedStdout();
            fclose(log);

            const std::string table = read_file(nc.table);
            ASSERT_FALSE(table.empty()) << nc.table;
            const std::string head = "  Resolution      |CTFsim|    EPA( Ln|F| )    EPA(Ln|F| - Bg)    CCC\n";
            ASSERT_EQ(table.substr(0, head.size()), head);

            // Rows k = iL + 1 ... iH - w_min - 11.
            const int len = (nxh - 1) * ovs + 1;
            const int iL = (int)(2 * len * apix / 50.0f), iH = (int)(2 * len * apix / (2 * apix + 0.1f));
            const int w_min = 64 * nxh / 513;
            std::istringstream rows(table.substr(head.size()));
            std::string line;
            int k = iL + 1, nrows = 0;
            while (std::getline(rows, line)) {
                double r, c, er, eb, cc;
                ASSERT_EQ(sscanf(line.c_str(), "%lf %lf %lf %lf %lf", &r, &c, &er, &eb, &cc), 5) << line;
                char fmt[256];
                snprintf(fmt, sizeof fmt, "%12.6f  %12.6f  %12.6f   %12.6f   %12.6f ", r, c, er, eb, cc);
                EXPECT_EQ(line, std::string(fmt));
                EXPECT_NEAR(r, len * 2.0 * apix / k, 1e-4 * r);
                const double s = k / (2.0 * (len - 1) * apix);
                EXPECT_NEAR(c, std::fabs(ctf_at(o, s, 0.0)), 2e-4) << k;
                EXPECT_NEAR(er, 5.0 - 100.0 * s * s / 4.0, 0.01) << k;
                k++;
                nrows++;
            }
            EXPECT_EQ(nrows, iH - w_min - 10 - (iL + 1));
            // The spectrum is the model everywhere: the correlation never turns
            // negative and the limit is the last row.
            EXPECT_NEAR(res, len * 2.0f * apix / (iH - w_min - 11), 1e-3);

            char want_out[256], want_log[256];
            snprintf(want_out, sizeof want_out, "Resolution limit estimated by EPA: \e[1m %.3f \e[m\n", res);
            snprintf(want_log, sizeof want_log, "Resolution limit estimated by EPA: RES_LIMIT %.3f \n", res);
            const std::string logtxt = read_file(logname);
            if (estimate_B) {
                float B = 0;
                ASSERT_EQ(sscanf(logtxt.c_str() + strlen(want_log), "Estimated Bfactor: B_FACTOR  %f \n", &B), 1);
                EXPECT_NEAR(B, 100.0f, 2.0f);
                char bout[256], blog[256];
                snprintf(bout, sizeof bout, "Estimated Bfactor: \e[1m %.2f \e[m\n", B);
                snprintf(blog, sizeof blog, "Estimated Bfactor: B_FACTOR  %.2f \n", B);
                EXPECT_EQ(out, std::string(want_out) + bout);
                EXPECT_EQ(logtxt, std::string(want_log) + blog);
            } else {
                EXPECT_EQ(out, want_out);
                EXPECT_EQ(logtxt, want_log);
            }
        }
    }
}

// The limit lands where the signal stops agreeing with the model: |CTF| to
// 1/6 A, rings out of step (or plain noise) beyond. Correlations that are
// negative at resolutions coarser than res_max do not count.
TEST(EpaResolution, LimitWhereSignalStops)
{
    const int box = 512, nxh = box / 2 + 1, ny = box, ovs = 4;
    const float apix = 1.0f;
    Optics o;
    o.U = 15000, o.V = 13000, o.A = -20;
    struct Case { int beyond; float res_max, lo, hi; };
    // beyond: 0 rings out of step, 1 plain noise. With res_max 10 the
    // anti-correlated shell (12-20 A) is passed over; with 20 it counts.
    const Case cases[] = {{0, 10.0f, 5.0f, 6.6f}, {0, 20.0f, 12.0f, 20.0f}, {1, 10.0f, 3.0f, 6.6f}};
    for (const Case& c : cases) {
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 1.0);
        const auto half = make_half(nxh, ny, apix, [&](double s, double th) {
            const double n = 0.3 * noise(rng);
            const double m = std::fabs(ctf_at(o, s, th)) - 0.6;
            if (s < 1.0 / 12) return -m + n;
            if (s < 1.0 / 6) return m + n;
            return c.beyond == 0 ? -m + n : 1.5 * noise(rng);
        });
        Dev d_bg(half), d_raw(half);
        float res = 20.0f;
        ctf_epa_1d_ccf(res, c.res_max, d_bg.p, d_raw.p, ovs, apix, nxh, ny, 0.0f, 300.0f, 2.7f, 0.1f, (float)o.U,
                       (float)o.V, (float)o.A, 50.0f, 2 * apix + 0.1f, 15.0f, 6.0f);
        EXPECT_GT(res, c.lo) << c.beyond << " " << c.res_max;
        EXPECT_LT(res, c.hi) << c.beyond << " " << c.res_max;
    }
}

// B-factor of a synthetic raw log spectrum ln(E) = c - B s^2 / 4 through the
// EPA, and directly from a profile; the range may come in either order.
TEST(EpaBfactor, RecoversKnownSlope)
{
    const int n = 1025;
    const float apix = 1.2f;
    for (float B : {0.0f, 50.0f, 150.0f, -40.0f}) {
        std::vector<float> epa(n);
        for (int i = 0; i < n; i++) {
            const double s = i / (2.0 * (n - 1) * apix);
            epa[(size_t)i] = (float)(3.0 - B * s * s / 4.0);
        }
        EXPECT_NEAR(bfac_estimation_from_epa_1d2(epa.data(), apix, n, 15.0f, 6.0f), B, 0.5f);
        EXPECT_EQ(bfac_estimation_from_epa_1d2(epa.data(), apix, n, 6.0f, 15.0f),
                  bfac_estimation_from_epa_1d2(epa.data(), apix, n, 15.0f, 6.0f));
    }

    // Through the equiphase average (no astigmatism: an isotropic envelope is
    // constant along the equal-phase circles).
    const int box = 256, nxh = box / 2 + 1, ny = box, ovs = 4;
    Optics o;
    o.U = o.V = 20000;
    const auto raw = make_half(nxh, ny, apix, [&](double s, double) { return 4.0 - 120.0 * s * s / 4.0; });
    const auto prof = epa_profile(raw, ovs, apix, nxh, ny, o, 50.0, 2 * apix + 0.1);
    EXPECT_NEAR(bfac_estimation_from_epa_1d2(const_cast<float*>(prof.data()), apix, (int)prof.size(), 15.0f, 6.0f),
                120.0f, 3.0f);
}

// The older estimate reads the profile at the quarter-period crossings.
TEST(EpaBfactor, OlderEstimateFitsCrossings)
{
    const int n = 2049;
    const float apix = 1.0f;
    Optics o;
    o.U = o.V = 20000;
    std::vector<float> epa(n), phase(n);
    for (int i = 0; i < n; i++) {
        const double s = i / (2.0 * (n - 1) * apix);
        phase[(size_t)i] = (float)gamma_at(o, s, 0.0);
        epa[(size_t)i] = (float)(2.0 - 80.0 * s * s / 4.0);
    }
    testing::internal::CaptureStdout();
    const float B = bfac_estimation_from_epa_1d(epa.data(), phase.data(), apix, n, 20.0f, 5.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(B, 80.0f, 1.0f);
    EXPECT_EQ(out.substr(0, 18), "id res PT  PTdiff ");
}

// A table that cannot be created, or whose writes do not reach the disk (a
// name linked to /dev/full), is reported with the system's reason and
// answers -1; the run goes on.
TEST(EpaResolution, UnwritableTableIsReportedAndAnswersFailure)
{
    const int box = 64, nxh = box / 2 + 1, ny = box;
    const std::vector<float> half((size_t)nxh * ny, 1.0f);
    Dev d(half);
    const std::string dir = temp_dir();
    ASSERT_EQ(symlink("/dev/full", (dir + "/full_EPA.log").c_str()), 0);
    for (const auto& c : test_files::unwritable_outputs(dir, "mic", "_EPA.log")) {
        std::string path = c.micrograph;
        float res = 20.0f;
        testing::internal::CaptureStdout();
        const int r = ctf_epa_1d_ccf_B_estimation(nullptr, &path[0], res, 20.0f, d.p, d.p, 4, 1.0f, nxh, ny, 0.0f,
                                                  300.0f, 2.7f, 0.1f, 20000.0f, 20000.0f, 0.0f, 50.0f, 2.1f, 15.0f,
                                                  6.0f, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1) << c.micrograph;
        EXPECT_NE(out.find("Warning in function ctf_epa_1d_ccf_B_estimation(), file ctf on line "),
                  std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    unlink((dir + "/full_EPA.log").c_str());
    rmdir(dir.c_str());
}

// A band too narrow for any table row leaves the preset limit.
TEST(EpaResolution, NoRowKeepsThePresetLimit)
{
    const int box = 64, nxh = box / 2 + 1, ny = box;
    const std::vector<float> half((size_t)nxh * ny, 1.0f);
    Dev d(half);
    float res = 20.0f;
    EXPECT_EQ(ctf_epa_1d_ccf(res, 20.0f, d.p, d.p, 4, 1.0f, nxh, ny, 0.0f, 300.0f, 2.7f, 0.1f, 20000.0f, 20000.0f,
                             0.0f, 10.0f, 9.0f, 15.0f, 6.0f),
              0);
    EXPECT_EQ(res, 20.0f);
}

// The radial walk of the equiphase average may skip the part of its run that
// lies beyond the half spectrum, but the points it then visits must be the
// very points of the full walk rho0, rho0 + 0.5, ... (float steps of 0.5).
TEST(EpaProfile, ShortenedWalkKeepsTheGrid)
{
    const float lo = -889.25f;
    const float starts[] = {-1000.3f, -2345.678f, -889.25f, -889.5f, -889.1f, -100.0f, 12.34f, -30001.7f, -4.1e5f};
    for (float rho0 : starts) {
        // The full walk, step by step, up to the first point not below lo.
        float rho = rho0;
        while (rho < lo) rho += 0.5f;
        EXPECT_EQ(hd_epa_walk_start(rho0, lo), rho) << "rho0 " << rho0;
    }
}
