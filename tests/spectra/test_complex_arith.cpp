// Element-wise arithmetic on complex images against host loops in double.
#include "spectra/complex_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "spectra_test_util.h"

namespace {

using cd = std::complex<double>;

// Draws 2n floats in [-3, 3) from the seed and pairs neighbours, so element i is (v[2i], v[2i+1]);
// the same seed always gives the same image.
std::vector<float2> random_complex(size_t n, unsigned seed)
{
    auto v = random_floats(2 * n, -3.f, 3.f, seed);
    std::vector<float2> c(n);
    for (size_t i = 0; i < n; i++) c[i] = make_float2(v[2 * i], v[2 * i + 1]);
    return c;
}

cd to_cd(float2 v) { return cd(v.x, v.y); }

void expect_close(float2 got, cd want, const char* what, size_t i)
{
    // The tolerance grows with the size of the expected value: for |want| = 5 it is 2e-6 * 6 =
    // 1.2e-5, and the +1 keeps a floor of 2e-6 for results near zero.
    const double tol = 2e-6 * (std::abs(want) + 1.0);
    EXPECT_NEAR(got.x, want.real(), tol) << what << " re at " << i;
    EXPECT_NEAR(got.y, want.imag(), tol) << what << " im at " << i;
}

// Sizes are (nx, ny) pairs: a single row of 17, a square 16 x 16, and 33 x 7, whose sides are not
// multiples of 16.
const std::vector<std::pair<int, int>> kSizes = {{17, 1}, {16, 16}, {33, 7}};

} // namespace

TEST(ComplexArith, ComplexWithComplexFamily)
{
    // One operation in three forms: out writes into a separate buffer, inplace overwrites its
    // first operand, and cpu is the host in-place form (null where none is tested). f is the
    // double-precision reference.
    struct Op {
        const char* name;
        int (*out)(float2*, const float2*, const float2*, int, int);
        int (*inplace)(float2*, const float2*, int, int);
        void (*cpu)(float2*, const float2*, int, int);
        cd (*f)(cd, cd);
    };
    const Op ops[] = {
        {"add", hcuda_cxc_2d_add, hcuda_cxc_2d_add_inplace, cpu_cxc_2d_add_inplace, [](cd a, cd b) { return a + b; }},
        {"sub", hcuda_cxc_2d_sub, hcuda_cxc_2d_sub_inplace, cpu_cxc_2d_sub_inplace, [](cd a, cd b) { return a - b; }},
        {"multi", hcuda_cxc_2d_multi, hcuda_cxc_2d_multi_inplace, cpu_cxc_2d_multi_inplace,
         [](cd a, cd b) { return a * b; }},
        {"divide", hcuda_cxc_2d_divide, hcuda_cxc_2d_divide_inplace, cpu_cxc_2d_divide_inplace,
         [](cd a, cd b) { return a / b; }},
        {"multconj", hcuda_cxc_2d_multconj, hcuda_cxc_2d_multconj_inplace, nullptr,
         [](cd a, cd b) { return a * std::conj(b); }},
    };
    for (const Op& op : ops)
        for (auto [nx, ny] : kSizes) {
            const size_t n = (size_t)nx * ny;
            // Seeds depend on n, so each size gets different data, and a and b never share a seed.
            const auto a = random_complex(n, 1u + (unsigned)n);
            auto b = random_complex(n, 2u + (unsigned)n);
            for (auto& v : b)
                if (std::abs(to_cd(v)) < 0.1) v.x += 1.f;   // keep quotients well conditioned
            DevBuf<float2> da(a), db(b), dout(n);
            op.out(dout.p, da.p, db.p, nx, ny);
            auto r = dout.download();
            for (size_t i = 0; i < n; i++) expect_close(r[i], op.f(to_cd(a[i]), to_cd(b[i])), op.name, i);
            // The out form left da holding a, so the in-place result is checked against the same
            // f(a, b).
            op.inplace(da.p, db.p, nx, ny);
            r = da.download();
            for (size_t i = 0; i < n; i++) expect_close(r[i], op.f(to_cd(a[i]), to_cd(b[i])), op.name, i);
            // Only multconj has no host form here, so its host check is skipped.
            if (op.cpu) {
                // The host form runs on a copy, so a stays intact for the reference values.
                auto h = a;
                op.cpu(h.data(), b.data(), nx, ny);
                for (size_t i = 0; i < n; i++) expect_close(h[i], op.f(to_cd(a[i]), to_cd(b[i])), op.name, i);
            }
        }
}

TEST(ComplexArith, WorkedValues)
{
    DevBuf<float2> a(std::vector<float2>{make_float2(1.f, 2.f)}), b(std::vector<float2>{make_float2(3.f, 4.f)});
    DevBuf<float2> o(1);
    // (1 + 2i)(3 + 4i) = 3 + 4i + 6i - 8 = -5 + 10i, exact in float.
    hcuda_cxc_2d_multi(o.p, a.p, b.p, 1, 1);
    EXPECT_EQ(o.download()[0].x, -5.f);
    EXPECT_EQ(o.download()[0].y, 10.f);
    // (1 + 2i)(3 - 4i) = 3 - 4i + 6i + 8 = 11 + 2i.
    hcuda_cxc_2d_multconj(o.p, a.p, b.p, 1, 1);
    EXPECT_EQ(o.download()[0].x, 11.f);
    EXPECT_EQ(o.download()[0].y, 2.f);
    hcuda_cxc_2d_divide(o.p, a.p, b.p, 1, 1);
    // (1 + 2i)/(3 + 4i) = (11 + 2i)/25 = 0.44 + 0.08i; neither part is exact in binary, hence the
    // float-tolerant comparison.
    EXPECT_FLOAT_EQ(o.download()[0].x, 0.44f);
    EXPECT_FLOAT_EQ(o.download()[0].y, 0.08f);
    // The conjugate product 11 + 2i divided by the real 2 gives 5.5 + 1i.
    hcuda_cxc_2d_multconj_divide(o.p, a.p, b.p, 2.f, 1, 1);
    EXPECT_EQ(o.download()[0].x, 5.5f);
    EXPECT_EQ(o.download()[0].y, 1.f);
    // The host product uses the old real part for the imaginary part.
    std::vector<float2> h{make_float2(1.f, 2.f)}, hb{make_float2(3.f, 4.f)};
    cpu_cxc_2d_multi_inplace(h.data(), hb.data(), 1, 1);
    EXPECT_EQ(h[0].x, -5.f);
    // With the new real part -5 instead, the imaginary part would be -5 * 4 + 2 * 3 = -14, not 10.
    EXPECT_EQ(h[0].y, 10.f);
    // Division by (0, 0) gives NaN in both parts.
    DevBuf<float2> z(std::vector<float2>{make_float2(0.f, 0.f)});
    hcuda_cxc_2d_divide(o.p, a.p, z.p, 1, 1);
    EXPECT_TRUE(std::isnan(o.download()[0].x));
    EXPECT_TRUE(std::isnan(o.download()[0].y));
}

TEST(ComplexArith, ComplexWithReal)
{
    for (auto [nx, ny] : kSizes) {
        const size_t n = (size_t)nx * ny;
        const auto a = random_complex(n, 9u + (unsigned)n);
        // Divisors are drawn from [0.5, 3), away from zero. The exact comparisons below expect the
        // device to give the same single float product or quotient as the host.
        const auto r = random_floats(n, 0.5f, 3.f, 10u + (unsigned)n);
        DevBuf<float2> da(a), dout(n);
        DevBuf<float> dr(r);
        hcuda_cxr_2d_multi(dout.p, da.p, dr.p, nx, ny);
        auto o = dout.download();
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(o[i].x, a[i].x * r[i]);
            EXPECT_EQ(o[i].y, a[i].y * r[i]);
        }
        hcuda_cxr_2d_divide(dout.p, da.p, dr.p, nx, ny);
        o = dout.download();
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(o[i].x, a[i].x / r[i]);
            EXPECT_EQ(o[i].y, a[i].y / r[i]);
        }
        hcuda_cxr_2d_divide_inplace(da.p, dr.p, nx, ny);
        o = da.download();
        // Only the imaginary parts are checked after the in-place divide.
        for (size_t i = 0; i < n; i++) EXPECT_EQ(o[i].y, a[i].y / r[i]);
        // The in-place divide overwrote da, so a is uploaded again before the in-place multiply.
        da.upload(a);
        hcuda_cxr_2d_multi_inplace(da.p, dr.p, nx, ny);
        o = da.download();
        for (size_t i = 0; i < n; i++) EXPECT_EQ(o[i].x, a[i].x * r[i]);
    }
    DevBuf<float2> a(std::vector<float2>{make_float2(2.f, -4.f)});
    DevBuf<float> two(std::vector<float>{2.f}), zero(std::vector<float>{0.f});
    DevBuf<float2> o(1);
    hcuda_cxr_2d_divide(o.p, a.p, two.p, 1, 1);
    EXPECT_EQ(o.download()[0].x, 1.f);
    EXPECT_EQ(o.download()[0].y, -2.f);
    // Dividing by a real zero divides each part separately, giving infinities signed like the
    // parts (2 gives +inf, -4 gives -inf), not the NaN of a complex zero divisor.
    hcuda_cxr_2d_divide(o.p, a.p, zero.p, 1, 1);
    EXPECT_EQ(o.download()[0].x, std::numeric_limits<float>::infinity());
    EXPECT_EQ(o.download()[0].y, -std::numeric_limits<float>::infinity());
}

// Complex slice s is multiplied by real slice s.
TEST(ComplexArith, StackMultipliesMatchingSlices)
{
    const int nx = 5, ny = 3, nz = 2;
    const size_t m = (size_t)nx * ny;
    const auto a = random_complex(m * nz, 21u);
    const auto r = random_floats(m * nz, 1.f, 2.f, 22u);
    DevBuf<float2> da(a);
    DevBuf<float> dr(r);
    // The real stack has as many slices as the complex one, so element i of the result pairs with
    // r[i]; reusing slice 0 of r would fail for every i of slice 1.
    hcuda_cxr_2ds_multi_inplace(da.p, dr.p, nx, ny, nz);
    const auto o = da.download();
    for (size_t i = 0; i < m * nz; i++) {
        EXPECT_EQ(o[i].x, a[i].x * r[i]) << i;
        EXPECT_EQ(o[i].y, a[i].y * r[i]) << i;
    }
}
