// Correlation coefficients of two images against double-precision loops.
#include "toolkit/image_ccc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/ref_stats.h"
#include "tests/spectra/spectra_test_util.h"

namespace {

// Reference sum of products with each product and the total in double.
double dot(const std::vector<float>& a, const std::vector<float>& b)
{
    double s = 0;
    for (size_t i = 0; i < a.size(); i++) s += (double)a[i] * b[i];
    return s;
}

double pearson(const std::vector<float>& a, const std::vector<float>& b)
{
    // Widens both images to double before handing them to the shared reference.
    return ref_stats::pearson(std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()));
}

// Both device forms and the host-array form, each checked to leave the
// caller's images as they were (the in-place form is run on copies).
std::vector<float> all_norm_ccc(const std::vector<float>& a, const std::vector<float>& b, int nx, int ny)
{
    DevBuf<float> da(a), db(b);
    const float plain = hcuda_x2d_norm_ccc(da.p, db.p, nx, ny);
    EXPECT_EQ(da.download(), a);
    EXPECT_EQ(db.download(), b);
    const float host = gpu_x2d_norm_ccc(a.data(), b.data(), nx, ny);
    // The in-place form runs last, on the device copies, since it may change them. Its own effect
    // on da and db is not checked.
    const float inplace = hcuda_x2d_norm_ccc_inplace(da.p, db.p, nx, ny);
    return {plain, host, inplace};
}

} // namespace

TEST(ImageCcc, SumOfProductsMatchesADoubleLoop)
{
    // Shapes include a single column 1500 rows tall and a two-row strip 300 wide, so long and
    // short reductions along both axes are covered.
    for (auto [nx, ny] : {std::pair{4, 3}, std::pair{13, 7}, std::pair{1, 1500}, std::pair{300, 2}}) {
        const size_t n = (size_t)nx * ny;
        const auto a = random_floats(n, -1.f, 2.f, 11u), b = random_floats(n, -3.f, 1.f, 12u);
        DevBuf<float> da(a), db(b), rows(ny);
        const double want = dot(a, b);
        // The tolerance grows with the pixel count, since float rounding in the sum grows with the
        // number of terms.
        EXPECT_NEAR(hcuda_x2d_ccc(da.p, db.p, nx, ny), want, 1e-5 * n) << nx << "x" << ny;
        EXPECT_NEAR(gpu_x2d_ccc(a.data(), b.data(), nx, ny), want, 1e-5 * n);
        // Writes one sum of products per row into rows, which holds ny values.
        ASSERT_EQ(hcuda_x2d_ccc_lineX(da.p, db.p, rows.p, nx, ny), cudaSuccess);
        const auto r = rows.download();
        for (int y = 0; y < ny; y++) {
            double s = 0;
            for (int x = 0; x < nx; x++) s += (double)a[(size_t)y * nx + x] * b[(size_t)y * nx + x];
            ASSERT_NEAR(r[y], s, 1e-5 * nx) << y;
        }
    }
    const std::vector<float> ones(12, 1.f);
    DevBuf<float> d(ones);
    // Twelve products of 1 must sum to exactly 12.
    EXPECT_EQ(hcuda_x2d_ccc(d.p, d.p, 4, 3), 12.f);
}

TEST(ImageCcc, NormalisedCoefficient)
{
    const int nx = 13, ny = 7;
    const size_t n = (size_t)nx * ny;
    const auto a = random_floats(n, -1.f, 2.f, 5u), noise = random_floats(n, -1.f, 1.f, 6u);
    std::vector<float> up(n), down(n), mixed(n);
    for (size_t i = 0; i < n; i++) {
        // A positive affine copy correlates at 1, negation at -1, and the noisy copy at the
        // double-precision Pearson value.
        up[i] = 3.f * a[i] + 2.f;
        down[i] = -a[i];
        mixed[i] = a[i] + noise[i];
    }
    for (float c : all_norm_ccc(a, up, nx, ny)) EXPECT_NEAR(c, 1.f, 1e-5);
    for (float c : all_norm_ccc(a, down, nx, ny)) EXPECT_NEAR(c, -1.f, 1e-5);
    for (float c : all_norm_ccc(a, mixed, nx, ny)) EXPECT_NEAR(c, pearson(a, mixed), 1e-5);
}

TEST(ImageCcc, ConstantImageGivesZero)
{
    // 91 x 7 pixels of 3.7 have a single-precision mean that is not exactly
    // 3.7: the image must still count as flat.
    for (auto [nx, ny] : {std::pair{8, 4}, std::pair{91, 7}, std::pair{13, 7}}) {
        const size_t n = (size_t)nx * ny;
        const auto a = random_floats(n, -1.f, 2.f, 9u);
        for (float level : {2.f, 0.f, -0.3f, 3.7f, 0.1f}) {
            const std::vector<float> flat(n, level), flat2(n, 2.f * level + 1.f);
            // A flat image has no spread, so every pairing must give exactly 0, even two flat
            // images, rather than a 0/0 result.
            for (float c : all_norm_ccc(a, flat, nx, ny)) EXPECT_EQ(c, 0.f) << nx << "x" << ny << " " << level;
            for (float c : all_norm_ccc(flat, a, nx, ny)) EXPECT_EQ(c, 0.f) << nx << "x" << ny << " " << level;
            for (float c : all_norm_ccc(flat, flat, nx, ny)) EXPECT_EQ(c, 0.f) << nx << "x" << ny << " " << level;
            for (float c : all_norm_ccc(flat, flat2, nx, ny)) EXPECT_EQ(c, 0.f) << nx << "x" << ny << " " << level;
        }
    }
}
