// Radial profile of a centred half spectrum.
#include "spectra/rotational_average.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spectra_test_util.h"

namespace {

// Independent reference in double: linear split of each pixel between the
// two integer radii around it, the share beyond the last bin dropped.
std::vector<double> profile_ref(const std::vector<float>& half, int nxh, int ny)
{
    std::vector<double> p(nxh, 0.0), w(nxh, 0.0);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const double r = std::hypot((double)x, (double)(y - ny / 2));
            const int k = (int)std::floor(r);
            if (k >= nxh) continue;
            const double f = r - k;
            p[k] += half[(size_t)y * nxh + x] * (1 - f);
            w[k] += 1 - f;
            if (k + 1 < nxh) {
                p[k + 1] += half[(size_t)y * nxh + x] * f;
                w[k + 1] += f;
            }
        }
    for (int i = 0; i < nxh; i++) p[i] /= w[i];
    return p;
}

} // namespace

TEST(RotationalAverage, MatchesReferenceOnRandomSpectra)
{
    for (auto [nxh, ny] : {std::pair{3, 4}, std::pair{17, 32}, std::pair{513, 1024}, std::pair{9, 7}}) {
        const auto half = random_floats((size_t)nxh * ny, -2.f, 3.f, (unsigned)(nxh * ny));
        std::vector<float> prof(nxh + 1, 777.f);
        EXPECT_EQ(rotational_average_2d_half(half.data(), prof.data(), nxh, ny), 0);
        const auto want = profile_ref(half, nxh, ny);
        for (int i = 0; i < nxh; i++) ASSERT_NEAR(prof[i], want[i], 2e-5) << nxh << " bin " << i;
        EXPECT_EQ(prof[nxh], 777.f);   // written only at 0 .. nxh-1
    }
}

TEST(RotationalAverage, ConstantSpectrumGivesConstantProfile)
{
    const int nxh = 257, ny = 512;
    std::vector<float> half((size_t)nxh * ny, -1.75f);
    std::vector<float> prof(nxh);
    rotational_average_2d_half(half.data(), prof.data(), nxh, ny);
    for (float v : prof) ASSERT_NEAR(v, -1.75f, 1e-5f);
}

// nxh = 3, ny = 4 (centre row 2): pixel (2, 2) lies at radius 2 and adds
// fully to bin 2; pixel (2, 3) at sqrt 5 adds 0.764 of itself to bin 2 and
// nothing beyond the array.
TEST(RotationalAverage, SplitOfSinglePixels)
{
    const int nxh = 3, ny = 4;
    std::vector<float> half(nxh * ny, 0.f), prof(nxh);
    half[2 * nxh + 2] = 10.f;
    rotational_average_2d_half(half.data(), prof.data(), nxh, ny);
    const double f5 = std::sqrt(5.0) - 2.0;
    // bin 2 weight: pixel (2,2) full, (2,1) and (2,3) at sqrt 5 (1 - f5 each),
    // (1,0) at sqrt 5 as well, (0,0) at radius 2; (1,1), (1,3) at sqrt 2 share f.
    double w2 = 0.0;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const double r = std::hypot((double)x, (double)(y - 2));
            const int k = (int)r;
            if (k == 2) w2 += 1 - (r - 2);
            if (k == 1) w2 += r - 1;
        }
    EXPECT_NEAR(prof[2], 10.0 / w2, 1e-5);
    EXPECT_EQ(prof[1], 0.f);
    std::fill(half.begin(), half.end(), 0.f);
    half[3 * nxh + 2] = 10.f;
    rotational_average_2d_half(half.data(), prof.data(), nxh, ny);
    EXPECT_NEAR(prof[2], 10.0 * (1 - f5) / w2, 1e-5);
    EXPECT_EQ(prof[1], 0.f);
}
