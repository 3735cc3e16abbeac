// One-against-many dot products, row and column sums against host loops.
#include "common/correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dev_vector.h"

namespace {

// Values are uniform in [-2, 2) and fixed by the seed, so each count and length pair gets its own
// reproducible data.
std::vector<float> make_values(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Every output slot past the ones a call may write starts as this value, so any stray write shows.
const float kSentinel = -77.0f;

} // namespace

// Every stored vector scored against one: exactly the fused running sum in
// index order, and within rounding of the double-precision dot product.
// Outputs past count stay untouched.
TEST(Correlation, ManyAgainstOne)
{
    for (int count : {0, 1, 1023, 1024, 1025, 3000}) {
        for (int len : {0, 1, 7, 300}) {
            SCOPED_TRACE(::testing::Message() << "count " << count << " len " << len);
            const auto many = make_values(size_t(count) * len, unsigned(count * 31 + len));
            const auto one = make_values(size_t(len), unsigned(len + 5));
            // out keeps 1100 sentinel slots past count to catch writes beyond the last vector.
            DevVector<float> dm(many), d1(one), out(std::vector<float>(size_t(count) + 1100, kSentinel));
            EXPECT_EQ(hcuda_correlation_manydata_with_data(dm.p, d1.p, out.p, len, count), cudaSuccess);
            const auto r = out.host();
            size_t bad = 0;
            for (int k = 0; k < count; ++k) {
                float acc = 0.0f;
                double exact = 0.0, mag = 0.0;
                for (int j = 0; j < len; ++j) {
                    const float a = many[size_t(k) * len + j], b = one[size_t(j)];
                    // The reference is one fused multiply-add per element in index order, so the
                    // bit-for-bit check demands exactly that order and fusion from the kernel.
                    acc = std::fmaf(a, b, acc);
                    exact += double(a) * b;
                    mag += std::abs(double(a) * b);
                }
                bad += !same_bits(r[size_t(k)], acc);
                // The bound is about float epsilon times len times the sum of |a*b|, e.g. 1.2e-7 *
                // 300 * 100 = 3.6e-3; the 1e-30 keeps it above zero when len is 0.
                bad += std::abs(r[size_t(k)] - exact) > 1.2e-7 * len * mag + 1e-30;
            }
            for (size_t k = size_t(count); k < r.size(); ++k) bad += r[k] != kSentinel;
            EXPECT_EQ(bad, 0u);
        }
    }
}

// Plain dot products, no normalisation.
TEST(Correlation, RowsOfOnesAndScaling)
{
    const int count = 5, len = 3;
    // With rows of ones each score is 1+2+3 = 6; uploading doubled values into the same buffer
    // must then give 12, so nothing from the first call is reused.
    DevVector<float> many(std::vector<float>(count * len, 1.0f)), one(std::vector<float>{1, 2, 3}), out(count);
    hcuda_correlation_manydata_with_data(many.p, one.p, out.p, len, count);
    for (float v : out.host()) EXPECT_EQ(v, 6.0f);
    one.upload({2, 4, 6});
    hcuda_correlation_manydata_with_data(many.p, one.p, out.p, len, count);
    for (float v : out.host()) EXPECT_EQ(v, 12.0f);
}

// The family's kernels without launchers, on grids of their own.
TEST(Correlation, LimitedRangeRowAndColumnSums)
{
    const int count = 1500, len = 40;
    const auto many = make_values(size_t(count) * len, 3), one = make_values(len, 4);
    DevVector<float> dm(many), d1(one), out(std::vector<float>(size_t(count) * len, kSentinel));
    const dim3 grid(zk_blocks_1d(size_t(count), 256)), block(256);

    struct Range { int j0, j1; };
    // The range 9..9 is empty and 20..3 runs backwards; for both the reference loop never runs, so
    // each row must be +0.0 bit for bit.
    for (Range rg : {Range{0, len}, Range{5, 17}, Range{9, 9}, Range{20, 3}}) {
        ZK_LAUNCH(cuda_correlation_many_with_one_limited, grid, block, 0)(dm.p, d1.p, out.p, len, count, rg.j0, rg.j1);
        cudaDeviceSynchronize();
        const auto r = out.host();
        for (int k = 0; k < count; ++k) {
            float acc = 0.0f;
            for (int j = rg.j0; j < rg.j1; ++j) acc = std::fmaf(many[size_t(k) * len + j], one[size_t(j)], acc);
            ASSERT_TRUE(same_bits(r[size_t(k)], acc)) << rg.j0 << ".." << rg.j1 << " row " << k;
        }
    }

    // Row sums use plain adds, not fused ones, in index order; only the first count slots are
    // checked.
    ZK_LAUNCH(cuda_sumX_manydata_to_data, grid, block, 0)(dm.p, out.p, len, count);
    cudaDeviceSynchronize();
    auto r = out.host();
    for (int k = 0; k < count; ++k) {
        float acc = 0.0f;
        for (int j = 0; j < len; ++j) acc = acc + many[size_t(k) * len + j];
        ASSERT_TRUE(same_bits(r[size_t(k)], acc)) << k;
    }

    out.upload(std::vector<float>(size_t(count) * len, kSentinel));
    // One block of 64 threads writes the len column sums into the first len slots; slot len must
    // keep the sentinel.
    ZK_LAUNCH(cuda_sumY_manydata_to_data, 1, 64, 0)(dm.p, out.p, len, count);
    cudaDeviceSynchronize();
    r = out.host();
    for (int x = 0; x < len; ++x) {
        float acc = 0.0f;
        double exact = 0.0;
        for (int k = 0; k < count; ++k) { acc = acc + many[size_t(k) * len + x]; exact += many[size_t(k) * len + x]; }
        ASSERT_TRUE(same_bits(r[size_t(x)], acc)) << x;
        EXPECT_NEAR(r[size_t(x)], exact, 1e-3);
    }
    EXPECT_EQ(r[size_t(len)], kSentinel);

    // 16 x 16 blocks over columns and rows, rounded up: len 40 gives 3 blocks across, count 1500
    // gives 94 down.
    const dim3 grid2((len + 15) / 16, (count + 15) / 16), block2(16, 16);
    ZK_LAUNCH(cuda_multiply_manydata_with_data, grid2, block2, 0)(dm.p, d1.p, out.p, len, count);
    cudaDeviceSynchronize();
    r = out.host();
    // Each product is a single float multiply, so it must equal the host product exactly.
    for (int k = 0; k < count; ++k)
        for (int x = 0; x < len; ++x)
            ASSERT_EQ(r[size_t(k) * len + x], many[size_t(k) * len + x] * one[size_t(x)]) << k << " " << x;
}

// Zero vectors launch nothing; zero length scores 0.
TEST(Correlation, EmptyShapes)
{
    DevVector<float> many(4), one(4), out(std::vector<float>(4, kSentinel));
    // With no vectors the call still reports success, leaves out untouched and leaves no error
    // pending.
    EXPECT_EQ(hcuda_correlation_manydata_with_data(many.p, one.p, out.p, 3, 0), cudaSuccess);
    for (float v : out.host()) EXPECT_EQ(v, kSentinel);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // With length 0 every score must become +0.0 rather than stay at the sentinel.
    hcuda_correlation_manydata_with_data(many.p, one.p, out.p, 0, 4);
    for (float v : out.host()) EXPECT_TRUE(same_bits(v, 0.0f));
}
