// Element-wise arithmetic on complex 2-D images.
#include "spectra/complex_arith.h"

#include "spectra/image_launch.h"

// Per-element formulas; both parts are formed from the old values.
static ZK_HD float2 cx_add(float2 a, float2 b) { return make_float2(a.x + b.x, a.y + b.y); }
static ZK_HD float2 cx_sub(float2 a, float2 b) { return make_float2(a.x - b.x, a.y - b.y); }
// Complex product of a and b; for example (1+2i)(3+4i) gives 3-8 = -5 real and 4+6 = 10 imaginary.
static ZK_HD float2 cx_multi(float2 a, float2 b)
{
    return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
// Multiplies a by the conjugate of b and divides both parts by |b|^2, held in m; for example
// (1+2i)/(1+i) has m = 2 and gives (1+2)/2 = 1.5 and (2-1)/2 = 0.5. When m is zero the parts come
// out as IEEE infinities or NaN.
static ZK_HD float2 cx_divide(float2 a, float2 b)
{
    const float m = b.x * b.x + b.y * b.y;
    return make_float2((a.x * b.x + a.y * b.y) / m, (a.y * b.x - a.x * b.y) / m);
}
// Same numerator as cx_divide without the division by m; for example (1+2i) times the conjugate of
// (3+4i) gives 3+8 = 11 and 2*3-1*4 = 2.
static ZK_HD float2 cx_multconj(float2 a, float2 b)
{
    return make_float2(a.x * b.x + a.y * b.y, a.y * b.x - a.x * b.y);
}

// Each use defines an out-of-place kernel, an in-place kernel and a launcher for each of them. The
// in-place form works element by element because a[i] is read into the formula before it is
// overwritten, and no other element is touched. Each launcher shifts every pointer by o and passes
// rows, both supplied by LAUNCH_IMAGE_BANDS.
#define CXC_FAMILY(name)                                                                  \
    ZK_KERNEL(cuda_cxc_2d_##name, float2* out, const float2* a, const float2* b, int nx, int ny) \
    { IMAGE_ELEMENT { out[i] = cx_##name(a[i], b[i]); } }                                 \
    ZK_KERNEL(cuda_cxc_2d_##name##_inplace, float2* a, const float2* b, int nx, int ny) \
    { IMAGE_ELEMENT { a[i] = cx_##name(a[i], b[i]); } }                                   \
    int hcuda_cxc_2d_##name(float2* out, const float2* a, const float2* b, int nx, int ny) \
    { LAUNCH_IMAGE_BANDS(cuda_cxc_2d_##name, out + o, a + o, b + o, nx, rows); }                \
    int hcuda_cxc_2d_##name##_inplace(float2* a, const float2* b, int nx, int ny)         \
    { LAUNCH_IMAGE_BANDS(cuda_cxc_2d_##name##_inplace, a + o, b + o, nx, rows); }

// The five uses below give twenty functions, while the host loops further down cover only four
// operations.
CXC_FAMILY(add)
CXC_FAMILY(sub)
CXC_FAMILY(multi)
CXC_FAMILY(divide)
CXC_FAMILY(multconj)

#define CPU_CXC(name)                                                                     \
    void cpu_cxc_2d_##name##_inplace(float2* a, const float2* b, int nx, int ny)          \
    {                                                                                     \
        for (int y = 0; y < ny; y++)                                                      \
            for (int x = 0; x < nx; x++) {                                                \
                const size_t i = (size_t)y * nx + x;                                      \
                a[i] = cx_##name(a[i], b[i]);                                             \
            }                                                                             \
    }

CPU_CXC(add)
CPU_CXC(sub)
CPU_CXC(multi)
CPU_CXC(divide)

ZK_KERNEL(cuda_cxc_2d_multconj_divide, float2* out, const float2* a, const float2* b, float f, int nx, int ny)
{
    // Each part of the conjugate product is divided by the same real f; an f of zero gives IEEE
    // results.
    IMAGE_ELEMENT {
        const float2 v = cx_multconj(a[i], b[i]);
        out[i] = make_float2(v.x / f, v.y / f);
    }
}

int hcuda_cxc_2d_multconj_divide(float2* out, const float2* a, const float2* b, float f, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_cxc_2d_multconj_divide, out + o, a + o, b + o, f, nx, rows);
}

// ---------------------------------------------------------------- complex with real

ZK_KERNEL(cuda_cxr_2d_multi, float2* out, const float2* a, const float* r, int nx, int ny)
{ IMAGE_ELEMENT { const float2 v = a[i]; const float s = r[i]; out[i] = make_float2(v.x * s, v.y * s); } }

// Both parts of a[i] are scaled by the same real factor r[i], so only the magnitude changes and
// the phase is kept for positive factors.
ZK_KERNEL(cuda_cxr_2d_multi_inplace, float2* a, const float* r, int nx, int ny)
{ IMAGE_ELEMENT { const float2 v = a[i]; const float s = r[i]; a[i] = make_float2(v.x * s, v.y * s); } }

// A zero r[i] turns nonzero parts into infinities and zero parts into NaN.
ZK_KERNEL(cuda_cxr_2d_divide, float2* out, const float2* a, const float* r, int nx, int ny)
{ IMAGE_ELEMENT { const float2 v = a[i]; const float s = r[i]; out[i] = make_float2(v.x / s, v.y / s); } }

ZK_KERNEL(cuda_cxr_2d_divide_inplace, float2* a, const float* r, int nx, int ny)
{ IMAGE_ELEMENT { const float2 v = a[i]; const float s = r[i]; a[i] = make_float2(v.x / s, v.y / s); } }

int hcuda_cxr_2d_multi(float2* out, const float2* a, const float* r, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_cxr_2d_multi, out + o, a + o, r + o, nx, rows);
}

int hcuda_cxr_2d_multi_inplace(float2* a, const float* r, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_cxr_2d_multi_inplace, a + o, r + o, nx, rows);
}

int hcuda_cxr_2d_divide(float2* out, const float2* a, const float* r, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_cxr_2d_divide, out + o, a + o, r + o, nx, rows);
}

int hcuda_cxr_2d_divide_inplace(float2* a, const float* r, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_cxr_2d_divide_inplace, a + o, r + o, nx, rows);
}

// Treats a and r as nz images stacked back to back and runs one in-place launch per image; for
// example nx = 4 and ny = 3 give m = 12, so image 2 starts at element 24 of both arrays.
void hcuda_cxr_2ds_multi_inplace(float2* a, const float* r, int nx, int ny, int nz)
{
    const size_t m = (size_t)nx * (size_t)ny;
    // The status returned by each launch is not kept.
    for (int s = 0; s < nz; s++) hcuda_cxr_2d_multi_inplace(a + s * m, r + s * m, nx, ny);
}
