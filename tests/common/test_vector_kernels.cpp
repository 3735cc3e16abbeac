// Element-wise vector kernels against plain host loops.
#include "common/vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dev_vector.h"

namespace {

// Zero checks an empty launch, one checks a lone element, the three sizes around 1024 straddle
// that boundary, and 2^20 + 3 gives a large count that is not a round power of two.
const size_t kSizes[] = {0, 1, 1023, 1024, 1025, (size_t(1) << 20) + 3};
// Guard region past the n live elements, filled with 42. Any write beyond index n - 1 changes a 42
// and is counted as bad.
const size_t kTail = 1100;
// kB is negative, so sub_divide divides by a negative number and add_multi flips signs. This also
// puts negative values through the rounding checks.
const float kA = 1.7f, kB = -0.3f;

// Random values with the awkward ones mixed in.
std::vector<float> test_data(size_t n, unsigned seed)
{
    // The callers seed with values derived from n, so each size gets its own data and every run
    // reproduces it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-10.f, 10.f);
    // The specials are signed zeros, ±1, e, both infinities, NaN, a subnormal (1e-40 is below the
    // smallest normal float) and a value near the float maximum. For example, 3.4e38 * 1.7
    // overflows to infinity.
    const float special[] = {0.f, -0.f, 1.f, -1.f, std::exp(1.f), INFINITY, -INFINITY, NAN, 1e-40f, 3.4e38f};
    std::vector<float> v(n);
    // Every stretch of 97 elements opens with the ten specials. For example, i = 97..106 reuse
    // special[0..9], and with n = 1 the only element is 0.f.
    for (size_t i = 0; i < n; ++i) v[i] = (i % 97 < 10) ? special[i % 97] : u(rng);
    return v;
}

// Equal bits, or both NaN.
bool same_value(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Pairs a device launcher, which takes dst, src and the element count, with the scalar host
// formula it must reproduce for each element.
struct OutOfPlace {
    std::string name;
    std::function<cudaError_t(float* dst, float* src, size_t n)> run;
    std::function<float(float)> ref;
};

// The single-array counterpart of OutOfPlace: the launcher overwrites p[0 .. n-1] with ref applied
// to each old value.
struct InPlace {
    std::string name;
    std::function<cudaError_t(float* p, size_t n)> run;
    std::function<float(float)> ref;
};

} // namespace

// Every out-of-place kernel writes f(src[i]) into exactly dst[0 .. n-1],
// leaves src alone, and gives the same result with dst == src.
TEST(VectorKernels, OutOfPlaceMatchHostLoops)
{
    // The two-step references store the first result in a float t, so the host rounds after each
    // step. multi_add alone uses fmaf, which rounds once. Requiring equal bits therefore pins down
    // how many roundings each kernel performs.
    const std::vector<OutOfPlace> ops = {
        {"add", [](float* d, float* s, size_t n) { return hcuda_add(d, s, n, kA); }, [](float x) { return x + kA; }},
        {"sub", [](float* d, float* s, size_t n) { return hcuda_sub(d, s, n, kA); }, [](float x) { return x - kA; }},
        {"multi", [](float* d, float* s, size_t n) { return hcuda_multi(d, s, n, kA); }, [](float x) { return x * kA; }},
        {"divide", [](float* d, float* s, size_t n) { return hcuda_divide(d, s, n, kA); }, [](float x) { return x / kA; }},
        {"add_multi", [](float* d, float* s, size_t n) { return hcuda_add_multi(d, s, n, kA, kB); },
         [](float x) { const float t = x + kA; return t * kB; }},
        {"multi_add", [](float* d, float* s, size_t n) { return hcuda_multi_add(d, s, n, kA, kB); },
         [](float x) { return std::fmaf(x, kA, kB); }},
        {"sub_divide", [](float* d, float* s, size_t n) { return hcuda_sub_divide(d, s, n, kA, kB); },
         [](float x) { const float t = x - kA; return t / kB; }},
        {"divide_sub", [](float* d, float* s, size_t n) { return hcuda_divide_sub(d, s, n, kA, kB); },
         [](float x) { const float t = x / kA; return t - kB; }},
        {"sqr", [](float* d, float* s, size_t n) { return hcuda_sqr(d, s, n); }, [](float x) { return x * x; }},
        {"sub_sqr", [](float* d, float* s, size_t n) { return hcuda_sub_sqr(d, s, n, kA); },
         [](float x) { const float t = x - kA; return t * t; }},
        {"logf", [](float* d, float* s, size_t n) { return hcuda_logf(d, s, n); }, [](float x) { return std::log(x); }},
        {"sqrtf", [](float* d, float* s, size_t n) { return hcuda_sqrtf(d, s, n); }, [](float x) { return std::sqrt(x); }},
    };
    for (size_t n : kSizes) {
        const std::vector<float> src = test_data(n, unsigned(n));
        for (const OutOfPlace& op : ops) {
            SCOPED_TRACE(op.name + " n=" + std::to_string(n));
            // Only dst has the 42-filled tail. src holds exactly n values, so an out-of-range read
            // would fall outside the allocation rather than into the guard.
            DevVector<float> s(src), d(std::vector<float>(n + kTail, 42.f));
            EXPECT_EQ(op.run(d.p, s.p, n), cudaSuccess);
            const auto out = d.host();
            size_t bad = 0;
            for (size_t i = 0; i < n; ++i) bad += !same_value(out[i], op.ref(src[i]));
            for (size_t i = n; i < n + kTail; ++i) bad += out[i] != 42.f;
            EXPECT_EQ(bad, 0u);
            const auto s_after = s.host();
            // Float == fails whenever the data holds NaN, because NaN != NaN. The memcmp fallback
            // then compares bytes. With n = 0 both vectors are empty and == already holds.
            EXPECT_TRUE(s_after == src || (n > 0 && std::memcmp(s_after.data(), src.data(), n * sizeof(float)) == 0)) << "source changed";
            // Destination and source the same array.
            op.run(s.p, s.p, n);
            // s.p was both source and destination here, so its contents are compared with out, the
            // result of the separate-array run. NaNs match NaNs, and every other element must have
            // identical bits.
            const auto same = s.host();
            bad = 0;
            for (size_t i = 0; i < n; ++i) bad += !same_bits(same[i], out[i]) && !(std::isnan(same[i]) && std::isnan(out[i]));
            EXPECT_EQ(bad, 0u) << "dst == src";
        }
        // The product of two arrays.
        const std::vector<float> y = test_data(n, unsigned(n) + 1);
        // Each size uses a second data set seeded with n + 1, so x and y differ. Both inputs are
        // exactly n long, and only d carries the guard tail.
        DevVector<float> dx(src), dy(y), d(std::vector<float>(n + kTail, 42.f));
        hcuda_x1d_multi(d.p, dx.p, dy.p, n);
        const auto out = d.host();
        size_t bad = 0;
        // The reference is a single float multiply, so each element must match with one rounding.
        for (size_t i = 0; i < n; ++i) bad += !same_value(out[i], src[i] * y[i]);
        for (size_t i = n; i < n + kTail; ++i) bad += out[i] != 42.f;
        EXPECT_EQ(bad, 0u) << "x1d_multi n=" << n;
    }
}

TEST(VectorKernels, InPlaceMatchHostLoops)
{
    // invert's reference is x * -1.0f. On the special values it must turn 0 into -0 bit for bit
    // and leave NaN as NaN.
    const std::vector<InPlace> ops = {
        {"add_inplace", [](float* p, size_t n) { return hcuda_add_inplace(p, n, kA); }, [](float x) { return x + kA; }},
        {"sub_inplace", [](float* p, size_t n) { return hcuda_sub_inplace(p, n, kA); }, [](float x) { return x - kA; }},
        {"multi_inplace", [](float* p, size_t n) { return hcuda_multi_inplace(p, n, kA); }, [](float x) { return x * kA; }},
        {"divide_inplace", [](float* p, size_t n) { return hcuda_divide_inplace(p, n, kA); }, [](float x) { return x / kA; }},
        {"multi_add_inplace", [](float* p, size_t n) { return hcuda_multi_add_inplace(p, n, kA, kB); },
         [](float x) { return std::fmaf(x, kA, kB); }},
        {"sub_divide_inplace", [](float* p, size_t n) { return hcuda_sub_divide_inplace(p, n, kA, kB); },
         [](float x) { const float t = x - kA; return t / kB; }},
        {"sqr_inplace", [](float* p, size_t n) { return hcuda_sqr_inplace(p, n); }, [](float x) { return x * x; }},
        {"sqrtf_inplace", [](float* p, size_t n) { return hcuda_sqrtf_inplace(p, n); }, [](float x) { return std::sqrt(x); }},
        {"logf_inplace", [](float* p, size_t n) { return hcuda_logf_inplace(p, n); }, [](float x) { return std::log(x); }},
        {"invert_inplace", [](float* p, size_t n) { return hcuda_invert_inplace(p, n); }, [](float x) { return x * -1.0f; }},
    };
    for (size_t n : kSizes) {
        // The kTail 42s become part of data, so every upload at 126 carries its own guard, and
        // data[n ..] still reads 42 for the tail checks.
        std::vector<float> data = test_data(n, unsigned(n) + 7);
        data.resize(n + kTail, 42.f);
        for (const InPlace& op : ops) {
            SCOPED_TRACE(op.name + " n=" + std::to_string(n));
            // Each operation starts from a fresh copy of data, so the ops never compound. The
            // references at 130 are therefore taken from the untouched host values.
            DevVector<float> p(data);
            EXPECT_EQ(op.run(p.p, n), cudaSuccess);
            const auto out = p.host();
            size_t bad = 0;
            for (size_t i = 0; i < n; ++i) bad += !same_value(out[i], op.ref(data[i]));
            for (size_t i = n; i < n + kTail; ++i) bad += out[i] != 42.f;
            EXPECT_EQ(bad, 0u);
        }
        // Accumulation: dst += src.
        const std::vector<float> src = test_data(n, unsigned(n) + 9);
        // d inherits data's 42 tail, while s has only n elements. The tail check at 141 then shows
        // that the accumulation stops at n.
        DevVector<float> d(data), s(src);
        hcuda_addto_float(d.p, s.p, n);
        const auto out = d.host();
        size_t bad = 0;
        for (size_t i = 0; i < n; ++i) bad += !same_value(out[i], data[i] + src[i]);
        for (size_t i = n; i < n + kTail; ++i) bad += out[i] != 42.f;
        EXPECT_EQ(bad, 0u) << "addto n=" << n;
    }
}

// The multiply-add rounds once: (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24 exactly,
// while a rounded product would leave 2^-11.
TEST(VectorKernels, MultiplyAddIsFused)
{
    // x is exact in float, because 2^-12 is far above the 2^-23 spacing of floats near 1.
    const float x = 1.0f + std::ldexp(1.0f, -12);
    const float exact = std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);
    DevVector<float> s(std::vector<float>{x, 2.0f}), d(2);
    hcuda_multi_add(d.p, s.p, 2, x, -1.0f);
    auto out = d.host();
    EXPECT_EQ(out[0], exact);
    // 2x is an exact doubling, so here fused and unfused evaluation both give 1 + 2^-11. This
    // element checks the plain case.
    EXPECT_EQ(out[1], 2.0f * x - 1.0f);
    // The in-place form runs on s itself and must show the same single rounding in element 0.
    hcuda_multi_add_inplace(s.p, 2, x, -1.0f);
    out = s.host();
    EXPECT_EQ(out[0], exact);
    // The two-step forms round twice.
    DevVector<float> t(std::vector<float>{x}), e(1);
    // Adding 0 is exact, then x * x is rounded. The product 1 + 2^-11 + 2^-24 lies exactly halfway
    // between two floats and rounds to even, giving 1 + 2^-11. A kernel that fused the steps would
    // fail this check.
    hcuda_add_multi(e.p, t.p, 1, 0.0f, x);
    EXPECT_EQ(e.host()[0], 1.0f + std::ldexp(1.0f, -11));
}

// Logarithm, square root and division at the edges of their domains.
TEST(VectorKernels, EdgeValues)
{
    DevVector<float> p(std::vector<float>{0.0f, 1.0f, -1.0f, std::exp(1.0f), INFINITY});
    hcuda_logf_inplace(p.p, 5);
    auto r = p.host();
    EXPECT_EQ(r[0], -INFINITY);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_TRUE(std::isnan(r[2]));
    // The tolerance is about one float spacing at 1 (2^-23 ≈ 1.19e-7), because the float e is
    // itself rounded.
    EXPECT_NEAR(r[3], 1.0f, 1.2e-7f);
    EXPECT_EQ(r[4], INFINITY);

    DevVector<float> q(std::vector<float>{4.0f, -4.0f, 0.0f, -0.0f, 2.0f});
    hcuda_sqrtf_inplace(q.p, 5);
    r = q.host();
    EXPECT_EQ(r[0], 2.0f);
    EXPECT_TRUE(std::isnan(r[1]));
    // IEEE square root keeps the sign of zero. same_bits tells -0 from +0 where == would not.
    EXPECT_TRUE(same_bits(r[3], -0.0f));
    // The double square root rounded to float equals the correctly rounded float root, so an
    // approximate square root in the kernel would fail here.
    EXPECT_EQ(r[4], float(std::sqrt(2.0)));  // correctly rounded

    DevVector<float> v(std::vector<float>{3.0f, -3.0f, 0.0f});
    // Dividing by zero: ±3 must give the signed infinities and 0/0 must give NaN, so the kernel
    // must divide rather than multiply by a precomputed reciprocal of 0 scaled otherwise.
    hcuda_divide_inplace(v.p, 3, 0.0f);
    r = v.host();
    EXPECT_EQ(r[0], INFINITY);
    EXPECT_EQ(r[1], -INFINITY);
    EXPECT_TRUE(std::isnan(r[2]));

    // Division is correctly rounded: 1/3 in float is the nearest float to 1/3.
    DevVector<float> w(std::vector<float>{1.0f}), o(1);
    hcuda_divide(o.p, w.p, 1, 3.0f);
    EXPECT_EQ(o.host()[0], float(1.0 / 3.0));
}

// Zero elements launch zero blocks: nothing is touched, the launcher returns.
TEST(VectorKernels, ZeroElementsTouchNothing)
{
    DevVector<float> p(std::vector<float>(4, 5.0f)), q(std::vector<float>(4, 6.0f));
    EXPECT_EQ(hcuda_add(p.p, q.p, 0, 1.0f), cudaSuccess);
    EXPECT_EQ(hcuda_logf_inplace(p.p, 0), cudaSuccess);
    EXPECT_EQ(hcuda_addto_float(p.p, q.p, 0), cudaSuccess);
    for (float x : p.host()) EXPECT_EQ(x, 5.0f);
    // No launch error may be left pending from any of the three zero-length calls.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Other sources launch the shared kernels on grids of their own.
TEST(VectorKernels, DirectLaunchesOfSharedKernels)
{
    // 3000 is a multiple of neither 256 nor 128, so the last block of each grid covers only part
    // of the array.
    const size_t n = 3000;
    std::vector<float> a(n), b(n);
    // a starts at 1, so a + 0.5 is always positive and its logarithm is finite.
    for (size_t i = 0; i < n; ++i) { a[i] = float(i) + 1.0f; b[i] = 0.5f; }
    DevVector<float> da(a), db(b);
    ZK_LAUNCH(cuda_addto_float, zk_blocks_1d(n, 256), 256, 0)(da.p, db.p, n);
    ZK_LAUNCH(cuda_logf_inplace, zk_blocks_1d(n, 128), 128, 0)(da.p, n);
    // Waits for both launches before reading back. The log runs on the output of the addto,
    // because the two launches go to the same stream order.
    cudaDeviceSynchronize();
    const auto r = da.host();
    // This demands exact agreement with std::log on floats for every element. ASSERT stops at the
    // first mismatch and reports its index.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(r[i], std::log(a[i] + 0.5f)) << i;
}

#ifdef ZK_HOST_BACKEND
TEST(VectorKernelsDeathTest, HostPointerIsRefused)
{
    // The threadsafe style re-executes the test binary for the death test, instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> h(10, 1.0f);
    DevVector<float> d(10);
    // The source, argument 1 counting from 0, is host memory. The call must end the process with
    // exit code 1, and the message must name the kernel and that argument.
    EXPECT_EXIT(hcuda_addto_float(d.p, h.data(), 10), ::testing::ExitedWithCode(1), "cuda_addto_float: kernel argument 1");
}
#endif
