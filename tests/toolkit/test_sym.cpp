// Transform matrices and point-group lists against explicit double products.
#include "toolkit/transform_matrix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using M3 = std::array<std::array<double, 3>, 3>;

// Copies R11 to R33 row by row, so Rij lands at [i-1][j-1].
M3 to_m3(const R_Mat3D& r) { return M3{{{r.R11, r.R12, r.R13}, {r.R21, r.R22, r.R23}, {r.R31, r.R32, r.R33}}}; }

M3 mul(const M3& a, const M3& b)
{
    // c{} sets every element to zero before the sums.
    M3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

M3 transpose(const M3& a)
{
    M3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
    return t;
}

M3 identity() { return M3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

// Rotations written out from their definitions.
M3 Rx(double a) { return M3{{{1, 0, 0}, {0, std::cos(a), std::sin(a)}, {0, -std::sin(a), std::cos(a)}}}; }
M3 Ry(double a) { return M3{{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }
// All three hand-written rotations put +sin above the diagonal; the Euler check uses the
// transposes of the z matrices.
M3 Rz(double a) { return M3{{{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }

double max_diff(const M3& a, const M3& b)
{
    // Starting at 0 means identical matrices give exactly 0, which the EXPECT_EQ checks rely on.
    double d = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
    return d;
}

const double kAngles[][3] = {{0, 0, 0}, {0.3, -1.1, 2.5}, {-2.9, 0.7, 0.05}, {1.5707963267948966, 3.0, -0.4}};

TEST(Sym, AxisAndEulerRotationsMatchExplicitProducts)
{
    for (const auto& e : kAngles) {
        EXPECT_LT(max_diff(to_m3(get_rotmat3d_x(e[0])), Rx(e[0])), 1e-15);
        EXPECT_LT(max_diff(to_m3(get_rotmat3d_y(e[1])), Ry(e[1])), 1e-15);
        EXPECT_LT(max_diff(to_m3(get_rotmat3d_z(e[2])), Rz(e[2])), 1e-15);
        // Z(a) is the transpose of the z matrix.
        const M3 ref = mul(mul(transpose(Rz(e[0])), Ry(e[1])), transpose(Rz(e[2])));
        // The reference multiplies in the order first z turn, then y turn, then second z turn,
        // with each z matrix transposed.
        const M3 got = to_m3(get_rotmat3d(e[0], e[1], e[2]));
        EXPECT_LT(max_diff(got, ref), 1e-14);
        // A rotation times its transpose must give the identity.
        EXPECT_LT(max_diff(mul(got, transpose(got)), identity()), 1e-14);
    }
    // theta = 0 folds the two z turns into one.
    EXPECT_LT(max_diff(to_m3(get_rotmat3d(0.4, 0, 0.9)), transpose(Rz(1.3))), 1e-14);
    // With all angles zero the result must be the identity exactly, with no rounding.
    EXPECT_EQ(max_diff(to_m3(get_rotmat3d(0, 0, 0)), identity()), 0.0);
}

TEST(Sym, ProductsCompositionsAndPowers)
{
    const R_Mat3D A = get_rotmat3d(0.3, -1.1, 2.5), B = get_rotmat3d(-2.9, 0.7, 0.05);
    EXPECT_LT(max_diff(to_m3(rotmat3d_mul(A, B)), mul(to_m3(A), to_m3(B))), 1e-15);

    // The constructor takes the nine rotation entries row by row, then Tx, Ty and Tz, which is how
    // apply3 reads them.
    const RT_Mat3D TA(A.R11, A.R12, A.R13, A.R21, A.R22, A.R23, A.R31, A.R32, A.R33, 1.5, -2, 3);
    const RT_Mat3D TB(B.R11, B.R12, B.R13, B.R21, B.R22, B.R23, B.R31, B.R32, B.R33, -4, 0.25, 7);
    auto apply3 = [](const RT_Mat3D& m, const std::array<double, 3>& p) {
        return std::array<double, 3>{m.R11 * p[0] + m.R12 * p[1] + m.R13 * p[2] + m.Tx,
                                     m.R21 * p[0] + m.R22 * p[1] + m.R23 * p[2] + m.Ty,
                                     m.R31 * p[0] + m.R32 * p[1] + m.R33 * p[2] + m.Tz};
    };
    const std::array<double, 3> p{0.7, -3.2, 5.1};
    // transmat3d_mul(TA, TB) must act on p as TB first and then TA.
    const auto ab = apply3(transmat3d_mul(TA, TB), p), ref = apply3(TA, apply3(TB, p));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ab[i], ref[i], 1e-13);

    const M3 r = to_m3(A);
    EXPECT_EQ(max_diff(to_m3(rotmat3d_pow(A, 0)), identity()), 0.0);
    EXPECT_EQ(max_diff(to_m3(rotmat3d_pow(A, 1)), r), 0.0);
    EXPECT_EQ(max_diff(to_m3(rotmat3d_pow(A, -3)), r), 0.0);
    // A cube takes three products, so it is checked within rounding rather than exactly.
    EXPECT_LT(max_diff(to_m3(rotmat3d_pow(A, 3)), mul(mul(r, r), r)), 1e-14);
}

TEST(Sym, TwoDimensionalTransforms)
{
    auto apply2 = [](const RT_Mat2D& m, double x, double y) {
        return std::array<double, 2>{m.R11 * x + m.R12 * y + m.Tx, m.R21 * x + m.R22 * y + m.Ty};
    };
    const double deg = 0.01745329238474369;   // float pi/180 held in double
    // The arguments are the angle in degrees, then tx and ty; the rotation part is [[cos, sin],
    // [-sin, cos]] and the translation is stored unchanged.
    const RT_Mat2D rt = get_rottrans_tansmat2d(33, 2, -5);
    // EXPECT_DOUBLE_EQ holds only if the function converts degrees with this same float constant,
    // which is why deg is used rather than M_PI / 180.
    EXPECT_DOUBLE_EQ(rt.R11, std::cos(33 * deg));
    EXPECT_DOUBLE_EQ(rt.R12, std::sin(33 * deg));
    EXPECT_DOUBLE_EQ(rt.R21, -std::sin(33 * deg));
    EXPECT_DOUBLE_EQ(rt.Tx, 2);
    EXPECT_DOUBLE_EQ(rt.Ty, -5);
    // The rows have unit length and are at right angles, so the rotation part is orthonormal.
    EXPECT_NEAR(rt.R11 * rt.R11 + rt.R12 * rt.R12, 1, 1e-15);
    EXPECT_NEAR(rt.R11 * rt.R21 + rt.R12 * rt.R22, 0, 1e-15);

    // Translate then rotate: t = R (tx, ty); at 90 degrees (ty, -tx).
    const RT_Mat2D tr = get_transrot_tansmat2d(3, 4, 90);
    EXPECT_NEAR(tr.Tx, 4, 1e-6);
    EXPECT_NEAR(tr.Ty, -3, 1e-6);
    // Worked: tr maps (1, 2) the same way the 90 degree rotation maps (4, 6), and both give (6,
    // -4).
    const auto q = apply2(tr, 1, 2), qr = apply2(get_rottrans_tansmat2d(90, 0, 0), 1 + 3, 2 + 4);
    EXPECT_NEAR(q[0], qr[0], 1e-12);
    EXPECT_NEAR(q[1], qr[1], 1e-12);

    // Composition is B first, then A; a transform with its inverse is the identity.
    const RT_Mat2D A = get_rottrans_tansmat2d(-71, 0.5, 9), B = transmat2d_mul(get_scale_tansmat2d(1.7), rt);
    const auto ab = apply2(transmat2d_mul(A, B), -2, 3);
    const auto b = apply2(B, -2, 3);
    const auto ref = apply2(A, b[0], b[1]);
    EXPECT_NEAR(ab[0], ref[0], 1e-12);
    EXPECT_NEAR(ab[1], ref[1], 1e-12);
    for (const RT_Mat2D& M : {A, B}) {
        // The inverse must cancel M from either side, up to rounding.
        for (const RT_Mat2D& I : {transmat2d_mul(M, get_reverse_tansmat2d(M)), transmat2d_mul(get_reverse_tansmat2d(M), M)}) {
            EXPECT_NEAR(I.R11, 1, 1e-14);
            EXPECT_NEAR(I.R12, 0, 1e-14);
            EXPECT_NEAR(I.R21, 0, 1e-14);
            EXPECT_NEAR(I.R22, 1, 1e-14);
            EXPECT_NEAR(I.Tx, 0, 1e-13);
            EXPECT_NEAR(I.Ty, 0, 1e-13);
        }
        // RT_Mat2D takes R11, R12, R21, R22, Tx and Ty in that order; composing with the identity
        // must leave M exactly as it was.
        const RT_Mat2D same = transmat2d_mul(M, RT_Mat2D(1, 0, 0, 1, 0, 0));
        EXPECT_EQ(same.Tx, M.Tx);
        EXPECT_EQ(same.R12, M.R12);
    }
    // Worked: [1 2; 3 4] times [5 6; 7 8] is [19 22; 43 50], with the entries given row by row.
    const R_Mat2D r2 = rotmat2d_mul(R_Mat2D(1, 2, 3, 4), R_Mat2D(5, 6, 7, 8));
    EXPECT_EQ(r2.R11, 19);
    EXPECT_EQ(r2.R12, 22);
    EXPECT_EQ(r2.R21, 43);
    EXPECT_EQ(r2.R22, 50);
    RT_Mat2D s;
    set_tansmat2d(s, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(s.R21, 3);
    EXPECT_EQ(s.Ty, 6);
    // A singular matrix has no finite inverse.
    EXPECT_FALSE(std::isfinite(get_reverse_tansmat2d(RT_Mat2D(1, 2, 2, 4, 0, 0)).R11));
}

// Matches within 1e-9 rather than exactly, because products of computed rotations differ in the
// last bits.
bool in_list(const Rsym_List& L, const M3& m)
{
    for (uint32_t i = 0; i < L.count; ++i)
        if (max_diff(to_m3(L.list[i]), m) < 1e-9) return true;
    return false;
}

TEST(Sym, PointGroupListsAreClosedGroupsOfTheRightSize)
{
    // Names are accepted in either case; Cn lists n operators and Dn lists 2n.
    const struct { const char* name; uint32_t count; } cases[] = {
        {"C1", 1}, {"c4", 4}, {"C7", 7}, {"D1", 2}, {"D2", 4}, {"d3", 6}, {"D6", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rsym_List L = create_Rsym_List(c.name);
        ASSERT_EQ(L.count, c.count);
        ASSERT_NE(L.list, nullptr);
        // The first operator of every group is the identity.
        EXPECT_LT(max_diff(to_m3(L.list[0]), identity()), 1e-15);
        for (uint32_t i = 0; i < L.count; ++i) {
            const M3 a = to_m3(L.list[i]);
            EXPECT_LT(max_diff(mul(a, transpose(a)), identity()), 1e-14);
            for (uint32_t j = 0; j < L.count; ++j) {
                // Closure: the product of any two operators must also be in the list.
                EXPECT_TRUE(in_list(L, mul(a, to_m3(L.list[j])))) << i << " * " << j;
                if (j != i) {
                    // No two entries may coincide, so the count is a count of distinct operators.
                    EXPECT_GT(max_diff(a, to_m3(L.list[j])), 1e-6);
                }
            }
        }
        // The caller owns the list and releases it with std::free.
        std::free(L.list);
    }
    // The operators themselves: C4 turns through quarters about z; D2 adds the
    // half turn about x applied after the z turn.
    Rsym_List c4 = create_Rsym_List("c4");
    for (int i = 0; i < 4; ++i) EXPECT_LT(max_diff(to_m3(c4.list[i]), Rz(i * M_PI / 2)), 1e-15);
    std::free(c4.list);
    Rsym_List d2 = create_Rsym_List("D2");
    // i / 2 is integer division, so entries 2 and 3 add the x half turn; entry 3 is Rx(pi) times
    // Rz(3 pi).
    for (int i = 0; i < 4; ++i) EXPECT_LT(max_diff(to_m3(d2.list[i]), mul(Rx(M_PI * (i / 2)), Rz(i * M_PI))), 1e-15);
    std::free(d2.list);
    // The axis letter is accepted in upper or lower case; with n = 3 the turn about y is 2 pi / 3.
    EXPECT_LT(max_diff(to_m3(sym_C(3, 'Y')), Ry(2 * M_PI / 3)), 1e-15);
    // Order 1 turns through a full 2 pi, which gives the identity.
    EXPECT_LT(max_diff(to_m3(sym_C(1, 'x')), identity()), 1e-15);
}

TEST(Sym, DihedralOperatorsOfEveryOrderAndOrderZero)
{
    // n >= 1: the half turn about x for i >= n after the z turn through
    // 2 pi i / n, written out from the definitions.
    for (int n = 1; n <= 6; ++n)
        for (int i = 0; i < 2 * n; ++i)
            EXPECT_LT(max_diff(to_m3(sym_Dn_i(n, i)), mul(Rx(M_PI * (i / n)), Rz(2 * M_PI * i / n))), 1e-15)
                << n << " " << i;
    // Order 0 has no operators: like the cyclic ones, the result holds
    // non-finite elements (and the process lives on).
    for (int i : {0, 1, 3, -2}) {
        SCOPED_TRACE(i);
        const R_Mat3D d = sym_Dn_i(0, i), c = sym_Cn_i(0, i);
        EXPECT_FALSE(std::isfinite(d.R11));
        EXPECT_FALSE(std::isfinite(d.R22));
        EXPECT_FALSE(std::isfinite(c.R11));
    }
}

TEST(Sym, BadGroupNamesGiveTheEmptyList)
{
    // Orders whose operator count overflows a 32-bit int are refused too.
    for (const char* name : {"C", "Cx", "D", "", "C-3", "d-1", "X5", "I", "C99999999999999999999", "C2147483648",
                             "D1073741824"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        Rsym_List L = create_Rsym_List(name);
        testing::internal::GetCapturedStdout();
        // Every name here must give a count of 0 and a null list; 2147483648 is one more than the
        // largest 32-bit int, and D1073741824 lists twice its order, which is that same count.
        EXPECT_EQ(L.count, 0u);
        EXPECT_EQ(L.list, nullptr);
    }
}

TEST(Sym, LargeOrdersGiveTheirFullList)
{
    // A valid order, however large, lists every operator: the last of C1000001
    // is the z turn through 2 pi 1000000 / 1000001.
    const int n = 1000001;
    Rsym_List L = create_Rsym_List("C1000001");
    ASSERT_EQ(L.count, (uint32_t)n);
    ASSERT_NE(L.list, nullptr);
    // The tolerance is wider because the angle lies close to 2 pi and is built from a large n.
    EXPECT_LT(max_diff(to_m3(L.list[n - 1]), Rz(2 * M_PI * (n - 1) / n)), 1e-12);
    std::free(L.list);
}

TEST(Sym, Printers)
{
    testing::internal::CaptureStdout();
    // Each value is printed 15 characters wide with eight decimals.
    print_rotmat3d(R_Mat3D(1, 2, 3, 4, 5, 6, 7, 8, -0.5));
    print_transmat3d(RT_Mat3D(1, 0, 0, 0, 1, 0, 0, 0, 1, 1.25, -2, 3));
    // The empty list and print_transmat2d() add nothing to the expected text.
    print_Rsym_List(Rsym_List{nullptr, 0});
    print_transmat2d();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string head = "         R11         R12         R13         \n"
                             "         R21         R22         R23         \n"
                             "         R31         R32         R33";
    // In the transform printout the Tx, Ty, Tz header follows the rotation header, and the
    // translation prints as a fourth row of values.
    const std::string want =
        head + "\n" +
        "     1.00000000     2.00000000     3.00000000\n     4.00000000     5.00000000     6.00000000\n"
        "     7.00000000     8.00000000    -0.50000000\n\n" +
        head + "         \n         Tx          Ty          Tz\n" +
        "     1.00000000     0.00000000     0.00000000\n     0.00000000     1.00000000     0.00000000\n"
        "     0.00000000     0.00000000     1.00000000\n     1.25000000    -2.00000000     3.00000000\n\n";
    EXPECT_EQ(out, want);
}

} // namespace
