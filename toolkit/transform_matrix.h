// Double-precision 2D and 3D rotation matrices and rigid transforms
// (rotation plus translation), their builders, the 2D inverse, products and
// powers, and the operator lists of the cyclic (Cn) and dihedral (Dn) point
// groups. Everything here is header-level with internal linkage; the console
// printers live in sym.cpp. Angles of the 2D builders are in degrees, of the
// 3D builders in radians. Matrices are stored row by row.
#pragma once

#include "../common/messages.h"
#include "../platform/zk_gpu.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// Header-level helpers: internal linkage, callable on host and device.
#define ZK_TM static ZK_HD

// Degrees to radians as the 2D builders and the GPU transforms use it: the
// single-precision value of pi/180 held in double.
#define TM_DEG2RAD 0.01745329238474369
#define TM_TWO_PI 6.283185307179586
#define TM_PI 3.141592653589793

struct R_Mat2D {
    double R11, R12, R21, R22;
    ZK_HD R_Mat2D(double r11 = 1, double r12 = 0, double r21 = 0, double r22 = 1)
        : R11(r11), R12(r12), R21(r21), R22(r22) {}
};

// Maps p = (x, y) to R p + t.
struct RT_Mat2D {
    double R11, R12, R21, R22, Tx, Ty;
    ZK_HD RT_Mat2D(double r11 = 1, double r12 = 0, double r21 = 0, double r22 = 1, double tx = 0, double ty = 0)
        : R11(r11), R12(r12), R21(r21), R22(r22), Tx(tx), Ty(ty) {}
};

struct R_Mat3D {
    double R11, R12, R13, R21, R22, R23, R31, R32, R33;
    ZK_HD R_Mat3D(double r11 = 1, double r12 = 0, double r13 = 0, double r21 = 0, double r22 = 1, double r23 = 0,
                  double r31 = 0, double r32 = 0, double r33 = 1)
        : R11(r11), R12(r12), R13(r13), R21(r21), R22(r22), R23(r23), R31(r31), R32(r32), R33(r33) {}
};

// Maps p to R p + t.
struct RT_Mat3D {
    double R11, R12, R13, R21, R22, R23, R31, R32, R33, Tx, Ty, Tz;
    ZK_HD RT_Mat3D(double r11 = 1, double r12 = 0, double r13 = 0, double r21 = 0, double r22 = 1, double r23 = 0,
                   double r31 = 0, double r32 = 0, double r33 = 1, double tx = 0, double ty = 0, double tz = 0)
        : R11(r11), R12(r12), R13(r13), R21(r21), R22(r22), R23(r23), R31(r31), R32(r32), R33(r33), Tx(tx), Ty(ty),
          Tz(tz) {}
};

// A list of point-group operators on the heap (malloc); the receiver owns it
// and releases list with free.
struct Rsym_List {
    R_Mat3D* list;
    uint32_t count;
};

// ---- 2D

// Rotation through angle degrees followed by the translation (tx, ty).
ZK_TM RT_Mat2D get_rottrans_tansmat2d(double angle, double tx, double ty)
{
    const double a = angle * TM_DEG2RAD, c = cos(a), s = sin(a);
    return RT_Mat2D(c, s, -s, c, tx, ty);
}

// Translation by (tx, ty) followed by the rotation through angle degrees.
ZK_TM RT_Mat2D get_transrot_tansmat2d(double tx, double ty, double angle)
{
    const double a = angle * TM_DEG2RAD, c = cos(a), s = sin(a);
    return RT_Mat2D(c, s, -s, c, c * tx + s * ty, -s * tx + c * ty);
}

// Isotropic scaling by k.
ZK_TM RT_Mat2D get_scale_tansmat2d(double k) { return RT_Mat2D(k, 0, 0, k, 0, 0); }

// Sets the six elements of M in place.
ZK_TM void set_tansmat2d(RT_Mat2D& M, double r11, double r12, double r21, double r22, double tx, double ty)
{
    M.R11 = r11;
    M.R12 = r12;
    M.R21 = r21;
    M.R22 = r22;
    M.Tx = tx;
    M.Ty = ty;
}

// The inverse transform: R^-1 and t' = -R^-1 t. A singular matrix gives
// non-finite elements.
ZK_TM RT_Mat2D get_reverse_tansmat2d(RT_Mat2D M)
{
    const double det = M.R11 * M.R22 - M.R12 * M.R21;
    return RT_Mat2D(M.R22 / det, -M.R12 / det, -M.R21 / det, M.R11 / det, (M.R12 * M.Ty - M.R22 * M.Tx) / det,
                    (M.R21 * M.Tx - M.R11 * M.Ty) / det);
}

// The product A B.
ZK_TM R_Mat2D rotmat2d_mul(R_Mat2D A, R_Mat2D B)
{
    return R_Mat2D(A.R11 * B.R11 + A.R12 * B.R21, A.R11 * B.R12 + A.R12 * B.R22, A.R21 * B.R11 + A.R22 * B.R21,
                   A.R21 * B.R12 + A.R22 * B.R22);
}

// The composition: B first, then A.
ZK_TM RT_Mat2D transmat2d_mul(RT_Mat2D A, RT_Mat2D B)
{
    return RT_Mat2D(A.R11 * B.R11 + A.R12 * B.R21, A.R11 * B.R12 + A.R12 * B.R22, A.R21 * B.R11 + A.R22 * B.R21,
                    A.R21 * B.R12 + A.R22 * B.R22, A.R11 * B.Tx + A.R12 * B.Ty + A.Tx,
                    A.R21 * B.Tx + A.R22 * B.Ty + A.Ty);
}

// ---- 3D

ZK_TM R_Mat3D get_rotmat3d_x(double a)
{
    const double c = cos(a), s = sin(a);
    return R_Mat3D(1, 0, 0, 0, c, s, 0, -s, c);
}

ZK_TM R_Mat3D get_rotmat3d_y(double a)
{
    const double c = cos(a), s = sin(a);
    return R_Mat3D(c, 0, s, 0, 1, 0, -s, 0, c);
}

ZK_TM R_Mat3D get_rotmat3d_z(double a)
{
    const double c = cos(a), s = sin(a);
    return R_Mat3D(c, s, 0, -s, c, 0, 0, 0, 1);
}

// Euler angles (z, y, z): Z(phi) Y(theta) Z(psi), where Z is the transpose of
// get_rotmat3d_z and Y is get_rotmat3d_y.
ZK_TM R_Mat3D get_rotmat3d(double phi, double theta, double psi)
{
    const double cf = cos(phi), sf = sin(phi), ct = cos(theta), st = sin(theta), cp = cos(psi), sp = sin(psi);
    return R_Mat3D(cf * ct * cp - sf * sp, -sf * cp - cf * ct * sp, cf * st,
                   sf * ct * cp + cf * sp, cf * cp - sf * ct * sp, sf * st,
                   -st * cp, st * sp, ct);
}

// The product A B.
ZK_TM R_Mat3D rotmat3d_mul(R_Mat3D A, R_Mat3D B)
{
    return R_Mat3D(A.R11 * B.R11 + A.R12 * B.R21 + A.R13 * B.R31, A.R11 * B.R12 + A.R12 * B.R22 + A.R13 * B.R32,
                   A.R11 * B.R13 + A.R12 * B.R23 + A.R13 * B.R33,
                   A.R21 * B.R11 + A.R22 * B.R21 + A.R23 * B.R31, A.R21 * B.R12 + A.R22 * B.R22 + A.R23 * B.R32,
                   A.R21 * B.R13 + A.R22 * B.R23 + A.R23 * B.R33,
                   A.R31 * B.R11 + A.R32 * B.R21 + A.R33 * B.R31, A.R31 * B.R12 + A.R32 * B.R22 + A.R33 * B.R32,
                   A.R31 * B.R13 + A.R32 * B.R23 + A.R33 * B.R33);
}

// The composition: B first, then A.
ZK_TM RT_Mat3D transmat3d_mul(RT_Mat3D A, RT_Mat3D B)
{
    const R_Mat3D r = rotmat3d_mul(R_Mat3D(A.R11, A.R12, A.R13, A.R21, A.R22, A.R23, A.R31, A.R32, A.R33),
                                   R_Mat3D(B.R11, B.R12, B.R13, B.R21, B.R22, B.R23, B.R31, B.R32, B.R33));
    return RT_Mat3D(r.R11, r.R12, r.R13, r.R21, r.R22, r.R23, r.R31, r.R32, r.R33,
                    A.R11 * B.Tx + A.R12 * B.Ty + A.R13 * B.Tz + A.Tx,
                    A.R21 * B.Tx + A.R22 * B.Ty + A.R23 * B.Tz + A.Ty,
                    A.R31 * B.Tx + A.R32 * B.Ty + A.R33 * B.Tz + A.Tz);
}

// R to the power n (n = 0 the identity; a negative n returns R).
ZK_TM R_Mat3D rotmat3d_pow(R_Mat3D R, int n)
{
    R_Mat3D out = R;
    if (n == 0) out = R_Mat3D(1, 0, 0, 0, 1, 0, 0, 0, 1);
    for (int i = 1; i < n; ++i) out = rotmat3d_mul(out, R);
    return out;
}

// ---- point groups

// Generator of the n-fold rotation about the axis 'x', 'y' or 'z' (any case).
ZK_TM R_Mat3D sym_C(int n, char axis)
{
    R_Mat3D out;
    if (n <= 1) out = R_Mat3D(1, 0, 0, 0, 1, 0, 0, 0, 1);
    const double a = TM_TWO_PI / (double)n;
    if (axis == 'x' || axis == 'X') out = get_rotmat3d_x(a);
    if (axis == 'y' || axis == 'Y') out = get_rotmat3d_y(a);
    if (axis == 'z' || axis == 'Z') out = get_rotmat3d_z(a);
    return out;
}

// Operator i of the cyclic group Cn: the z rotation through 2 pi i / n.
ZK_TM R_Mat3D sym_Cn_i(int n, int i) { return get_rotmat3d_z(((double)i * TM_TWO_PI) / (double)n); }

// Operator i (0 <= i < 2n) of the dihedral group Dn: the half turn about x
// (for i >= n) times the z rotation through 2 pi i / n. Order 0 has no
// operators: its z angle is not finite, and so are elements of the result
// (the half-turn count is taken as 0 rather than divided by zero).
ZK_TM R_Mat3D sym_Dn_i(int n, int i)
{
    const R_Mat3D z = get_rotmat3d_z(((double)i * TM_TWO_PI) / (double)n);
    const long long half_turns = n != 0 ? (long long)i / n : 0;
    const R_Mat3D x = get_rotmat3d_x(TM_PI * (double)half_turns);
    return rotmat3d_mul(x, z);
}

// Every operator of the point group named like "C7" or "d3": the letter C or
// D (any case), then the order. An order without digits gives the empty
// list; an unknown letter, a negative order, an order whose operator count
// overflows an int, or memory that runs out gives the empty list (null, 0)
// after a warning.
static inline Rsym_List create_Rsym_List(const char* name)
{
    Rsym_List out = {nullptr, 0};
    const char g = name != nullptr ? name[0] : '\0';
    const bool cyclic = g == 'C' || g == 'c', dihedral = g == 'D' || g == 'd';
    if (!cyclic && !dihedral) {
        zk_warning("create_Rsym_List", "sym", __LINE__, "unknown point group, only Cn and Dn groups are supported");
        return out;
    }
    const long long n = strtoll(name + 1, nullptr, 10);
    if (n < 0 || n > (dihedral ? INT_MAX / 2 : INT_MAX)) {
        zk_warning("create_Rsym_List", "sym", __LINE__, "point group order out of range");
        return out;
    }
    const int order = (int)n, count = dihedral ? 2 * order : order;
    if (count == 0) return out;
    out.list = (R_Mat3D*)malloc(sizeof(R_Mat3D) * (size_t)count);
    if (out.list == nullptr) {
        zk_warning("create_Rsym_List", "sym", __LINE__, "memory allocation failed");
        return out;
    }
    out.count = (uint32_t)count;
    for (int i = 0; i < count; ++i) out.list[i] = cyclic ? sym_Cn_i(order, i) : sym_Dn_i(order, i);
    return out;
}

// ---- printers (sym.cpp)

void print_Rsym_List(Rsym_List syms);
void print_rotmat3d(R_Mat3D R);
void print_transmat3d(RT_Mat3D M);
void print_transmat2d();
