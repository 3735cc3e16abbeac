// Element-wise arithmetic on real images against host loops.
#include "spectra/image_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "spectra_test_util.h"

namespace {

// The shapes mix a single pixel, a single row, a square, an odd width and a larger image, so both
// the row and column bounds of the kernels get exercised.
const std::vector<std::pair<int, int>> kSizes = {{17, 1}, {1, 1}, {16, 16}, {33, 7}, {100, 70}};

// Runs an operation on a device copy padded by a guard tail and checks that
// exactly nx*ny elements change as the host formula says.
void check_unary(const char* name, std::function<void(float*, const float*, int, int)> dev,
                 std::function<float(float)> host, float lo, float hi, bool inplace_form)
{
    // The seed comes from n, so each shape gets its own data.
    for (auto [nx, ny] : kSizes) {
        const size_t n = (size_t)nx * ny;
        auto a = random_floats(n, lo, hi, (unsigned)(n + 3));
        auto padded = a;
        // The 40 extra elements hold -99 and are checked after the call, so any write past nx*ny
        // shows up.
        padded.resize(n + 40, -99.f);
        // The output buffer gets the same -99 tail, so the out-of-place form is checked for
        // overruns too.
        DevBuf<float> da(padded), dout(std::vector<float>(n + 40, -99.f));
        // The in-place lambdas ignore their input pointer; passing da.p twice keeps one call shape
        // for both forms.
        if (inplace_form) dev(da.p, da.p, nx, ny);
        else dev(dout.p, da.p, nx, ny);
        const auto r = inplace_form ? da.download() : dout.download();
        // same_float also decides the cases where the host formula itself gives NaN or infinity,
        // such as sqrt and log of the negative inputs allowed by lo.
        for (size_t i = 0; i < n; i++)
            ASSERT_TRUE(same_float(r[i], host(a[i]))) << name << " " << nx << "x" << ny << " at " << i << ": " << r[i]
                                                       << " vs " << host(a[i]);
        for (size_t i = n; i < n + 40; i++) ASSERT_EQ(r[i], -99.f) << name << " wrote past the image";
    }
}

} // namespace

// Each operation is checked four ways against one host lambda: a separate output, an output that
// is also the first operand, the in-place form, and the host version.
TEST(ImageArith, ImageWithImage)
{
    struct Op {
        const char* name;
        int (*out)(float*, const float*, const float*, int, int);
        int (*inplace)(float*, const float*, int, int);
        void (*cpu)(float*, const float*, int, int);
        float (*f)(float, float);
    };
    const Op ops[] = {
        {"add", hcuda_x2d_add, hcuda_x2d_add_inplace, cpu_x2d_add_inplace, [](float a, float b) { return a + b; }},
        {"sub", hcuda_x2d_sub, hcuda_x2d_sub_inplace, cpu_x2d_sub_inplace, [](float a, float b) { return a - b; }},
        {"multi", hcuda_x2d_multi, hcuda_x2d_multi_inplace, cpu_x2d_multi_inplace,
         [](float a, float b) { return a * b; }},
        {"divide", hcuda_x2d_divide, hcuda_x2d_divide_inplace, cpu_x2d_divide_inplace,
         [](float a, float b) { return a / b; }},
    };
    for (const Op& op : ops)
        for (auto [nx, ny] : kSizes) {
            const size_t n = (size_t)nx * ny;
            auto a = random_floats(n, -4.f, 4.f, 1u + (unsigned)n);
            auto b = random_floats(n, -4.f, 4.f, 2u + (unsigned)n);
            // Image-by-image divide is expected to give the IEEE quotient here, unlike the scalar
            // divide that exits on a zero divisor.
            b[0] = 0.f;   // no zero test: a / 0 is an IEEE result
            std::vector<float> want(n);
            for (size_t i = 0; i < n; i++) want[i] = op.f(a[i], b[i]);
            DevBuf<float> da(a), db(b), dout(n);
            op.out(dout.p, da.p, db.p, nx, ny);
            auto r = dout.download();
            for (size_t i = 0; i < n; i++) ASSERT_TRUE(same_float(r[i], want[i])) << op.name << " " << i;
            // After this call da holds the results, not a.
            op.out(da.p, da.p, db.p, nx, ny);   // destination equal to an operand
            r = da.download();
            for (size_t i = 0; i < n; i++) ASSERT_TRUE(same_float(r[i], want[i])) << op.name << " aliased " << i;
            // Restoring a is needed, or the in-place form would run on the results of the aliased
            // call and be compared against want.
            da.upload(a);
            op.inplace(da.p, db.p, nx, ny);
            r = da.download();
            for (size_t i = 0; i < n; i++) ASSERT_TRUE(same_float(r[i], want[i])) << op.name << " inplace " << i;
            // The host version works on a copy, so a stays intact for the next operation.
            auto h = a;
            op.cpu(h.data(), b.data(), nx, ny);
            for (size_t i = 0; i < n; i++) ASSERT_TRUE(same_float(h[i], want[i])) << op.name << " cpu " << i;
        }
}

TEST(ImageArith, ImageWithScalar)
{
    // c1 and c2 feed sub_divide, whose expected order is subtract first, then divide.
    const float c = 1.75f, c1 = 1.f, c2 = 2.f;
    check_unary("add", [&](float* o, const float* a, int nx, int ny) { hcuda_2d_add(o, a, nx, ny, c); },
                [&](float v) { return v + c; }, -5.f, 5.f, false);
    // In the in-place forms, check_unary passes the input buffer as o, so the lambda's first
    // argument is both source and result.
    check_unary("add_inplace", [&](float* o, const float*, int nx, int ny) { hcuda_2d_add_inplace(o, nx, ny, c); },
                [&](float v) { return v + c; }, -5.f, 5.f, true);
    check_unary("sub", [&](float* o, const float* a, int nx, int ny) { hcuda_2d_sub(o, a, nx, ny, c); },
                [&](float v) { return v - c; }, -5.f, 5.f, false);
    check_unary("sub_inplace", [&](float* o, const float*, int nx, int ny) { hcuda_2d_sub_inplace(o, nx, ny, c); },
                [&](float v) { return v - c; }, -5.f, 5.f, true);
    check_unary("multi", [&](float* o, const float* a, int nx, int ny) { hcuda_2d_multi(o, a, nx, ny, c); },
                [&](float v) { return v * c; }, -5.f, 5.f, false);
    check_unary("multi_inplace",
                [&](float* o, const float*, int nx, int ny) { hcuda_2d_multi_inplace(o, nx, ny, c); },
                [&](float v) { return v * c; }, -5.f, 5.f, true);
    check_unary("divide", [&](float* o, const float* a, int nx, int ny) { hcuda_2d_divide(o, a, nx, ny, c); },
                [&](float v) { return v / c; }, -5.f, 5.f, false);
    check_unary("divide_inplace",
                [&](float* o, const float*, int nx, int ny) { hcuda_2d_divide_inplace(o, nx, ny, c); },
                [&](float v) { return v / c; }, -5.f, 5.f, true);
    check_unary("sub_divide",
                [&](float* o, const float* a, int nx, int ny) { hcuda_2d_sub_divide(o, a, nx, ny, c1, c2); },
                [&](float v) { return (v - c1) / c2; }, -5.f, 5.f, false);
    check_unary("sub_divide_inplace",
                [&](float* o, const float*, int nx, int ny) { hcuda_2d_sub_divide_inplace(o, nx, ny, c1, c2); },
                [&](float v) { return (v - c1) / c2; }, -5.f, 5.f, true);
}

// Each entry carries its own input range: sqrt and log start below zero, and log2 and log10 start
// at zero.
TEST(ImageArith, OneArgumentFunctions)
{
    struct Op {
        const char* name;
        int (*out)(float*, const float*, int, int);
        int (*inplace)(float*, int, int);
        float (*f)(float);
        float lo, hi;
    };
    // The log2 and log10 references are ln v times a fixed float factor, so the device result is
    // compared against that two-step host formula.
    const Op ops[] = {
        {"sqr", hcuda_2d_sqr, hcuda_2d_sqr_inplace, [](float v) { return v * v; }, -4.f, 4.f},
        {"sqrt", hcuda_2d_sqrt, hcuda_2d_sqrt_inplace, [](float v) { return std::sqrt(v); }, -1.f, 9.f},
        {"exp", hcuda_2d_exp, hcuda_2d_exp_inplace, [](float v) { return std::exp(v); }, -4.f, 4.f},
        {"log", hcuda_2d_log, hcuda_2d_log_inplace, [](float v) { return std::log(v); }, -1.f, 9.f},
        {"logf", hcuda_2d_logf, hcuda_2d_logf_inplace, [](float v) { return std::log(v); }, -1.f, 9.f},
        {"log2", hcuda_2d_log2, hcuda_2d_log2_inplace, [](float v) { return std::log(v) * 1.4426950f; }, 0.f, 9.f},
        {"log10", hcuda_2d_log10, hcuda_2d_log10_inplace, [](float v) { return std::log(v) * 0.4342945f; }, 0.f,
         9.f},
        {"abs", hcuda_2d_abs, hcuda_2d_abs_inplace, [](float v) { return std::fabs(v); }, -4.f, 4.f},
    };
    // Each function runs once out of place and once in place on the same shapes.
    for (const Op& op : ops) {
        check_unary(op.name, [&](float* o, const float* a, int nx, int ny) { op.out(o, a, nx, ny); }, op.f, op.lo,
                    op.hi, false);
        check_unary(op.name, [&](float* o, const float*, int nx, int ny) { op.inplace(o, nx, ny); }, op.f, op.lo,
                    op.hi, true);
    }
    const float e = 1.3f;
    // The exponent is not an integer, so inputs stay in 0 to 5.
    check_unary("pow", [&](float* o, const float* a, int nx, int ny) { hcuda_2d_pow(o, a, nx, ny, e); },
                [&](float v) { return std::pow(v, e); }, 0.f, 5.f, false);
    check_unary("pow_inplace", [&](float* o, const float*, int nx, int ny) { hcuda_2d_pow_inplace(o, nx, ny, e); },
                [&](float v) { return std::pow(v, e); }, 0.f, 5.f, true);
}

// Worked values: log2 of 8, log10 of 1000, log of 0 and e, sub_divide of 5.
TEST(ImageArith, WorkedValues)
{
    // Each call below reads one element at an offset into this buffer. 8 and 1000 give exactly 3
    // for log2 and log10, 0 and e go through logf, 5 goes through sub_divide, and 2 is added to.
    DevBuf<float> d(std::vector<float>{8.f, 1000.f, 0.f, 2.7182817f, 5.f, 2.f});
    DevBuf<float> o(6);
    hcuda_2d_log2(o.p, d.p, 1, 1);
    EXPECT_NEAR(o.download()[0], 3.f, 4e-7f);
    hcuda_2d_log10(o.p, d.p + 1, 1, 1);
    EXPECT_NEAR(o.download()[0], 3.f, 4e-7f);
    // Two elements in place, from index 2: ln 0 gives -inf, and ln of the float nearest e gives
    // about 1.
    hcuda_2d_logf_inplace(d.p + 2, 2, 1);
    auto r = d.download();
    EXPECT_EQ(r[2], -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(r[3], 1.f, 1e-7f);
    // (5 - 1) / 2 = 2 is exact, so equality holds.
    hcuda_2d_sub_divide(o.p, d.p + 4, 1, 1, 1.f, 2.f);
    EXPECT_EQ(o.download()[0], 2.f);
    // Only index 5 changes: 2 + 1 = 3.
    hcuda_2d_add_inplace(d.p + 5, 1, 1, 1.f);
    EXPECT_EQ(d.download()[5], 3.f);
}

// The in-place scalar divide does not stop on a zero divisor: 1/0 = +inf, -1/0 = -inf, 0/0 = NaN.
TEST(ImageArith, DivideInPlaceByZeroGivesIeeeResults)
{
    DevBuf<float> d(std::vector<float>{1.f, -1.f, 0.f});
    hcuda_2d_divide_inplace(d.p, 3, 1, 0.f);
    const auto r = d.download();
    EXPECT_EQ(r[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(r[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(r[2]));
}

// The out-of-place divide and sub_divide end the process with code 1 when the divisor is zero.
TEST(ImageArithDeathTest, ZeroDivisorStopsTheRun)
{
    DevBuf<float> d(std::vector<float>{1.f});
    EXPECT_EXIT({ hcuda_2d_divide(d.p, d.p, 1, 1, 0.f); }, ::testing::ExitedWithCode(1), "");
    // -0 compares equal to 0, so it is refused as well.
    EXPECT_EXIT({ hcuda_2d_divide(d.p, d.p, 1, 1, -0.f); }, ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT({ hcuda_2d_sub_divide(d.p, d.p, 1, 1, 1.f, 0.f); }, ::testing::ExitedWithCode(1), "");
}

// The fatal line goes to standard output, with the reason's own line break.
TEST(ImageArith, ZeroDivisorMessage)
{
    // A child started afresh, not a bare fork of a process whose worker
    // threads exist: its exit (with the leak checker of a sanitizer build)
    // must not wait on threads the fork did not copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DevBuf<float> d(std::vector<float>{1.f});
    // stdout is flushed before dup2 points it at stderr, which is what EXPECT_EXIT matches.
    // Flushing first keeps earlier buffered text out of the match. The regex is anchored at both
    // ends, so the message must be exactly these two lines.
    EXPECT_EXIT((std::fflush(stdout), dup2(2, 1), hcuda_2d_sub_divide(d.p, d.p, 1, 1, 1.f, 0.f)),
                testing::ExitedWithCode(1),
                "^Error in function hcuda_2d_sub_divide\\(\\), file process2d_raw on line [0-9]+: "
                "divisor must be non-zero value\n! Exit now!\n$");
}

// The stack form treats nz slices as one run of nx*ny*nz elements.
TEST(ImageArith, StacksAndHostWrapper)
{
    const int nx = 9, ny = 4, nz = 3;
    const size_t m = (size_t)nx * ny;
    const auto a = random_floats(m * nz, -2.f, 2.f, 5u);
    const auto b = random_floats(m * nz, -2.f, 2.f, 6u);
    DevBuf<float> da(a), db(b);
    hcuda_x2ds_multi_inplace(da.p, db.p, nx, ny, nz);
    const auto r = da.download();
    // One float product per element, so exact equality is expected.
    for (size_t i = 0; i < m * nz; i++) ASSERT_EQ(r[i], a[i] * b[i]) << i;   // slice s by slice s

    // gpu_x2d_sub_inplace takes host arrays. 5 - 1 = 4 and 7 - 2 = 5 land in ha, and hb must come
    // back unchanged.
    std::vector<float> ha{5.f, 7.f}, hb{1.f, 2.f};
    gpu_x2d_sub_inplace(ha.data(), hb.data(), 2, 1);
    EXPECT_EQ(ha, (std::vector<float>{4.f, 5.f}));
    EXPECT_EQ(hb, (std::vector<float>{1.f, 2.f}));
}

// Inversion flips only the sign bit: +0 becomes -0, -0 becomes +0, and the NaN keeps its other
// bits. The XOR with the top bit checks all of this at once.
TEST(ImageArith, SignInversion)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> h{0.f, -0.f, 1.5f, -2.f, nan};
    const std::vector<float> orig = h;
    host_2d_invert_inplace(h.data(), 5, 1);
    for (size_t i = 0; i < h.size(); i++) EXPECT_EQ(float_bits(h[i]), float_bits(orig[i]) ^ 0x80000000u) << i;
    // The device form must also turn 0 into -0, checked by bits since -0 == 0.
    DevBuf<float> d(std::vector<float>{0.f, 3.f});
    hcuda_2d_invert_inplace(d.p, 2, 1);
    const auto r = d.download();
    EXPECT_EQ(float_bits(r[0]), float_bits(-0.f));
    EXPECT_EQ(r[1], -3.f);
}
