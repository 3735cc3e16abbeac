// The ".ctf" diagnostic image and the display forms, checked against
// independent double-precision computations and a plain byte-offset reader.
#include "ctf/ctf_display.h"

#include "../mrc_bytes.h"
#include "../ref_stats.h"
#include "fit_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include "../test_files.h"

namespace {

using namespace ctf_ref;
using fit_synth::Dev;
using mrc_bytes::f32;
using mrc_bytes::i32;
using ref_stats::pearson;

// z-normalisation in double to a given mean and population standard deviation.
std::vector<double> normz(const std::vector<float>& v, double mean, double sd)
{
    // Two passes: first the mean, then the population variance, dividing by the count rather than
    // the count minus 1.
    double m = 0, q = 0;
    for (float x : v) m += x;
    m /= v.size();
    for (float x : v) q += (x - m) * (x - m);
    const double s = std::sqrt(q / v.size());
    std::vector<double> out(v.size());
    // For example, v = {1, 3} gives m = 2 and s = 1, so with mean 0 and sd 1 the output is {-1,
    // 1}.
    for (size_t i = 0; i < v.size(); i++) out[i] = mean + (v[i] - m) * sd / s;
    return out;
}

std::string temp_dir() { return test_files::temp_dir("ctfout"); }

} // namespace

// Every image pixel shows the frequency it sits on: the measured half at
// (kx, ky) right of column nx/2 - 1, the model at (-kx, -ky) left of it.
TEST(CtfImage, CompositionPlacesFrequencies)
{
    // With n = 8, h = 4 and nxh = 5, the zero-frequency column of the image is column 3.
    for (int n : {8, 16}) {
        const int h = n / 2, nxh = h + 1;
        std::vector<float> model((size_t)nxh * n), meas((size_t)nxh * n), img((size_t)n * n, -1.0f);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < nxh; x++) {
                // Each value encodes its half, row and column. For example, model row 3, column 2
                // holds 10302, so a wrong source or position shows in the value itself.
                model[(size_t)y * nxh + x] = (float)(10000 + 100 * y + x);
                meas[(size_t)y * nxh + x] = (float)(20000 + 100 * y + x);
            }
        EXPECT_EQ(host_2d_half_sim_raw_combine(img.data(), model.data(), meas.data(), n, n), 0);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                // For n = 8, columns 0..2 are kx -3..-1 and columns 3..7 are kx 0..4. ky runs from
                // -4 at the top row to 3 at the bottom.
                const int kx = j - (h - 1), ky = i - n / 2;
                const float v = img[(size_t)i * n + j];
                if (kx >= 0) {
                    EXPECT_EQ(v, (float)(20000 + 100 * (ky + n / 2) + kx)) << i << " " << j;
                } else {
                    // -ky + n/2 runs from 1 to n, and only n wraps, to row 0. For example, n = 8
                    // and i = 0 give ky = -4 and then row 0. The extra + n keeps the remainder
                    // non-negative.
                    const int row = ((-ky + n / 2) % n + n) % n;
                    EXPECT_EQ(v, (float)(10000 + 100 * row + (-kx))) << i << " " << j;
                }
            }
        // Quadrant variant: lower-left rows show the measured half, mirrored.
        EXPECT_EQ(host_2d_half_sim_raw_combine2(img.data(), model.data(), meas.data(), n, n), 0);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < h - 1; j++) {
                const int kx = j - (h - 1), ky = i - n / 2;
                const int row = ((-ky + n / 2) % n + n) % n;
                // Rows above the centre take the model and rows from the centre down take the
                // measurement. Both are read at (-kx, -ky), and since -kx = |kx| the expected
                // value is base + 100 row + |kx|.
                const float base = i < n / 2 ? 10000.0f : 20000.0f;
                EXPECT_EQ(img[(size_t)i * n + j], base + (float)(100 * row - kx)) << i << " " << j;
            }
    }
}

// The ring at the resolution limit: radius nx apix / res around (nx/2, ny/2),
// half-width 2 above 512 pixels, 1.5 otherwise, (-w, w].
TEST(CtfImage, ResolutionRing)
{
    struct Case { int n; float apix, res, w; };
    const Case cases[] = {{1024, 1.0f, 4.0f, 2.0f}, {512, 1.0f, 4.0f, 1.5f}, {256, 1.5f, 6.0f, 1.5f}};
    for (const Case& c : cases) {
        std::vector<float> img((size_t)c.n * c.n, 0.0f);
        EXPECT_EQ(plot_circle(img.data(), c.res, c.apix, c.n, c.n), 0);
        // For example, R = 256 for 1024 at 1 A and res 4, 128 for 512, and 64 for 256 at 1.5 A and
        // res 6.
        const double R = c.n * c.apix / c.res;
        int count = 0;
        for (int i = 0; i < c.n; i++)
            for (int j = 0; j < c.n; j++) {
                const double d = std::sqrt((double)(j - c.n / 2) * (j - c.n / 2) + (double)(i - c.n / 2) * (i - c.n / 2)) - R;
                // Pixels within 1e-4 of either edge fall in neither class, so float rounding at
                // the boundary is not judged.
                const bool on = d > -c.w + 1e-4 && d <= c.w - 1e-4;
                const bool off = d <= -c.w - 1e-4 || d > c.w + 1e-4;
                const float v = img[(size_t)i * c.n + j];
                if (on) { EXPECT_EQ(v, 5.0f) << i << " " << j; }
                if (off) { EXPECT_EQ(v, 0.0f) << i << " " << j; }
                count += v == 5.0f;
            }
        // Guards against a ring that is empty and so passes the off-ring checks vacuously.
        EXPECT_GT(count, 0);
    }
    // Box 1024, res 4: radius 256; d = 2 is on the ring, d = -2 is not.
    std::vector<float> img(1024 * 1024, 0.0f);
    plot_circle(img.data(), 4.0f, 1.0f, 1024, 1024);
    // 512 * 1024 + 512 is the centre pixel, and the added offsets walk along its row to the radii
    // 258, 254 and 256.
    EXPECT_EQ(img[512 * 1024 + 512 + 258], 5.0f);
    EXPECT_EQ(img[512 * 1024 + 512 + 254], 0.0f);
    EXPECT_EQ(img[512 * 1024 + 512 + 256], 5.0f);
}

// The written file, read back by byte offsets: header, halves, ring, centre.
TEST(CtfImage, WriterComposesModelAndMeasuredHalves)
{
    const int box = 256, nxh = box / 2 + 1, ny = box;
    const std::string dir = temp_dir();
    struct NameCase { std::string mic, out; };
    // The output name swaps the micrograph's extension for .ctf, or appends .ctf when the name has
    // none.
    const NameCase names[] = {{dir + "/mic.mrcs", dir + "/mic.ctf"}, {dir + "/a.mrc", dir + "/a.ctf"},
                              {dir + "/plain", dir + "/plain.ctf"}};
    for (int ring = 0; ring < 2; ring++)
        for (const NameCase& nc : names) {
            ZENK_Para para;
            para.boxsize = box;
            para.apix = 1.5f;
            para.resH = 4.0f;
            para.ctfout_resL = 100.0f;
            // 2 * 1.5 + 0.1 = 3.1 A, just coarser than the 3.0 A Nyquist limit at this pixel size.
            para.ctfout_resH = 2 * para.apix + 0.1f;
            para.ctfout_bfac = 50.0f;
            para.plot_res_ring = ring;
            // files is an array of char*, so the name is copied into a writable, null-terminated
            // buffer, and the array ends in nullptr.
            std::vector<char> name(nc.mic.begin(), nc.mic.end());
            name.push_back('\0');
            char* files[2] = {name.data(), nullptr};
            para.files = files;
            para.nfiles = 1;
            Optics o;
            o.P = 20;
            CTF_INFO info{};
            info.phase_shift = (float)o.P;
            info.defocus_U = (float)o.U;
            info.defocus_V = (float)o.V;
            info.angle = (float)o.A;
            info.res_limit = 7.0f;

            // The sin(0.1 x) and 0.01 y terms make the measurement asymmetric, so a mirrored or
            // shifted placement would change the pixel values.
            auto measured = make_half(nxh, ny, para.apix, [&](double s, double th, int x, int y) {
                return std::sin(0.1 * x) + 0.01 * y + std::fabs(ctf_at(o, s, th));
            });
            // Holds the input as it was before the call, because the writer receives a non-const
            // pointer.
            const std::vector<float> measured_in = measured;
            zenk_write_ctfout(measured.data(), &info, &para, 0);

            ASSERT_TRUE(mrc_bytes::readable(nc.out)) << nc.out;
            const std::vector<unsigned char> bytes = mrc_bytes::read_bytes(nc.out);
            // A 1024-byte MRC header, then 4 bytes per pixel.
            ASSERT_EQ(bytes.size(), 1024u + 4u * box * box);
            EXPECT_EQ(i32(bytes, 0), box);
            EXPECT_EQ(i32(bytes, 4), box);
            // nz = 1, and mode 2 stores 32-bit floats.
            EXPECT_EQ(i32(bytes, 8), 1);
            EXPECT_EQ(i32(bytes, 12), 2);
            // Bytes 208..211 carry the MRC map marker.
            EXPECT_EQ(memcmp(&bytes[208], "MAP ", 4), 0);
            const std::vector<float> img = mrc_bytes::floats(bytes, 1024, (size_t)box * box);
            double mn = img[0], mx = img[0], sum = 0;
            for (float v : img) mn = std::min(mn, (double)v), mx = std::max(mx, (double)v), sum += v;
            // Bytes 76, 80 and 84 hold the header's minimum, maximum and mean, which must agree
            // with the pixels actually written.
            EXPECT_EQ(f32(bytes, 76), (float)mn);
            EXPECT_EQ(f32(bytes, 80), (float)mx);
            EXPECT_NEAR(f32(bytes, 84), sum / img.size(), 1e-5);

            // Independent halves: the measured spectrum at mean 2/pi, sd 1; the
            // model CTF^2 E in [1/100, 1/ctfout_resH] at the fitting band's levels.
            const auto meas_n = normz(measured_in, 2.0 / kPi, 1.0);
            auto model = make_half(nxh, ny, para.apix, [&](double s, double th, int, int) {
                if (s < 1.0 / para.ctfout_resL || s > 1.0 / para.ctfout_resH) return 0.0;
                const double c = ctf_at(o, s, th);
                return c * c * std::exp(-para.ctfout_bfac * s * s / 4.0);
            });
            // With resH 4 and apix 1.5, the target mean is 2√(4π/6)/π ≈ 0.921 and the target sd is
            // √0.375 ≈ 0.612.
            const auto model_n = normz(model, 2.0 * std::sqrt(para.resH * kPi / (4.0 * para.apix)) / kPi,
                                       std::sqrt(para.apix / para.resH));
            // 256 * 1.5 / 7 ≈ 54.9 pixels: the ring drawn at the fit's resolution limit.
            const double R = box * para.apix / info.res_limit;
            const int h = box / 2;
            int checked = 0;
            for (int i = 0; i < box; i++)
                for (int j = 0; j < box; j++) {
                    const float v = img[(size_t)i * box + j];
                    // The centre pixel must be zero whatever the spectra hold.
                    if (i == box / 2 && j == box / 2) {
                        EXPECT_EQ(v, 0.0f);
                        continue;
                    }
                    const double d = std::sqrt((double)(j - box / 2) * (j - box / 2) + (double)(i - box / 2) * (i - box / 2)) - R;
                    // The wide skip band avoids judging pixels near the ring's edge. Only pixels
                    // well inside must read 5. Without the ring, those same pixels must still show
                    // the spectra.
                    if (ring && d > -1.6 && d <= 1.6) {
                        if (d > -1.4 && d <= 1.4) { EXPECT_EQ(v, 5.0f); }
                        continue;
                    }
                    const int kx = j - (h - 1), ky = i - box / 2;
                    double want;
                    if (kx >= 0) want = meas_n[(size_t)(ky + box / 2) * nxh + kx];
                    else {
                        const int row = ((-ky + box / 2) % box + box) % box;
                        want = model_n[(size_t)row * nxh + (-kx)];
                    }
                    // The tolerance scales with the size of the value, so large and small pixels
                    // get the same relative slack, because the writer works in float and the
                    // reference in double.
                    ASSERT_NEAR(v, want, 2e-3 * (1.0 + std::fabs(want))) << i << " " << j;
                    checked++;
                }
            // More than half the 65536 pixels must have been compared, so skipped regions cannot
            // make the test pass vacuously.
            EXPECT_GT(checked, box * box / 2);
        }
}

// The ring-average display of a rotationally symmetric spectrum is the
// spectrum times (1 + 10 r / nxh) in the band, 0 outside, in every row.
TEST(CtfDisplay, RingAverageFillsTheWholeHalfPlane)
{
    const int box = 128, nxh = box / 2 + 1, ny = box;
    const float apix = 2.0f, resL = 50.0f, resH = 4.5f;
    // The input depends only on s, so every ring has a single true value.
    const auto in = make_half(nxh, ny, apix, [&](double s, double, int, int) { return 1.0 + std::cos(60.0 * s); });
    Dev d_in(in);
    Dev d_out(std::vector<float>((size_t)nxh * ny, NAN));  // stale contents must not survive
    EXPECT_EQ(hcuda_2d_half_basic_rotate_ave_res(d_in.p, d_out.p, apix, nxh, ny, resL, resH), cudaSuccess);
    const auto out = d_out.get((size_t)nxh * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const float v = out[(size_t)y * nxh + x];
            ASSERT_FALSE(std::isnan(v)) << x << " " << y;
            // 2 (nxh - 1) apix = 256 here, so r = 64 pixels gives s = 0.25, the Nyquist frequency.
            const double r = std::sqrt((double)x * x + (double)(y - ny / 2) * (y - ny / 2));
            const double s = r / (2.0 * (nxh - 1) * apix);
            // resL 50 and resH 4.5 put the band at r ≈ 5.1..56.9 pixels, and everything outside it
            // must be exactly 0.
            if (s <= 1.0 / resL - 1e-6 || s >= 1.0 / resH + 1e-6) {
                EXPECT_EQ(v, 0.0f) << x << " " << y;
                continue;
            }
            // 1e-3 in s is about a quarter pixel, so pixels next to the band edges are not held to
            // the value check.
            if (s < 1.0 / resL + 1e-3 || s > 1.0 / resH - 1e-3) continue;
            // Bilinear interpolation of the rings costs up to about 0.01.
            EXPECT_NEAR(v / (1.0 + 10.0 * r / nxh), 1.0 + std::cos(60.0 * s), 0.012) << x << " " << y;
        }
}

// The equiphase display of an astigmatic |CTF| spectrum follows that
// spectrum's rings in the upper rows; the lower rows keep the measurement.
TEST(CtfDisplay, EquiphaseDisplayFollowsTheAstigmaticRings)
{
    const int box = 256, nxh = box / 2 + 1, ny = box;
    const float apix = 1.5f, resL = 40.0f, resH = 2 * apix + 0.1f;
    // Running with Cs 2.7 and again with Cs 0 checks the display both with and without the s^4
    // term in the phase.
    for (double cs : {2.7, 0.0}) {
        Optics o;
        o.cs = cs;
        const auto in = make_half(nxh, ny, apix, [&](double s, double th, int, int) { return std::fabs(ctf_at(o, s, th)); });
        Dev d_in(in);
        Dev d_out(std::vector<float>((size_t)nxh * ny, NAN));
        // The display is given the same optics and defocus as the input spectrum, with zero phase
        // shift.
        EXPECT_EQ(hcuda_2d_half_EPA(d_in.p, d_out.p, apix, nxh, ny, 0.0f, 300.0f, (float)cs, 0.1f, (float)o.U,
                                    (float)o.V, (float)o.A, resL, resH),
                  cudaSuccess);
        const auto out = d_out.get((size_t)nxh * ny);
        std::vector<double> shown, truth;
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nxh; x++) {
                const size_t i = (size_t)y * nxh + x;
                ASSERT_FALSE(std::isnan(out[i])) << x << " " << y;
                const double ky = y - ny / 2;
                const double r = std::sqrt(x * x + ky * ky);
                const double s = r / (2.0 * (nxh - 1) * apix);
                // Rows below the centre must return the input unchanged beyond the low-resolution
                // cutoff.
                if (y > ny / 2) {
                    if (s > 1.0 / resL + 1e-6) { EXPECT_EQ(out[i], in[i]); }
                    continue;
                }
                // 1/30..1/6 per A corresponds to r ≈ 12.8..64 pixels at this box and pixel size.
                if (s < 1.0 / 30 || s > 1.0 / 6) continue;
                // Removes the same 1 + 10 r / nxh weight before correlating, so the growth with
                // radius does not inflate the correlation.
                shown.push_back(out[i] / (1.0 + 10.0 * r / nxh));
                truth.push_back(in[i]);
            }
        EXPECT_GT(pearson(shown, truth), 0.9) << "cs " << cs;
    }
}

// The astigmatism-following average keeps the lower rows and gives finite
// values in the band.
TEST(CtfDisplay, AstigmatismFollowingAverage)
{
    const int box = 128, nxh = box / 2 + 1, ny = box;
    const float apix = 2.0f;
    Optics o;
    const auto in = make_half(nxh, ny, apix, [&](double s, double th, int, int) { return std::fabs(ctf_at(o, s, th)); });
    Dev d_in(in);
    Dev d_out(std::vector<float>((size_t)nxh * ny, NAN));
    EXPECT_EQ(hcuda_2d_half_astm_rotate_ave_res(d_in.p, d_out.p, apix, nxh, ny, 0.0f, 300.0f, 2.7f, 0.1f, (float)o.U,
                                                (float)o.V, (float)o.A, 50.0f, 4.2f),
              cudaSuccess);
    const auto out = d_out.get((size_t)nxh * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const size_t i = (size_t)y * nxh + x;
            // Every pixel must be finite, the ones outside the band included, because the output
            // was pre-filled with NaN.
            EXPECT_TRUE(std::isfinite(out[i])) << x << " " << y;
            const double r = std::sqrt((double)x * x + (double)(y - ny / 2) * (y - ny / 2));
            if (y > ny / 2 && r / (2.0 * (nxh - 1) * apix) > 1.0 / 50 + 1e-6) { EXPECT_EQ(out[i], in[i]); }
        }
}

// A ".ctf" file that cannot be created, or whose writes do not reach the
// disk (a name linked to /dev/full), is reported with the system's reason
// and answers -1; the run goes on.
TEST(CtfImage, UnwritableFileIsReportedAndAnswersFailure)
{
    const int box = 64, nxh = box / 2 + 1;
    const std::string dir = temp_dir();
    // Writes through a link to /dev/full fail for lack of space, even though opening the file
    // succeeds.
    ASSERT_EQ(symlink("/dev/full", (dir + "/full.ctf").c_str()), 0);
    for (const auto& c : test_files::unwritable_outputs(dir, "mic", ".ctf")) {
        ZENK_Para para;
        para.boxsize = box;
        std::string name = c.micrograph;
        // A std::string's buffer is contiguous and null-terminated, so &name[0] serves as a
        // writable C string.
        char* files[2] = {&name[0], nullptr};
        para.files = files;
        para.nfiles = 1;
        CTF_INFO info{};
        info.defocus_U = info.defocus_V = 20000.0f;
        info.res_limit = 8.0f;
        std::vector<float> half((size_t)nxh * box, 1.0f);
        // The warning is printed to stdout, so stdout is captured for the checks.
        testing::internal::CaptureStdout();
        const int r = zenk_write_ctfout(half.data(), &info, &para, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1) << c.micrograph;
        EXPECT_NE(out.find("Warning in function zenk_write_ctfout(), file ctf on line "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // Removes the link first, since rmdir only deletes an empty directory.
    unlink((dir + "/full.ctf").c_str());
    rmdir(dir.c_str());
}
