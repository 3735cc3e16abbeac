// Fourier band filters against a direct double-precision DFT with the mask
// applied, the mirror-padded forms against a double mirror pad and a DFT of
// twice the size, and the filter file tool on small files made in the test.
#include "toolkit/band_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "../io/io_test_util.h"
#include "../spectra/spectra_test_util.h"

namespace {

const double kTau = 6.283185307179586;

enum Kind { kSharp, kSoft, kGuas, kLow, kHigh };

struct Filter {
    Kind kind;
    double apix, R1, R2, width;
};

double guas_ref(double x, double s) { return 0.3989423 * std::exp(-x * x / (2 * s * s)); }

// Weight of radius r in an m-pixel transform.
double weight(const Filter& f, double r, int m)
{
    // A resolution R lies at radius m * apix / R pixels of an m-pixel transform, so the larger
    // resolution gives the lower edge and R1, R2 may come in either order. For example, m = 8,
    // apix 1, R1 = 6, R2 = 2.5 give rl = 1.333 and rh = 3.2.
    const double rl = m * f.apix / std::max(f.R1, f.R2), rh = m * f.apix / std::min(f.R1, f.R2);
    // The low-pass and high-pass use R1 alone. nxh uses integer division: 5 for m = 8, 4 for m =
    // 7.
    const double rc = m * f.apix / f.R1, nxh = m / 2 + 1;
    switch (f.kind) {
    // Both edges are inclusive, so a radius exactly on rl or rh keeps weight 1, which
    // ElementsOnAnEdgeSurvive relies on.
    case kSharp: return r < rl || r > rh ? 0 : 1;
    // The low edge is hard. Above rh the weight falls as guas_ref with spread width/3 and is cut
    // to 0 past rh + width. With width 0 this is the sharp band.
    case kSoft: return r < rl || r > rh + f.width ? 0 : r > rh ? guas_ref(r - rh, f.width / 3) : 1;
    // Inside [rl, rh] the weight is the product of a Gaussian in r (spread rh/3) and one in nxh -
    // r (spread (nxh - rl)/3); outside it is zero.
    case kGuas: return r < rl || r > rh ? 0 : guas_ref(r, rh / 3) * guas_ref(nxh - r, (nxh - rl) / 3);
    // The low-pass keeps radii up to rc inclusive, and the high-pass keeps radii from rc up.
    case kLow: return r > rc ? 0 : 1;
    case kHigh: return r < rc ? 0 : 1;
    }
    return 0;
}

// Maps a DFT index to its signed frequency: for m = 8, index 4 stays 4 and index 5 becomes -3; for
// m = 7, index 4 becomes -3.
int signed_freq(int k, int m) { return 2 * k <= m ? k : k - m; }

// Unnormalised inverse DFT of the masked DFT of an m x m image, in double:
// m^2 times the filtered image.
std::vector<double> filter_ref(const std::vector<double>& img, int m, const Filter& f)
{
    // A direct O(m^4) sum, affordable only because the tests use m of at most 16.
    std::vector<std::complex<double>> X((size_t)m * m);
    for (int ky = 0; ky < m; ky++)
        for (int kx = 0; kx < m; kx++) {
            // The phase index is reduced mod m before scaling, which keeps each angle below a full
            // turn. The index is never negative, so % is exact.
            std::complex<double> s = 0;
            for (int y = 0; y < m; y++)
                for (int x = 0; x < m; x++)
                    s += img[(size_t)y * m + x] * std::polar(1.0, -kTau * ((kx * x + ky * y) % m) / m);
            // The radius comes from signed frequencies, so an index near m and its mirror near 0
            // get the same weight.
            const double r = std::hypot(signed_freq(kx, m), signed_freq(ky, m));
            X[(size_t)ky * m + kx] = s * weight(f, r, m);
        }
    // The inverse carries no 1/m^2 factor, matching the device filters, whose output is m^2 times
    // the filtered image.
    std::vector<double> out((size_t)m * m);
    for (int y = 0; y < m; y++)
        for (int x = 0; x < m; x++) {
            std::complex<double> s = 0;
            for (int ky = 0; ky < m; ky++)
                for (int kx = 0; kx < m; kx++)
                    s += X[(size_t)ky * m + kx] * std::polar(1.0, kTau * ((kx * x + ky * y) % m) / m);
            // The mask depends only on the radius, which is equal at k and -k, so the imaginary
            // part holds rounding alone and is dropped.
            out[(size_t)y * m + x] = s.real();
        }
    return out;
}

// 2n x 2n mirror copy of an n x n image in double.
std::vector<double> mirror_pad_ref(const std::vector<float>& img, int n)
{
    std::vector<double> p((size_t)4 * n * n);
    for (int y = 0; y < 2 * n; y++)
        for (int x = 0; x < 2 * n; x++) {
            // Mirrors about the edge with the edge pixel repeated: for n = 4, x = 4 reads 3 and x
            // = 7 reads 0.
            const int sx = x < n ? x : 2 * n - 1 - x, sy = y < n ? y : 2 * n - 1 - y;
            p[(size_t)y * 2 * n + x] = img[(size_t)sy * n + sx];
        }
    return p;
}

// Smallest distance of any radius of an m x m transform to a filter edge,
// so that float and double radii fall on the same side of every edge.
double edge_margin(const Filter& f, int m)
{
    const double rl = m * f.apix / std::max(f.R1, f.R2), rh = m * f.apix / std::min(f.R1, f.R2);
    // The edge list takes in rh + width and m * apix / R1 for every kind; with width 0 the first
    // of these only repeats rh.
    const double edges[] = {rl, rh, rh + f.width, m * f.apix / f.R1};
    double best = 1e9;
    for (int ky = 0; ky < m; ky++)
        for (int kx = 0; kx < m; kx++)
            for (double e : edges) best = std::min(best, std::fabs(std::hypot(signed_freq(kx, m), signed_freq(ky, m)) - e));
    return best;
}

// Runs the device filter of a kind (mirror-padded or not) out of place, or in
// place on a copy; radii can be given in reverse order.
std::vector<float> run_device(const Filter& f, const std::vector<float>& img, int n, bool mpad, bool inplace,
                              bool swap = false)
{
    // swap hands the radii over reversed; the output must not change, since the edges use min and
    // max.
    const float apix = (float)f.apix, R1 = (float)(swap ? f.R2 : f.R1), R2 = (float)(swap ? f.R1 : f.R2),
                w = (float)f.width;
    DevBuf<float> din(img), dout(img.size());
    // The result lies in din for in-place calls and in dout otherwise, and it is copied back from
    // there.
    float* out = inplace ? din.p : dout.p;
    switch (f.kind) {
    case kSharp:
        if (inplace) hcuda_2d_bandpass_sharp_inplace(din.p, n, apix, R1, R2);
        else hcuda_2d_bandpass_sharp(din.p, dout.p, n, apix, R1, R2);
        break;
    case kSoft:
        if (mpad && inplace) hcuda_2d_bandpass_softR_mpad_inplace(din.p, n, apix, R1, R2, w);
        else if (mpad) hcuda_2d_bandpass_softR_mpad(din.p, dout.p, n, apix, R1, R2, w);
        else if (inplace) hcuda_2d_bandpass_softR_inplace(din.p, n, apix, R1, R2, w);
        else hcuda_2d_bandpass_softR(din.p, dout.p, n, apix, R1, R2, w);
        break;
    case kGuas:
        if (mpad && inplace) hcuda_2d_bandpass_guas_mpad_inplace(din.p, n, apix, R1, R2);
        else if (mpad) hcuda_2d_bandpass_guas_mpad(din.p, dout.p, n, apix, R1, R2);
        else if (inplace) hcuda_2d_bandpass_guas_inplace(din.p, n, apix, R1, R2);
        else hcuda_2d_bandpass_guas(din.p, dout.p, n, apix, R1, R2);
        break;
    // The low-pass and high-pass have one form each, taking an output pointer; passing din as out
    // runs them in place. Only R1 reaches them.
    case kLow: hcuda_2d_lowpass_sharp(din.p, out, n, apix, R1); break;
    case kHigh: hcuda_c2d_highpass_sharp(din.p, out, n, apix, R1); break;
    }
    std::vector<float> h(img.size());
    cudaMemcpy(h.data(), out, h.size() * sizeof(float), cudaMemcpyDeviceToHost);
    return h;
}

// The largest magnitude, used to scale the tolerances (0 for an empty vector).
double abs_max(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v) s = std::max(s, std::fabs(x));
    return s;
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The last entry, with apix 1.3 and R1 < R2, tests the radii in ascending order. Entries 1 and 2
// feed the mirror-pad test, and entries 0 to 2 match the literals used in
// HostFormsRunTheDeviceFilters.
const Filter kFilters[] = {
    {kSharp, 1.0, 6.0, 2.5, 0.0}, {kSoft, 1.0, 6.0, 2.5, 1.5}, {kGuas, 1.0, 6.0, 2.5, 0.0},
    {kLow, 1.0, 2.5, 2.5, 0.0},   {kHigh, 1.0, 6.0, 6.0, 0.0}, {kSharp, 1.3, 2.0, 9.0, 0.0},
};

} // namespace

TEST(BandFilter, FiltersMatchTheMaskedDirectDft)
{
    // Sizes 8 and 7 cover both an even and an odd transform.
    for (const int n : {8, 7})
        for (const Filter& f : kFilters) {
            SCOPED_TRACE(testing::Message() << "n " << n << " kind " << f.kind << " apix " << f.apix);
            // A radius within 1e-3 of an edge could land on different sides in float and double,
            // so such a setup is refused rather than compared.
            ASSERT_GT(edge_margin(f, n), 1e-3);
            const auto img = random_floats((size_t)n * n, -1.f, 2.f, 40u + n);
            const auto ref = filter_ref(widen(img), n, f);
            // The tolerance is relative, since the values grow as m^2.
            const double tol = 2e-6 * abs_max(ref);
            const auto out = run_device(f, img, n, false, false);
            for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], ref[i], tol) << i;
            EXPECT_EQ(run_device(f, img, n, false, true), out);        // in place
            EXPECT_EQ(run_device(f, img, n, false, false, true), out);  // radii swapped
        }
}

TEST(BandFilter, MirrorPaddedFormsMatchAPaddedDftOfTwiceTheSize)
{
    for (const int n : {8, 7})
        for (const Filter& f : {kFilters[1], kFilters[2]}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " kind " << f.kind);
            // The margin is checked at 2n, because the reference is a transform of twice the size.
            ASSERT_GT(edge_margin(f, 2 * n), 1e-3);
            const auto img = random_floats((size_t)n * n, -1.f, 2.f, 50u + n);
            // The device mirror-padded output must equal the top-left n x n quadrant of this 2n x
            // 2n reference.
            const auto padded = filter_ref(mirror_pad_ref(img, n), 2 * n, f);
            const double tol = 2e-6 * abs_max(padded);
            const auto out = run_device(f, img, n, true, false);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    ASSERT_NEAR(out[(size_t)y * n + x], padded[(size_t)y * 2 * n + x], tol) << x << "," << y;
            EXPECT_EQ(run_device(f, img, n, true, true), out);
            EXPECT_EQ(run_device(f, img, n, true, false, true), out);
            // The host-pointer forms of the Gaussian filter must give exactly the device result.
            if (f.kind == kGuas) {
                std::vector<float> h(img.size()), hi(img);
                gpu_2d_bandpass_guas_mpad(h.data(), img.data(), n, (float)f.apix, (float)f.R1, (float)f.R2);
                gpu_2d_bandpass_guas_mpad_inplace(hi.data(), n, (float)f.apix, (float)f.R1, (float)f.R2);
                EXPECT_EQ(h, out);
                EXPECT_EQ(hi, out);
            }
        }
}

TEST(BandFilter, HostFormsRunTheDeviceFilters)
{
    const int n = 8;
    const auto img = random_floats(64, -1.f, 1.f, 61u);
    const Filter sharp = kFilters[0], soft = kFilters[1], guas = kFilters[2];
    const auto dev_sharp = run_device(sharp, img, n, false, false);
    auto h = img;
    gpu_2d_bandpass_sharp_inplace(h.data(), n, 1.f, 6.f, 2.5f);
    EXPECT_EQ(h, dev_sharp);
    h = img;
    gpu_2d_bandpass_softR_inplace(h.data(), n, 1.f, 6.f, 2.5f, 1.5f);
    EXPECT_EQ(h, run_device(soft, img, n, false, false));
    h = img;
    gpu_2d_bandpass_guas_inplace(h.data(), n, 1.f, 6.f, 2.5f);
    EXPECT_EQ(h, run_device(guas, img, n, false, false));
    // a width below 1 is the sharp band-pass; so is a soft edge of width 0
    h = img;
    gpu_2d_bandpass_softR_inplace(h.data(), n, 1.f, 6.f, 2.5f, 0.5f);
    EXPECT_EQ(h, dev_sharp);
    EXPECT_EQ(run_device(Filter{kSoft, 1.0, 6.0, 2.5, 0.0}, img, n, false, false), dev_sharp);
}

TEST(BandFilter, ElementsOnAnEdgeSurvive)
{
    const int n = 8;
    // waves at radius 2 and 4; the band 4 A .. 2 A at 1 A/pixel is exactly [2, 4]
    std::vector<float> waves(64), constant(64, 1.5f);
    // The cosines make 2 cycles along x and 4 along y, so all the energy lies at radii exactly 2
    // and 4.
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            waves[(size_t)y * n + x] = (float)(std::cos(kTau * 2 * x / n) + std::cos(kTau * 4 * y / n));
    const auto check_scaled = [&](const std::vector<float>& out, const std::vector<float>& in, double k) {
        for (size_t i = 0; i < in.size(); i++) ASSERT_NEAR(out[i], k * in[i], 1e-4) << i;
    };
    // R1 = 4, R2 = 2 at 1 A/pixel on n = 8 give rl = 2 and rh = 4, both on the edges, so the
    // output is 64 times the input.
    check_scaled(run_device(Filter{kSharp, 1.0, 4.0, 2.0, 0.0}, waves, n, false, false), waves, 64);
    // R1 = 2 gives rc = 4, and both waves lie at or below it.
    check_scaled(run_device(Filter{kLow, 1.0, 2.0, 2.0, 0.0}, waves, n, false, false), waves, 64);
    // R1 = 4 gives rc = 2, and both waves lie at or above it.
    check_scaled(run_device(Filter{kHigh, 1.0, 4.0, 4.0, 0.0}, waves, n, false, false), waves, 64);
    // zero frequency: gone from every band-pass with r_low > 0 and the
    // high-pass, kept by the low-pass (which returns n^2 times the input)
    check_scaled(run_device(Filter{kSharp, 1.0, 4.0, 2.0, 0.0}, constant, n, false, false), constant, 0);
    check_scaled(run_device(Filter{kGuas, 1.0, 4.0, 2.0, 0.0}, constant, n, false, false), constant, 0);
    // R1 = 8 gives rc = 1, which removes the zero frequency.
    check_scaled(run_device(Filter{kHigh, 1.0, 8.0, 8.0, 0.0}, constant, n, false, false), constant, 0);
    // R1 = 1 gives rc = 8, beyond every radius, so all of the constant stays.
    check_scaled(run_device(Filter{kLow, 1.0, 1.0, 1.0, 0.0}, constant, n, false, false), constant, 64);
}

// ---------------------------------------------------------------- file tool

namespace {

using iotest::raw_head;
using iotest::raw_mrc;
using iotest::raw_voxel;
using iotest::read_bytes;
using iotest::TempDir;
using iotest::write_bytes;

// The tool in a death test, its standard output sent to standard error.
void run_tool(const std::string& in, const std::string& out, int type)
{
    // Messages the tool prints to standard output become visible to the EXPECT_EXIT pattern, which
    // matches standard error.
    iotest::stdout_to_stderr();
    mrcf_2d_bandpass(in.c_str(), out.c_str(), 1.f, 6.f, 2.5f, 1.5f, type);
    // A tool that returns instead of stopping exits with 0 here, which fails ExitedWithCode(1).
    std::exit(0);
}

} // namespace

TEST(BandFilterFile, ShortInputIsWrittenAsFloats)
{
    TempDir dir;
    const int n = 8, nz = 3;
    std::vector<double> vox((size_t)n * n * nz);
    // Integers in -50..50 fit a 16-bit mode and turn into float exactly.
    for (size_t i = 0; i < vox.size(); i++) vox[i] = (double)((int)(i * 37 % 101) - 50);
    const std::string in = dir.file("in.mrc");
    write_bytes(in, raw_mrc(n, n, nz, 1, vox));

    // With type 3 the first section is sharp band-passed; with type 5 every expected voxel is the
    // input value itself.
    for (const int type : {3, 5}) {
        const std::string out = dir.file("out" + std::to_string(type) + ".mrc");
        EXPECT_EQ(mrcf_2d_bandpass(in.c_str(), out.c_str(), 1.f, 6.f, 2.5f, 1.5f, type), 0);
        const auto b = read_bytes(out);
        // The output is a 1024-byte head plus 4 bytes for each float voxel.
        ASSERT_EQ(b.size(), 1024 + vox.size() * 4);
        const auto h = raw_head(b);
        EXPECT_EQ(h.mode, 2);
        EXPECT_EQ(h.nx, n);
        EXPECT_EQ(h.ny, n);
        EXPECT_EQ(h.nz, nz);
        std::vector<float> first(vox.begin(), vox.begin() + n * n);
        if (type == 3) gpu_2d_bandpass_sharp_inplace(first.data(), n, 1.f, 6.f, 2.5f);
        float mx = -1e30f;
        for (size_t i = 0; i < vox.size(); i++) {
            const double want = i < first.size() ? first[i] : vox[i];  // later sections pass through
            ASSERT_EQ(raw_voxel(b, 2, i), (double)(float)want) << i;
            mx = std::max(mx, (float)want);
        }
        // The head maximum must be the largest value actually written.
        EXPECT_EQ(h.amax, mx);
        EXPECT_EQ(read_bytes(in), raw_mrc(n, n, nz, 1, vox));  // input untouched
    }
}

TEST(BandFilterFile, UnreadableOrRectangularInputStopsWithStatusOne)
{
    // The children run kernels: start each afresh rather than fork a process
    // whose worker threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string out = dir.file("out.mrc");
    struct Case { std::string name; std::vector<unsigned char> bytes; std::string message; };
    auto shorter = raw_mrc(8, 8, 1, 2, std::vector<double>(64, 1.0));
    shorter.resize(shorter.size() - 4);
    auto longer = raw_mrc(8, 8, 1, 2, std::vector<double>(64, 1.0));
    longer.resize(longer.size() + 4);
    auto complex = raw_mrc(8, 8, 1, 2, std::vector<double>(128, 1.0));  // 64 complex values
    // Offset 12 is the mode word of the MRC head; mode 4 makes the 128 floats read as 64 complex
    // pairs.
    iotest::put_at<int32_t>(complex, 12, 4);
    const std::vector<Case> cases{
        {"rect.mrc", raw_mrc(8, 4, 1, 2, std::vector<double>(32, 1.0)),
         "Can not do band-pass on rectangle data. Must be square."},
        {"complex.mrc", complex, "unsupported data mode 4"},
        {"short.mrc", shorter, "is truncated"},
        {"long.mrc", longer, "File size error"},
        {"tiny.mrc", std::vector<unsigned char>(100, 0), "invalid sizes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name);
        write_bytes(in, c.bytes);
        EXPECT_EXIT(run_tool(in, out, 3), testing::ExitedWithCode(1), c.message);
        // No failed run may leave an output file behind.
        EXPECT_FALSE(mrc_bytes::readable(out));
    }
    EXPECT_EXIT(run_tool(dir.file("missing.mrc"), out, 3), testing::ExitedWithCode(1), "Cannot open file");
    EXPECT_FALSE(mrc_bytes::readable(out));
    // A write that cannot land ends the tool instead of reporting success.
    write_bytes(dir.file("ok.mrc"), raw_mrc(8, 8, 1, 2, std::vector<double>(64, 1.0)));
    // Every write to /dev/full fails, and the message must name that path.
    EXPECT_EXIT(run_tool(dir.file("ok.mrc"), "/dev/full", 3), testing::ExitedWithCode(1), "/dev/full");
}
