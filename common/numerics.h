// Small pure numeric helpers shared by host and device code: periodic wrap and
// angle folding, Gaussian and B-factor envelopes, linear/bilinear/trilinear
// interpolation on float grids, complex helpers, the phase of a Fourier-space
// translation, and the electron-optical coefficients of the CTF phase.
// Everything marked ZK_HD can be called inside kernels.
#pragma once

#include "../platform/zk_gpu.h"

#include <math.h>
#include <string.h>

// ---- wrapping

// x moved by whole periods into [lo, lo + P), lo = min(a, b), P = |b - a|;
// x itself when a equals b. Single precision; |(x - lo) / P| below 2^31.
ZK_HD float hd_periodic_equivalent(float x, float a, float b)
{
    if (a == b) return x;
    const float lo = a < b ? a : b;
    const float hi = a < b ? b : a;
    const float P = hi - lo;
    const float q = (x - lo) / P;
    int fl = (int)q;
    if ((float)fl != q && !(q > 0.f)) fl = (int)(q - 1.f);
    return x - (float)fl * P;
}

// An angle in degrees folded into [-90, 90).
ZK_HD float hd_mod_angle_m90_p90(float angle) { return hd_periodic_equivalent(angle, -90.f, 90.f); }

// ---- envelopes (Gaussians are not divided by sigma)

// 1/sqrt(2 pi) * exp(-x^2 / (2 sigma^2)) in double precision.
ZK_HD double guas(double x, double sigma) { return exp(((-x) * x) / ((sigma + sigma) * sigma)) * 0.39894228; }
// 1/sqrt(2 pi) * exp(-x^2 / (2 sigma^2)) in single precision.
ZK_HD float guasf(float x, float sigma) { return expf(((-x) * x) / ((sigma + sigma) * sigma)) * 0.3989423f; }
// ---- lanes: the same operations on one float or, on the host, on vectors of
// 8 floats (GCC vector extensions; they compile for every x86-64 and map onto
// wide registers where the processor has them). Values go by reference: a
// vector of 8 floats passed by value would take a different calling
// convention with and without AVX.
#if !defined(__CUDACC__)
typedef float zk_v8sf __attribute__((vector_size(32)));
typedef int zk_v8si __attribute__((vector_size(32)));
typedef unsigned zk_v8su __attribute__((vector_size(32)));
// 16 lanes, for code compiled for processors with 16-float registers only.
typedef float zk_v16sf __attribute__((vector_size(64)));
typedef int zk_v16si __attribute__((vector_size(64)));
typedef unsigned zk_v16su __attribute__((vector_size(64)));
// Truncation toward zero of every lane.
inline void zk_trunc(zk_v8si& i, const zk_v8sf& f) { i = __builtin_convertvector(f, zk_v8si); }
inline void zk_trunc(zk_v16si& i, const zk_v16sf& f) { i = __builtin_convertvector(f, zk_v16si); }
#endif
ZK_HD void zk_trunc(int& i, const float& f) { i = (int)f; }
// The bits of f as a value of type To.
template <class To, class From> ZK_HD void zk_bits(To& t, const From& f)
{
    static_assert(sizeof(To) == sizeof(From), "bit copy between types of one size");
    memcpy(&t, &f, sizeof t);
}

// e = exp(x) in single precision without a library call, so loops that use it
// run in vector lanes: x = n ln2 + r, |r| <= ln2 / 2, e^r by a degree-7
// polynomial, 2^n put into the exponent bits. Within 2 ulp of exp(x) for x in
// [-87, 88]; x below -87.3 gives exp(-87.3) (about 1.2e-38) instead of a
// subnormal or 0. F is float or zk_v8sf, I and U the matching int types.
template <class F, class I, class U> ZK_HD void hd_expf_form(F& e, const F& x_in)
{
    // The limits are applied to the bit patterns (integer comparisons: those of
    // negative floats grow with the magnitude), which keeps the function free
    // of floating-point comparisons that would stop it running in vector lanes.
    U u;
    zk_bits(u, x_in);
    u = u > 0xC2AE999Au ? 0xC2AE999Au : u;  // below -87.3
    I b;
    zk_bits(b, u);
    b = b > 0x42B00000 ? 0x42B00000 : b;    // above 88
    F x;
    zk_bits(x, b);
    // n = x / ln2 rounded to nearest (the added 1.5 * 2^23 drops the fraction).
    const F t = x * 1.44269504f + 12582912.0f;
    const F n = t - 12582912.0f;
    // r = x - n ln2 with ln2 in two parts (n * 0.693359375 is exact).
    const F r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    F p = F() + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    I ni;
    zk_trunc(ni, n);
    const I bits = (ni + 127) << 23;
    F scale;
    zk_bits(scale, bits);
    e = p * scale;
}
// a when c holds, else b: chosen on the bit patterns, so that the choice
// needs no branch and also runs in vector lanes (both values are computed).
ZK_HD float hd_select_lanes(bool c, float a, float b)
{
    const unsigned m = 0u - (unsigned)c;
    unsigned ab, bb;
    memcpy(&ab, &a, sizeof ab);
    memcpy(&bb, &b, sizeof bb);
    const unsigned r = (ab & m) | (bb & ~m);
    float out;
    memcpy(&out, &r, sizeof out);
    return out;
}

// Largest |x| that hd_sincosf_lanes takes.
constexpr float kSincosLanesMax = 1.0e5f;

// sin(x) and cos(x) in single precision without a library call, so loops that
// use them run in vector lanes; for |x| <= kSincosLanesMax (larger arguments:
// hd_sincosf). The work is in double: x = n pi/2 + r with pi/2 in three parts
// of 33 bits (each n times a part is exact for these n), |r| <= pi/4, sin and
// cos of r by the minimax polynomials of degree 13 and 14 (error below 1e-16),
// the quadrant n mod 4 choosing and signing them; the double result (relative
// error below 2e-16) is rounded to float. So the result is the true value
// correctly rounded, unless that lies within 2e-16 of halfway between two
// floats (then it may be 1 ulp off). Checked on every float up to 1e5 in
// magnitude: it equals the double-precision sin and cos rounded to float for
// all of them (error at most 0.5 ulp); the C library's sinf and cosf differ
// from it by 1 ulp for some 0.1-0.4% of arguments.
ZK_HD void hd_sincosf_lanes(float x, float& s, float& c)
{
    const double xd = (double)x;
    // n = x 2/pi rounded to nearest: the added 1.5 * 2^52 drops the fraction
    // and leaves n in the low bits of t.
    const double t = xd * 6.36619772367581382433e-01 + 6755399441055744.0;
    const double n = t - 6755399441055744.0;
    const double r = ((xd - n * 1.57079632673412561417e+00) - n * 6.07710050630396597660e-11) -
                     n * 2.02226624871116645580e-21;
    const double z = r * r;
    double ps = 1.58969099521155010221e-10;
    ps = ps * z + -2.50507602534068634195e-08;
    ps = ps * z + 2.75573137070700676789e-06;
    ps = ps * z + -1.98412698298579493134e-04;
    ps = ps * z + 8.33333333332248946124e-03;
    ps = ps * z + -1.66666666666666324348e-01;
    const double sr = r + (r * z) * ps;
    double pc = -1.13596475577881948265e-11;
    pc = pc * z + 2.08757232129817482790e-09;
    pc = pc * z + -2.75573143513906633035e-07;
    pc = pc * z + 2.48015872894767294178e-05;
    pc = pc * z + -1.38888888888741095749e-03;
    pc = pc * z + 4.16666666666666019037e-02;
    const double cr = (1.0 - 0.5 * z) + (z * z) * pc;
    // Quadrant q = n mod 4: sin x = sin r, cos r, -sin r, -cos r and cos x =
    // cos r, -sin r, -cos r, sin r. Chosen and signed on the bit patterns
    // (floating-point selects would keep the function out of vector lanes).
    // (sin r has the sign of r, also for r = -0.)
    unsigned long long q, sb, cb, rb;
    memcpy(&q, &t, sizeof q);
    memcpy(&sb, &sr, sizeof sb);
    memcpy(&cb, &cr, sizeof cb);
    memcpy(&rb, &r, sizeof rb);
    sb |= rb & 0x8000000000000000ull;
    const unsigned long long swap = 0ull - (q & 1ull);
    unsigned long long sx = (cb & swap) | (sb & ~swap);
    unsigned long long cx = (sb & swap) | (cb & ~swap);
    sx ^= (q & 2ull) << 62;
    cx ^= ((q + 1ull) & 2ull) << 62;
    double sv, cv;
    memcpy(&sv, &sx, sizeof sv);
    memcpy(&cv, &cx, sizeof cv);
    s = (float)sv;
    c = (float)cv;
}

// sin(x) and cos(x) rounded to float: hd_sincosf_lanes where it applies, else
// (large or non-finite x) the double-precision library functions.
ZK_HD void hd_sincosf(float x, float& s, float& c)
{
    if (fabsf(x) <= kSincosLanesMax) {
        hd_sincosf_lanes(x, s, c);
    } else {
        s = (float)sin((double)x);
        c = (float)cos((double)x);
    }
}

// e = exp(x) by hd_expf_form, on one float or in every lane of a vector.
ZK_HD void hd_expf_of(float& e, const float& x) { hd_expf_form<float, int, unsigned>(e, x); }
#if !defined(__CUDACC__)
inline void hd_expf_of(zk_v8sf& e, const zk_v8sf& x) { hd_expf_form<zk_v8sf, zk_v8si, zk_v8su>(e, x); }
inline void hd_expf_of(zk_v16sf& e, const zk_v16sf& x) { hd_expf_form<zk_v16sf, zk_v16si, zk_v16su>(e, x); }
#endif
// B-factor envelope exp(-s^2 B / 4) at spatial frequency s (1/A).
ZK_HD float hd_bfac(float s, float B) { return expf((((-s) * s) * B) / 4.f); }

// ---- interpolation (t values are fractional parts)

ZK_HD float linear_interpolation(float lo, float hi, float t) { return (hi - lo) * t + lo; }

// Corners cXY: first index x, second y. T is float or a vector of floats
// (the same operations lane by lane).
template <class T>
ZK_HD void bilinear_form(T& v, const T& c00, const T& c10, const T& c01, const T& c11, const T& tx, const T& ty)
{
    const T h = (c10 - c00) * tx + c00 + (c01 - c00) * ty;
    v = h + (c00 + c11 - c10 - c01) * tx * ty;
}

ZK_HD float bilinear_interpolation(float c00, float c10, float c01, float c11, float tx, float ty)
{
    float v;
    bilinear_form<float>(v, c00, c10, c01, c11, tx, ty);
    return v;
}

ZK_HD float trilinear_interpolation(float c000, float c100, float c010, float c110,
                                    float c001, float c101, float c011, float c111,
                                    float tx, float ty, float tz)
{
    const float b0 = bilinear_interpolation(c000, c100, c010, c110, tx, ty);
    const float b1 = bilinear_interpolation(c001, c101, c011, c111, tx, ty);
    return b0 * (1.f - tz) + b1 * tz;
}

// Value of p at fractional position x >= 0; an integral x reads only p[x].
ZK_HD float hd_1d_frac_value(const float* p, float x)
{
    const unsigned i0 = (unsigned)x;
    const unsigned i1 = (x == (float)i0) ? i0 : i0 + 1;
    return linear_interpolation(p[i0], p[i1], x - (float)i0);
}

// Value of the row-major grid p (rows of nx) at (x, y) inside the grid.
ZK_HD float hd_2d_frac_value(const float* p, unsigned nx, float x, float y)
{
    const unsigned ix = (unsigned)x, iy = (unsigned)y;
    const unsigned base = iy * nx + ix;
    const unsigned dx = (x == (float)ix) ? 0u : 1u;
    const unsigned dy = (y == (float)iy) ? 0u : nx;
    return bilinear_interpolation(p[base], p[base + dx], p[base + dy], p[base + dy + dx],
                                  x - (float)ix, y - (float)iy);
}

#if !defined(__CUDACC__)
// 8 x 8 transpose in place: lane j of v[m] becomes lane m of v[j].
inline void zk_transpose8(zk_v8sf* v)
{
    zk_v8sf t[8], u[8];
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(v[k], v[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(v[k], v[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 2
    for (int k = 0; k < 8; k += 4)
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            u[k + 2 * h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[k + 2 * h + 1] = __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        v[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Two row-major grids p1 and p2 of rows of nx stored as quads, q[4 i .. 4 i +
// 3] = p1[i], p2[i], p1[i + nx], p2[i + nx] (the pixel and the pixel below in
// both grids; past the last row, and in one quad past the grids, any value:
// it is never used). For code that runs where the processor has 8-float
// registers (elsewhere a loop over the points is faster): one 32-byte read
// gives all eight corners of a point in both grids (quads i and i + 1), and
// the reads of 8 points are transposed into vectors of 8 lanes.

// The corners of the 8 points with whole parts (IX[m], IY[m]): c[0 .. 7] =
// both grids at the pixel, below it, right of it, below right, point m in
// lane m.
inline void hd_2d_quads8_corners(const float* q, unsigned nx, const zk_v8si& IX, const zk_v8si& IY, zk_v8sf* c)
{
    const zk_v8su base = (zk_v8su)IY * nx + (zk_v8su)IX;
#pragma GCC unroll 8
    for (int m = 0; m < 8; m++) memcpy(&c[m], q + 4 * (size_t)base[m], sizeof c[m]);
    // Read j of point m becomes lane m of vector j.
    zk_transpose8(c);
}

// What hd_2d_frac_value gives for both grids from the corners c of
// hd_2d_quads8_corners at (X, Y), whole parts (FX, FY), lane by lane (F is
// a vector of 8 or 16 floats, I the matching ints). kFinite: every value of
// the grids and past them is finite; the value then differs at most in the
// sign of a zero (see below).
template <class F, class I, bool kFinite = false>
inline void hd_2d_frac_quads_form(const F* c, const F& X, const F& Y, const F& FX, const F& FY, F& w1, F& w2)
{
    F c00_1 = c[0], c00_2 = c[1], c01_1 = c[2], c01_2 = c[3];
    F c10_1 = c[4], c10_2 = c[5], c11_1 = c[6], c11_2 = c[7];
    // A whole y reads the pixel's row in place of the row below, a whole x
    // the pixel in place of its right neighbour. A finite neighbour is only
    // ever multiplied by the zero fraction, so with finite grids the choice
    // changes no value, at most the sign of a zero result.
    if (!kFinite) {
        const I x_whole = X == FX, y_whole = Y == FY;
        c01_1 = y_whole ? c00_1 : c01_1;
        c01_2 = y_whole ? c00_2 : c01_2;
        c11_1 = y_whole ? c10_1 : c11_1;
        c11_2 = y_whole ? c10_2 : c11_2;
        c10_1 = x_whole ? c00_1 : c10_1;
        c10_2 = x_whole ? c00_2 : c10_2;
        c11_1 = x_whole ? c01_1 : c11_1;
        c11_2 = x_whole ? c01_2 : c11_2;
    }
    const F tx = X - FX, ty = Y - FY;
    bilinear_form<F>(w1, c00_1, c10_1, c01_1, c11_1, tx, ty);
    bilinear_form<F>(w2, c00_2, c10_2, c01_2, c11_2, tx, ty);
}

// w1[m] and w2[m] are what hd_2d_frac_value gives for p1 and p2 at (X[m],
// Y[m]), for 8 points inside the grids (kFinite as for hd_2d_frac_quads_form).
template <bool kFinite = false>
inline void hd_2d_frac_quads8(const float* q, unsigned nx, const zk_v8sf& X, const zk_v8sf& Y, zk_v8sf& w1,
                              zk_v8sf& w2)
{
    // Points inside the grids have 0 <= x, y < 2^31: truncation to int is the
    // conversion to unsigned.
    const zk_v8si IX = __builtin_convertvector(X, zk_v8si), IY = __builtin_convertvector(Y, zk_v8si);
    const zk_v8sf FX = __builtin_convertvector(IX, zk_v8sf), FY = __builtin_convertvector(IY, zk_v8sf);
    zk_v8sf c[8];
    hd_2d_quads8_corners(q, nx, IX, IY, c);
    hd_2d_frac_quads_form<zk_v8sf, zk_v8si, kFinite>(c, X, Y, FX, FY, w1, w2);
}

// The same for 16 points, where the processor has 16-float registers: the
// corners are read 8 points at a time (a transpose within 8-float halves is
// cheaper there) and joined. kFinite as for hd_2d_frac_quads_form.
template <bool kFinite = false>
inline void hd_2d_frac_quads16(const float* q, unsigned nx, const zk_v16sf& X, const zk_v16sf& Y, zk_v16sf& w1,
                               zk_v16sf& w2)
{
    const zk_v16si IX = __builtin_convertvector(X, zk_v16si), IY = __builtin_convertvector(Y, zk_v16si);
    const zk_v16sf FX = __builtin_convertvector(IX, zk_v16sf), FY = __builtin_convertvector(IY, zk_v16sf);
    zk_v8sf lo[8], hi[8];
    hd_2d_quads8_corners(q, nx, __builtin_shufflevector(IX, IX, 0, 1, 2, 3, 4, 5, 6, 7),
                         __builtin_shufflevector(IY, IY, 0, 1, 2, 3, 4, 5, 6, 7), lo);
    hd_2d_quads8_corners(q, nx, __builtin_shufflevector(IX, IX, 8, 9, 10, 11, 12, 13, 14, 15),
                         __builtin_shufflevector(IY, IY, 8, 9, 10, 11, 12, 13, 14, 15), hi);
    zk_v16sf c[8];
    for (int j = 0; j < 8; j++)
        c[j] = __builtin_shufflevector(lo[j], hi[j], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    hd_2d_frac_quads_form<zk_v16sf, zk_v16si, kFinite>(c, X, Y, FX, FY, w1, w2);
}
#endif

// Value of the grid p of nx*ny planes at (x, y, z) inside the grid.
ZK_HD float hd_3d_frac_value(const float* p, unsigned nx, unsigned ny, float x, float y, float z)
{
    const unsigned ix = (unsigned)x, iy = (unsigned)y, iz = (unsigned)z;
    const unsigned base = iz * nx * ny + iy * nx + ix;
    const unsigned dx = (x == (float)ix) ? 0u : 1u;
    const unsigned dy = (y == (float)iy) ? 0u : nx;
    const unsigned dz = (z == (float)iz) ? 0u : nx * ny;
    const unsigned b1 = base + dz;
    return trilinear_interpolation(p[base], p[base + dx], p[base + dy], p[base + dy + dx],
                                   p[b1], p[b1 + dx], p[b1 + dy], p[b1 + dy + dx],
                                   x - (float)ix, y - (float)iy, z - (float)iz);
}

// ---- complex helpers

ZK_HD float2 hd_conj(float2 c) { return make_float2(c.x, -c.y); }
// Complex product a*b.
ZK_HD float2 hd_cXc(float2 a, float2 b) { return make_float2(b.x * a.x - b.y * a.y, b.x * a.y + a.x * b.y); }
// Complex product a*b (same arithmetic as hd_cXc).
ZK_HD float2 hd_cXrc(float2 a, float2 b) { return make_float2(b.x * a.x - b.y * a.y, b.x * a.y + a.x * b.y); }
// Unit complex of phase phi (radians).
ZK_HD float2 hd_p2c(float phi) { return make_float2(cosf(phi), sinf(phi)); }

// Phase (radians) of a shift (sx, sy) pixels at pixel (x, y) of the half
// spectrum of an nx x ny image; rows at or past ny/2 stand for y - ny.
ZK_HD float translation_to_phase_shift_2d(int x, int y, int nx, int ny, float sx, float sy)
{
    const int yw = (y < ny / 2) ? y : y - ny;
    const double two_pi = 6.283185307179586;
    const double px = ((double)(float)x * two_pi * (double)sx) / (double)(float)nx;
    const double py = ((double)(float)yw * two_pi * (double)sy) / (double)(float)ny;
    return (float)(px + py);
}

// ---- text and swap

// Clears a 1024-byte text buffer.
inline void strlempty(char* buffer) { memset(buffer, 0, 1024); }

// Exchanges two values.
ZK_HD void swap_xy(float& a, float& b)
{
    const float t = a;
    a = b;
    b = t;
}

// ---- electron optics

// Relativistic electron wavelength (A) at acceleration voltage kV.
ZK_HD float kV_to_lambda(float kV) { return 12.264325f / sqrtf((0.978466f * kV + 1000.f) * kV); }

// The s^4 coefficient of the CTF phase, pi/2 * Cs * lambda^3, Cs in mm.
ZK_HD float hd_ctf_Ccs(float Cs, float lambda)
{
    const double l = (double)lambda;
    return (float)((double)(1e7f * Cs) * 1.5707963267948966 * l * l * l);
}

// The s^2 coefficient of the CTF phase, pi * lambda * dz, dz in A.
ZK_HD float hd_ctf_Cz(float dz, float lambda) { return (float)((double)dz * (3.141592653589793 * (double)lambda)); }
