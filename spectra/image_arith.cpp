// Element-wise arithmetic on real 2-D images.
#include "spectra/image_arith.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/messages.h"
#include "platform/zk_gpu.h"
#include "spectra/image_launch.h"

namespace {
// Module name that the fatal checks in this file pass to zk_fatal.
const char* kModule = "process2d_raw";
}

// ---------------------------------------------------------------- image with image

#define X2D_FAMILY(name, OP)                                                              \
    ZK_KERNEL(cuda_x2d_##name, float* out, const float* a, const float* b, int nx, int ny) \
    { IMAGE_ELEMENT { out[i] = a[i] OP b[i]; } }                                          \
    ZK_KERNEL(cuda_x2d_##name##_inplace, float* a, const float* b, int nx, int ny) \
    { IMAGE_ELEMENT { a[i] = a[i] OP b[i]; } }                                            \
    int hcuda_x2d_##name(float* out, const float* a, const float* b, int nx, int ny)      \
    { LAUNCH_IMAGE_BANDS(cuda_x2d_##name, out + o, a + o, b + o, nx, rows); }                   \
    int hcuda_x2d_##name##_inplace(float* a, const float* b, int nx, int ny)              \
    { LAUNCH_IMAGE_BANDS(cuda_x2d_##name##_inplace, a + o, b + o, nx, rows); }                  \
    void cpu_x2d_##name##_inplace(float* a, const float* b, int nx, int ny)               \
    {                                                                                     \
        for (int y = 0; y < ny; y++)                                                      \
            for (int x = 0; x < nx; x++) {                                                \
                const size_t i = (size_t)y * nx + x;                                      \
                a[i] = a[i] OP b[i];                                                      \
            }                                                                             \
    }

// Each line below expands to two kernels (out = a op b and a = a op b), their device launchers,
// which cut tall images into row bands, and a host loop for the in-place form. Each thread reads
// and writes only element i, so neither the in-place kernel nor an out-of-place call whose
// destination is an operand needs any ordering between threads.
X2D_FAMILY(add, +)
X2D_FAMILY(sub, -)
X2D_FAMILY(multi, *)
X2D_FAMILY(divide, /)

void hcuda_x2ds_multi_inplace(float* a, const float* b, int nx, int ny, int nz)
{
    // The slice size is a size_t, so s * m is formed in 64 bits. Slice s starts at float s*nx*ny
    // in both stacks; with nx = ny = 512, slice 2 starts at 524288. Each slice is its own launch
    // and wait.
    const size_t m = (size_t)nx * (size_t)ny;
    for (int s = 0; s < nz; s++) hcuda_x2d_multi_inplace(a + s * m, b + s * m, nx, ny);
}

// a makes a round trip: it is uploaded, replaced by a - b and downloaded. b is only uploaded. Both
// device copies are freed before return.
void gpu_x2d_sub_inplace(float* a, const float* b, int nx, int ny)
{
    const size_t bytes = sizeof(float) * (size_t)nx * (size_t)ny;
    float* da = nullptr;
    float* db = nullptr;
    // With ||, the second allocation is tried only after the first succeeds; either failure stops
    // the run.
    if (cudaMalloc(&da, bytes) != cudaSuccess || cudaMalloc(&db, bytes) != cudaSuccess)
        zk_fatal("gpu_x2d_sub_inplace", kModule, __LINE__, "GPU memory allocation failed");
    cudaMemcpy(da, a, bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(db, b, bytes, cudaMemcpyHostToDevice);
    hcuda_x2d_sub_inplace(da, db, nx, ny);
    cudaMemcpy(a, da, bytes, cudaMemcpyDeviceToHost);
    cudaFree(da);
    cudaFree(db);
}

// ---------------------------------------------------------------- image with scalar

#define SCALAR_FAMILY(name, EXPR)                                                         \
    ZK_KERNEL(cuda_2d_##name, float* out, const float* a, int nx, int ny, float c)  \
    { IMAGE_ELEMENT { const float v = a[i]; out[i] = EXPR; } }                            \
    ZK_KERNEL(cuda_2d_##name##_inplace, float* a, int nx, int ny, float c)          \
    { IMAGE_ELEMENT { const float v = a[i]; a[i] = EXPR; } }                              \
    static int launch_2d_##name(float* out, const float* a, int nx, int ny, float c)      \
    { LAUNCH_IMAGE_BANDS(cuda_2d_##name, out + o, a + o, nx, rows, c); }                        \
    int hcuda_2d_##name##_inplace(float* a, int nx, int ny, float c)                      \
    { LAUNCH_IMAGE_BANDS(cuda_2d_##name##_inplace, a + o, nx, rows, c); }

// The out-of-place launchers are static and reached through the hand-written wrappers below, so
// the divide wrapper can test its divisor before launching. The in-place launchers stay public as
// generated.
SCALAR_FAMILY(add, v + c)
SCALAR_FAMILY(sub, v - c)
SCALAR_FAMILY(multi, v * c)
SCALAR_FAMILY(divide, v / c)

int hcuda_2d_add(float* out, const float* a, int nx, int ny, float c) { return launch_2d_add(out, a, nx, ny, c); }
int hcuda_2d_sub(float* out, const float* a, int nx, int ny, float c) { return launch_2d_sub(out, a, nx, ny, c); }
int hcuda_2d_multi(float* out, const float* a, int nx, int ny, float c) { return launch_2d_multi(out, a, nx, ny, c); }

int hcuda_2d_divide(float* out, const float* a, int nx, int ny, float c)
{
    // The test is an exact compare, so -0.0f also stops the run, while any non-zero divisor,
    // however small, is passed on.
    if (c == 0.0f) zk_fatal("hcuda_2d_divide", kModule, __LINE__, "divisor must be non-zero value\n");
    return launch_2d_divide(out, a, nx, ny, c);
}

// Subtracts, then divides: a = 7, c1 = 1, c2 = 2 gives 3.
ZK_KERNEL(cuda_2d_sub_divide, float* out, const float* a, int nx, int ny, float c1, float c2)
{ IMAGE_ELEMENT { out[i] = (a[i] - c1) / c2; } }

ZK_KERNEL(cuda_2d_sub_divide_inplace, float* a, int nx, int ny, float c1, float c2)
{ IMAGE_ELEMENT { a[i] = (a[i] - c1) / c2; } }

int hcuda_2d_sub_divide(float* out, const float* a, int nx, int ny, float c1, float c2)
{
    if (c2 == 0.0f) zk_fatal("hcuda_2d_sub_divide", kModule, __LINE__, "divisor must be non-zero value\n");
    LAUNCH_IMAGE_BANDS(cuda_2d_sub_divide, out + o, a + o, nx, rows, c1, c2);
}

int hcuda_2d_sub_divide_inplace(float* a, int nx, int ny, float c1, float c2)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_sub_divide_inplace, a + o, nx, rows, c1, c2);
}

// ---------------------------------------------------------------- one-argument functions

#define UNARY_FAMILY(name, EXPR)                                                          \
    ZK_KERNEL(cuda_2d_##name, float* out, const float* a, int nx, int ny)          \
    { IMAGE_ELEMENT { const float v = a[i]; out[i] = EXPR; } }                            \
    ZK_KERNEL(cuda_2d_##name##_inplace, float* a, int nx, int ny)                  \
    { IMAGE_ELEMENT { const float v = a[i]; a[i] = EXPR; } }                              \
    int hcuda_2d_##name(float* out, const float* a, int nx, int ny)                       \
    { LAUNCH_IMAGE_BANDS(cuda_2d_##name, out + o, a + o, nx, rows); }                           \
    int hcuda_2d_##name##_inplace(float* a, int nx, int ny)                               \
    { LAUNCH_IMAGE_BANDS(cuda_2d_##name##_inplace, a + o, nx, rows); }

// Each element is read into v once, so the in-place forms compute the same value as the
// out-of-place ones.
UNARY_FAMILY(sqr, v * v)
UNARY_FAMILY(sqrt, sqrtf(v))
UNARY_FAMILY(exp, expf(v))
UNARY_FAMILY(log, logf(v))
UNARY_FAMILY(logf, logf(v))
UNARY_FAMILY(log2, logf(v) * 1.4426950f)
UNARY_FAMILY(log10, logf(v) * 0.4342945f)
UNARY_FAMILY(abs, fabsf(v))

ZK_KERNEL(cuda_2d_pow, float* out, const float* a, int nx, int ny, float e)
{ IMAGE_ELEMENT { out[i] = powf(a[i], e); } }

ZK_KERNEL(cuda_2d_pow_inplace, float* a, int nx, int ny, float e)
{ IMAGE_ELEMENT { a[i] = powf(a[i], e); } }

// The same exponent e applies to every element of the image.
int hcuda_2d_pow(float* out, const float* a, int nx, int ny, float e)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_pow, out + o, a + o, nx, rows, e);
}

int hcuda_2d_pow_inplace(float* a, int nx, int ny, float e)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_pow_inplace, a + o, nx, rows, e);
}

// ---------------------------------------------------------------- sign inversion

int hcuda_2d_invert_inplace(float* a, int nx, int ny)
{
    // Multiplying by -1 is exact, so every finite value changes only its sign, and 0.0 becomes
    // -0.0.
    return hcuda_2d_multi_inplace(a, nx, ny, -1.0f);
}

// Host loop over all nx*ny values, counted in size_t so that large images do not overflow an int.
void host_2d_invert_inplace(float* a, int nx, int ny)
{
    const size_t n = (size_t)nx * (size_t)ny;
    for (size_t i = 0; i < n; i++) {
        uint32_t bits;
        // The bits are copied through memcpy rather than read through a cast pointer, which keeps
        // the access defined in C++. XOR with the top bit changes only the sign, so 1.5 becomes
        // -1.5 and +0.0 becomes -0.0.
        std::memcpy(&bits, &a[i], sizeof bits);
        bits ^= 0x80000000u;
        std::memcpy(&a[i], &bits, sizeof bits);
    }
}
