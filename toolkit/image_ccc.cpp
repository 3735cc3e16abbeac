// Correlation coefficients of two real images.
#include "toolkit/image_ccc.h"

#include <cmath>
#include <cstdlib>

#include "common/reductions.h"
#include "common/statistics.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "toolkit/size_checks.h"

// Each device allocation is tagged with the calling function, the module name and the line, for
// its messages.
#define CCC_ALLOC(n) spectra_device_alloc<float>((n), __func__, "process2d_raw", __LINE__)

// One thread per row t. The row starts at t nx, and its products are summed left to right with
// fused multiply-adds in single precision.
ZK_KERNEL(cuda_x2d_ccc_lineX, const float* a, const float* b, float* rows, int nx, int ny)
{
    const unsigned t = (unsigned)ZK_GLOBAL_X;
    if (t < (unsigned)ny) {
        // The offset is formed in size_t so that t nx cannot overflow int on a large image.
        const size_t o = (size_t)t * (size_t)nx;
        float s = 0.0f;
        for (int x = 0; x < nx; x++) s = ZK_FMAF(a[o + x], b[o + x], s);
        rows[t] = s;
    }
}

int hcuda_x2d_ccc_lineX(const float* a, const float* b, float* rows, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    // Blocks of 1024 threads over ny rows; threads past the last row do nothing because of the
    // guard in the kernel.
    ZK_LAUNCH(cuda_x2d_ccc_lineX, zk_blocks_1d((size_t)ny), 1024, 0)(a, b, rows, nx, ny);
    // The wait makes the row sums complete before any caller reads them.
    return cudaDeviceSynchronize();
}

float hcuda_x2d_ccc(const float* a, const float* b, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return 0.0f;
    float* d_rows = CCC_ALLOC((size_t)ny);
    float* h_rows = (float*)malloc(sizeof(float) * (size_t)ny);
    if (h_rows == nullptr) ZK_FATAL("process2d_raw", "memory allocation failed");
    hcuda_x2d_ccc_lineX(a, b, d_rows, nx, ny);
    cudaMemcpy(h_rows, d_rows, sizeof(float) * (size_t)ny, cudaMemcpyDeviceToHost);
    // Only the per-row sums carry single-precision rounding; the rows themselves are added on the
    // host into a double.
    const double s = hm_sum(h_rows, (size_t)ny);
    free(h_rows);
    cudaFree(d_rows);
    return (float)s;
}

int hcuda_2d_sub_mean_inplace(float* p, int nx, int ny)
{
    float first = 0.0f;
    // This synchronous copy reads p[0] before any subtraction. Example: a flat image of 5s becomes
    // all 0 after the first pass, so its mean is 0 and it stays exactly 0.
    cudaMemcpy(&first, p, sizeof(float), cudaMemcpyDeviceToHost);
    hcuda_2d_sub_inplace(p, nx, ny, first);
    return hcuda_2d_sub_inplace(p, nx, ny, hcuda_fast_mean(p, (size_t)nx * (size_t)ny));
}

float hcuda_x2d_norm_ccc_inplace(float* a, float* b, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return 0.0f;
    const size_t n = (size_t)nx * (size_t)ny;
    hcuda_2d_sub_mean_inplace(a, nx, ny);
    hcuda_2d_sub_mean_inplace(b, nx, ny);
    // The product sum of the centred images is the numerator, and it is taken first; the in-place
    // sums of squares after it are the last use of a and b.
    const float c = hcuda_x2d_ccc(a, b, nx, ny);
    const float saa = hcuda_fast_sumsqr_inplace(a, n);
    const float sbb = hcuda_fast_sumsqr_inplace(b, n);
    // A constant image has no spread: it correlates with nothing.
    if (saa == 0.0f || sbb == 0.0f) return 0.0f;
    // Example: a = 1, 2, 3 and b = 2, 4, 6 centre to -1, 0, 1 and -2, 0, 2, so c = 4, saa = 2, sbb
    // = 8 and the result is 4 / (1.414 * 2.828) = 1.
    return c / (sqrtf(saa) * sqrtf(sbb));
}

// Runs a coefficient on device copies of two images (host or device ones,
// as kind says).
static float ccc_on_device_copies(const float* a, const float* b, int nx, int ny, cudaMemcpyKind kind,
                                  float (*coefficient)(float*, float*, int, int))
{
    const size_t n = (size_t)nx * (size_t)ny;
    float* da = CCC_ALLOC(n);
    float* db = CCC_ALLOC(n);
    cudaMemcpy(da, a, sizeof(float) * n, kind);
    cudaMemcpy(db, b, sizeof(float) * n, kind);
    // The coefficient works only on the copies, so the caller's a and b are never written, even by
    // the in-place coefficient.
    const float c = coefficient(da, db, nx, ny);
    cudaFree(da);
    cudaFree(db);
    return c;
}

float hcuda_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return 0.0f;
    // Device-to-device copies keep the caller's device images intact.
    return ccc_on_device_copies(a, b, nx, ny, cudaMemcpyDeviceToDevice, hcuda_x2d_norm_ccc_inplace);
}

float gpu_x2d_ccc(const float* a, const float* b, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return 0.0f;
    // A captureless lambda converts to the float* function pointer that the helper expects.
    return ccc_on_device_copies(a, b, nx, ny, cudaMemcpyHostToDevice,
                                [](float* da, float* db, int w, int h) { return hcuda_x2d_ccc(da, db, w, h); });
}

float gpu_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return 0.0f;
    return ccc_on_device_copies(a, b, nx, ny, cudaMemcpyHostToDevice, hcuda_x2d_norm_ccc_inplace);
}
