// Block-tree sums against an independent model of the tree and against
// double-precision sums; moments and normalisations against host loops.
#include "common/reductions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/vector_kernels.h"
#include "dev_vector.h"

namespace {

// One pass of the pairwise tree: blocks of 1024 slots (0 past the end),
// slot j += slot j + s for s = 1, 2, ..., 512.
std::vector<float> tree_pass(const std::vector<float>& in)
{
    std::vector<float> out;
    for (size_t b = 0; b * 1024 < in.size(); ++b) {
        float s[1024];
        for (size_t t = 0; t < 1024; ++t) s[t] = b * 1024 + t < in.size() ? in[b * 1024 + t] : 0.0f;
        for (size_t st = 1; st < 1024; st *= 2)
            for (size_t j = 0; j < 1024; j += 2 * st) s[j] = s[j + st] + s[j];
        out.push_back(s[0]);
    }
    return out;
}

// One pass of the two-per-thread tree: blocks of 2048 inputs folded to 1024
// pairs, then halved with strides 512 .. 1.
std::vector<float> tree6_pass(const std::vector<float>& in)
{
    std::vector<float> out;
    const size_t m = in.size();
    for (size_t b = 0; b * 2048 < m; ++b) {
        float s[1024];
        for (size_t t = 0; t < 1024; ++t) {
            const size_t i = b * 2048 + t, k = i + 1024;
            s[t] = k < m ? in[i] + in[k] : (i < m ? in[i] : 0.0f);
        }
        for (size_t st = 512; st > 0; st /= 2)
            for (size_t t = 0; t < st; ++t) s[t] = s[t] + s[t + st];
        out.push_back(s[0]);
    }
    return out;
}

// Passes until one value remains; `passes` counts them.
float tree_sum(std::vector<float> v, bool six, int* passes = nullptr)
{
    int count = 0;
    do {
        v = six ? tree6_pass(v) : tree_pass(v);
        ++count;
    } while (v.size() > 1);
    if (passes) *passes = count;
    return v[0];
}

double double_sum(const std::vector<float>& v)
{
    double s = 0;
    for (float x : v) s += x;
    return s;
}

std::vector<float> make_data(size_t n, unsigned seed, float lo = -1.0f, float hi = 3.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// A 0/1 mask with some fractional weights.
std::vector<float> random_mask(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, 4);
    std::vector<float> m(n);
    for (float& x : m) { const int k = u(rng); x = k == 0 ? 0.0f : (k == 1 ? 0.5f : 1.0f); }
    return m;
}

const size_t kSizes[] = {1, 2, 1023, 1024, 1025, 2047, 2048, 2049, 4097, 1048576, 1048577, 3000001};

} // namespace

// The sums run in thread order and in reverse block and thread order with
// poisoned shared memory: both must give the same bits.
class Reductions : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
#ifdef ZK_HOST_BACKEND
        zk::set_reverse_order(GetParam());
#else
        if (GetParam()) GTEST_SKIP();
#endif
        allocations_ = zk::live_allocations();
    }
    void TearDown() override
    {
        EXPECT_EQ(zk::live_allocations(), allocations_) << "device scratch not released";
#ifdef ZK_HOST_BACKEND
        zk::set_reverse_order(false);
#endif
    }
    size_t allocations_ = 0;
};

// Every form of the plain sum gives exactly the tree's bits, within rounding
// of the double-precision sum; only the in-place forms change their input.
TEST_P(Reductions, SumsFollowTheBlockTree)
{
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::vector<float> v = make_data(n, unsigned(n));
        const float tree = tree_sum(v, false), tree6 = tree_sum(v, true);
        const double exact = double_sum(v);
        // Error bound of a pairwise sum: about log2(n) roundings of partial sums
        // of magnitude up to sum |x| (here at most 3n).
        const double bound = 3.0 * n * 1.2e-7 * (std::log2(double(n)) + 2);
        EXPECT_NEAR(tree, exact, bound);
        EXPECT_NEAR(tree6, exact, bound);

        DevVector<float> p(v);
        EXPECT_TRUE(same_bits(hcuda_fast_sum(p.p, n), tree));
        {
            DevVector<float> scratch(zk_blocks_1d(n));
            EXPECT_TRUE(same_bits(hcuda_fast_sum2(p.p, scratch.p, n), tree));
        }
        {
            DevVector<float> scratch(zk_blocks_1d(n, 2048));
            EXPECT_TRUE(same_bits(hcuda_fast_sum6(p.p, scratch.p, n), tree6));
        }
        const auto kept = p.host();
        EXPECT_EQ(std::memcmp(kept.data(), v.data(), n * sizeof(float)), 0) << "input changed";
        EXPECT_TRUE(same_bits(hcuda_fast_sum_inplace(p.p, n), tree));
        p.upload(v);
        EXPECT_TRUE(same_bits(hcuda_fast_sum6_inplace(p.p, n), tree6));
        // Repeated sums are bit-identical.
        p.upload(v);
        EXPECT_TRUE(same_bits(hcuda_fast_sum(p.p, n), hcuda_fast_sum(p.p, n)));
    }
}

// Pass counts of the model tree (the device passes follow the same rule).
TEST(ReductionsModel, PassCounts)
{
    int passes = 0;
    tree_sum(std::vector<float>(1024, 1.0f), false, &passes);
    EXPECT_EQ(passes, 1);
    tree_sum(std::vector<float>(1025, 1.0f), false, &passes);
    EXPECT_EQ(passes, 2);
    tree_sum(std::vector<float>(1048576, 1.0f), false, &passes);
    EXPECT_EQ(passes, 2);
    tree_sum(std::vector<float>(1048577, 1.0f), false, &passes);
    EXPECT_EQ(passes, 3);
}

// Values whose sum depends on the grouping: the order of additions is the tree's.
TEST_P(Reductions, OrderOfAdditionsIsTheTree)
{
    // One large value among ones: added left to right, every one is lost
    // against it; the tree adds the ones among themselves first.
    const size_t n = 1048577;
    std::vector<float> v(n, 1.0f);
    v[0] = 1e8f;
    const float tree = tree_sum(v, false);
    DevVector<float> p(v);
    EXPECT_TRUE(same_bits(hcuda_fast_sum(p.p, n), tree));
    // A left-to-right float loop gives a different value here.
    float seq = 0.0f;
    for (float x : v) seq += x;
    EXPECT_NE(seq, tree);
}

TEST_P(Reductions, TwoPerThreadCountsEveryInput)
{
    for (size_t n : {size_t(1), size_t(1024), size_t(1025), size_t(2048), size_t(2049), size_t(4096), size_t(4097 * 2048)}) {
        DevVector<float> p(std::vector<float>(n, 1.0f));
        EXPECT_EQ(hcuda_fast_sum6_inplace(p.p, n), float(n)) << n;
    }
}

TEST_P(Reductions, Moments)
{
    for (size_t n : {size_t(1), size_t(1023), size_t(1025), size_t(200001)}) {
        SCOPED_TRACE(n);
        const std::vector<float> v = make_data(n, unsigned(n) + 3);
        const std::vector<float> m = random_mask(n, unsigned(n) + 4);
        double s = 0, s2 = 0, sm = 0, spm = 0, sp2m = 0;
        for (size_t i = 0; i < n; ++i) {
            s += v[i];
            s2 += double(v[i]) * v[i];
            sm += m[i];
            spm += double(v[i]) * m[i];
            sp2m += double(v[i]) * v[i] * m[i];
        }
        const double mean = s / n, ss = s2 - n * mean * mean;
        const double mw = spm / sm;
        double ssw = 0;
        for (size_t i = 0; i < n; ++i) ssw += m[i] * (v[i] - mw) * (v[i] - mw);
        const double tol = 1e-5;
        auto near = [&](double got, double want) { EXPECT_NEAR(got, want, tol * (std::abs(want) + 1.0)); };

        DevVector<float> p(v), mask(m);
        near(hcuda_fast_mean(p.p, n), mean);
        near(hcuda_fast_sumsqr(p.p, n), s2);
        near(hcuda_fast_submean_sumsqr(p.p, n), ss);
        near(hcuda_variance(p.p, n), ss / n);
        near(hcuda_stdv(p.p, n), std::sqrt(ss / n));
        near(hcuda_fast_sum_withmask(p.p, mask.p, n), spm);
        near(hcuda_mean_withmask(p.p, mask.p, n), mw);
        near(hcuda_fast_sumsqr_withmask(p.p, mask.p, n), sp2m);
        near(hcuda_fast_submean_sumsqr_withmask(p.p, mask.p, n), ssw);
        near(hcuda_variance_withmask(p.p, mask.p, n), ssw / n);
        near(hcuda_stdv_withmask(p.p, mask.p, n), std::sqrt(ssw / sm));
        // The masked variance divides by n, the masked deviation by the mask sum.
        const float var = hcuda_variance_withmask(p.p, mask.p, n), sd = hcuda_stdv_withmask(p.p, mask.p, n);
        if (n > 1) {
            EXPECT_NEAR(var / (sd * sd), sm / n, 1e-5);
        }
        // None of these changes its inputs.
        const auto kept = p.host();
        EXPECT_EQ(std::memcmp(kept.data(), v.data(), n * sizeof(float)), 0);

        // The sum of squares in place is the tree over the squares; p is squared.
        std::vector<float> sq(n);
        for (size_t i = 0; i < n; ++i) sq[i] = v[i] * v[i];
        EXPECT_TRUE(same_bits(hcuda_fast_sumsqr_inplace(p.p, n), tree_sum(sq, false)));
    }
}

TEST_P(Reductions, Normalisations)
{
    const size_t n = 100003;
    const std::vector<float> v = make_data(n, 11, 5.0f, 9.0f);
    DevVector<float> p(v);
    EXPECT_EQ(hcuda_norm_inplace(p.p, n, 1.0f, 0.0f), cudaSuccess);
    auto r = p.host();
    double s = 0, s2 = 0;
    for (float x : r) { s += x; s2 += double(x) * x; }
    EXPECT_NEAR(s / n, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(s2 / n), 1.0, 1e-4);

    p.upload(v);
    hcuda_norm_inplace(p.p, n, 2.0f, 3.0f);
    r = p.host();
    s = s2 = 0;
    for (float x : r) { s += x; s2 += (double(x) - 3.0) * (double(x) - 3.0); }
    EXPECT_NEAR(s / n, 3.0, 1e-4);
    EXPECT_NEAR(std::sqrt(s2 / n), 2.0, 1e-4);

    // Masked: weighted mean 0 and weighted deviation (over the mask sum) 1.
    const std::vector<float> m = random_mask(n, 12);
    DevVector<float> mask(m);
    p.upload(v);
    EXPECT_EQ(hcuda_norm_withmask_inplace(p.p, mask.p, n, 1.0f, 0.0f), cudaSuccess);
    r = p.host();
    double sw = 0, sx = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) { sw += m[i]; sx += m[i] * r[i]; sxx += m[i] * double(r[i]) * r[i]; }
    EXPECT_NEAR(sx / sw, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(sxx / sw), 1.0, 1e-4);
}

TEST_P(Reductions, ElementKernelsOfTheMoments)
{
    for (size_t n : {size_t(0), size_t(1), size_t(1025), size_t(70000)}) {
        const std::vector<float> v = make_data(n, 21), m = random_mask(n, 22);
        const float mu = 0.75f;
        DevVector<float> p(v), mask(m), d(std::vector<float>(n + 1100, 9.0f));
        hcuda_data_submean_sqr(d.p, p.p, n, mu);
        auto r = d.host();
        for (size_t i = 0; i < n + 1100; ++i) {
            const float t = i < n ? v[i] - mu : 0.0f;
            ASSERT_EQ(r[i], i < n ? t * t : 9.0f) << i;
        }
        hcuda_data_submean_sqr_withmask(d.p, p.p, mask.p, n, mu);
        r = d.host();
        for (size_t i = 0; i < n; ++i) {
            const float t = v[i] - mu;
            ASSERT_EQ(r[i], m[i] * (t * t)) << i;
        }
        hcuda_sqr_withmask(d.p, p.p, mask.p, n);
        r = d.host();
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r[i], v[i] * v[i] * m[i]) << i;
        EXPECT_EQ(r[n], 9.0f);
    }
}

// The tree kernels themselves, launched directly: one pass each, partial
// sums in block order (out of place) or at the first input of each block
// (in place, any stride).
TEST_P(Reductions, KernelsMatchTheModelPass)
{
    for (size_t m : {size_t(1), size_t(1000), size_t(1024), size_t(5000), size_t(70001)}) {
        SCOPED_TRACE(m);
        const std::vector<float> v = make_data(m, unsigned(m) + 40);
        const std::vector<float> want = tree_pass(v), want6 = tree6_pass(v);
        const unsigned blocks = zk_blocks_1d(m), blocks6 = zk_blocks_1d(m, 2048);
        DevVector<float> in(v), out(blocks);
        ZK_LAUNCH(cuda_reduce_data_for_sum, blocks, 1024, 4096)(in.p, out.p, int(m));
        cudaDeviceSynchronize();
        auto got = out.host();
        for (unsigned b = 0; b < blocks; ++b) ASSERT_TRUE(same_bits(got[b], want[b])) << b;
        ZK_LAUNCH(cuda_reduce_data_for_sum6, blocks6, 1024, 4096)(in.p, out.p, int(m));
        cudaDeviceSynchronize();
        got = out.host();
        for (unsigned b = 0; b < blocks6; ++b) ASSERT_TRUE(same_bits(got[b], want6[b])) << b;

        // In place over every third value.
        std::vector<float> spread(3 * m, NAN);
        for (size_t g = 0; g < m; ++g) spread[3 * g] = v[g];
        DevVector<float> p(spread);
        ZK_LAUNCH(cuda_reduce_data_for_sum_inplace, blocks, 1024, 4096)(p.p, int(m), size_t(3));
        cudaDeviceSynchronize();
        got = p.host();
        for (unsigned b = 0; b < blocks; ++b) ASSERT_TRUE(same_bits(got[size_t(b) * 1024 * 3], want[b])) << b;
        p.upload(spread);
        ZK_LAUNCH(cuda_reduce_data_for_sum6_inplace, blocks6, 1024, 4096)(p.p, int(m), size_t(3));
        cudaDeviceSynchronize();
        got = p.host();
        for (unsigned b = 0; b < blocks6; ++b) ASSERT_TRUE(same_bits(got[size_t(b) * 2048 * 3], want6[b])) << b;
    }
}

// The product reduction writes one partial sum per block.
TEST_P(Reductions, ProductPartialSums)
{
    const size_t n = 2500;
    const std::vector<float> x = make_data(n, 31), y = make_data(n, 32);
    DevVector<float> dx(x), dy(y), out(3);
    ZK_LAUNCH(cuda_reduce_data_for_ccc, 3, 1024, 4096)(dx.p, dy.p, out.p, int(n));
    cudaDeviceSynchronize();
    std::vector<float> prod(n);
    for (size_t i = 0; i < n; ++i) prod[i] = x[i] * y[i];
    const std::vector<float> want = tree_pass(prod), got = out.host();
    for (size_t b = 0; b < 3; ++b) EXPECT_TRUE(same_bits(got[b], want[b])) << b;
}

TEST_P(Reductions, EmptyArraySumsToZero)
{
    DevVector<float> p(1);
    EXPECT_EQ(hcuda_fast_sum_inplace(p.p, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sum(p.p, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sum6_inplace(p.p, 0), 0.0f);
    EXPECT_EQ(hcuda_fast_sum2(p.p, p.p, 0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Order, Reductions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Reverse" : "Forward"; });

#ifdef ZK_HOST_BACKEND
// Host memory handed to a sum stops the run, in both orders.
TEST(ReductionsDeathTest, HostMemoryIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> h(5000, 1.0f);
    EXPECT_EXIT(hcuda_fast_sum_inplace(h.data(), h.size()), ::testing::ExitedWithCode(1),
                "cuda_reduce_data_for_sum_inplace: kernel argument 0");
    EXPECT_EXIT(hcuda_fast_sum(h.data(), h.size()), ::testing::ExitedWithCode(1), "cuda_reduce_data_for_sum: kernel argument 0");
    EXPECT_EXIT(
        {
            zk::set_reverse_order(true);
            hcuda_fast_sum_inplace(h.data(), h.size());
        },
        ::testing::ExitedWithCode(1), "cuda_reduce_data_for_sum_inplace: kernel argument 0");
}
#endif

// Device scratch that cannot be had ends every sum that needs some with the
// standard fatal line naming the sum, never a write through a null pointer.
TEST(ReductionsDeathTest, ScratchThatCannotBeHadEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> h(5000, 0.5f);
    DevVector<float> a(h), mask(h);
    // Each sum and the one whose scratch comes first (the mean of the
    // centred sums).
    struct Sum {
        const char* name;
        std::function<void()> run;
        const char* first;
    } sums[] = {
        {"hcuda_fast_sum", [&] { hcuda_fast_sum(a.p, a.n); }, "hcuda_fast_sum"},
        {"hcuda_fast_mean", [&] { hcuda_fast_mean(a.p, a.n); }, "hcuda_fast_sum"},
        {"hcuda_fast_sumsqr", [&] { hcuda_fast_sumsqr(a.p, a.n); }, "hcuda_fast_sumsqr"},
        {"hcuda_fast_submean_sumsqr", [&] { hcuda_fast_submean_sumsqr(a.p, a.n); }, "hcuda_fast_sum"},
        {"hcuda_fast_sum_withmask", [&] { hcuda_fast_sum_withmask(a.p, mask.p, a.n); }, "hcuda_fast_sum_withmask"},
        {"hcuda_fast_sumsqr_withmask", [&] { hcuda_fast_sumsqr_withmask(a.p, mask.p, a.n); },
         "hcuda_fast_sumsqr_withmask"},
        {"hcuda_fast_submean_sumsqr_withmask", [&] { hcuda_fast_submean_sumsqr_withmask(a.p, mask.p, a.n); },
         "hcuda_fast_sum_withmask"},
        {"hcuda_norm_inplace", [&] { hcuda_norm_inplace(a.p, a.n, 1.0f, 0.0f); }, "hcuda_fast_sum"},
    };
    for (const Sum& s : sums)
        EXPECT_EXIT(
            {
                std::fflush(stdout);
                dup2(2, 1);
                zk::fail_allocation_after(0);
                s.run();
            },
            ::testing::ExitedWithCode(1),
            std::string("Error in function ") + s.first +
                "\\(\\), file math_utils on line [0-9]+: GPU memory allocation failed! Exit now!")
            << s.name;
}

#ifdef ZK_HOST_BACKEND
// A null array handed to a sum (what an unchecked allocation would leave) is
// refused by the layer's pointer check instead of being written through.
TEST(ReductionsDeathTest, NullArrayIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DevVector<float> a(std::vector<float>(5000, 1.0f));
    EXPECT_EXIT(hcuda_fast_sum2(a.p, nullptr, a.n), ::testing::ExitedWithCode(1),
                "cuda_reduce_data_for_sum: kernel argument 1 is a null pointer");
    EXPECT_EXIT(hcuda_fast_sum_inplace(nullptr, 5000), ::testing::ExitedWithCode(1),
                "cuda_reduce_data_for_sum_inplace: kernel argument 0 is a null pointer");
}
#endif
