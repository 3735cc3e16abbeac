// Stack averages and linear normalisation.
#include "toolkit/stack_norm.h"

#include <cstdio>
#include <cstring>

#include "common/device_fill.h"
#include "common/statistics.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/image_fill.h"
#include "spectra/image_launch.h"
#include "toolkit/size_checks.h"

// Pixels of an nx x ny image, 0 when either size is below 1.
static size_t norm_pixels(int nx, int ny) { return nx > 0 && ny > 0 ? (size_t)nx * (size_t)ny : 0; }

// Each pixel i sums its value over the n slices, with k*slice taken in size_t so a deep stack
// index does not wrap in int, then divides by n; slices holding 1, 2 and 6 at a pixel give 3.
ZK_KERNEL(cuda_2ds_average, float* out, const float* stack, int nx, int ny, int n, size_t slice)
{
    IMAGE_ELEMENT {
        float s = 0.0f;
        for (int k = 0; k < n; k++) s += stack[(size_t)k * slice + i];
        out[i] = s / (float)n;
    }
}

int hcuda_2ds_average(float* out, const float* stack, int nx, int ny, int n)
{
    // The check comes before slice is formed, so a size or count below 1 never reaches the launch
    // and cudaErrorInvalidValue is returned with nothing written.
    if (!TOOLKIT_COUNTS_OK("image size or slice count below 1, nothing done", nx, ny, n)) return cudaErrorInvalidValue;
    const size_t slice = (size_t)nx * (size_t)ny;
    LAUNCH_IMAGE_BANDS(cuda_2ds_average, out + o, stack + o, nx, rows, n, slice);
}

int gpu_2ds_average(float* out, const float* stack, int nx, int ny, int n)
{
    if (!TOOLKIT_COUNTS_OK("image size or slice count below 1, nothing done", nx, ny, n)) return cudaErrorInvalidValue;
    const size_t slice = (size_t)nx * (size_t)ny;
    float* sum = spectra_device_alloc<float>(slice, __func__, "process2d_raw", __LINE__);
    float* frame = spectra_device_alloc<float>(slice, __func__, "process2d_raw", __LINE__);
    // status keeps the first failure: clearing sum, then per slice a failed copy ahead of that
    // slice's add. Once set, later results are ignored, though every slice is still copied and
    // added.
    int status = hcuda_2d_empty(sum, nx, ny);
    for (int k = 0; k < n; k++) {
        printf(".");
        fflush(stdout);
        const cudaError_t copied = memcpy_H2D(frame, stack + (size_t)k * slice, sizeof(float) * slice);
        const int added = hcuda_x2d_add_inplace(sum, frame, nx, ny);
        if (status == cudaSuccess) status = copied != cudaSuccess ? (int)copied : added;
    }
    printf("\n");
    // Division and the copy back run even after an earlier failure; both buffers are freed before
    // the single return.
    const int divided = hcuda_2d_divide_inplace(sum, nx, ny, (float)n);
    const cudaError_t copied = memcpy_D2H(out, sum, sizeof(float) * slice);
    if (status == cudaSuccess) status = divided != cudaSuccess ? divided : (int)copied;
    cudaFree(frame);
    cudaFree(sum);
    return status;
}

void cpu_x2d_get_linear_norm_factors(const float* a, const float* ref, int nx, int ny, float& k, float& b)
{
    const size_t n = norm_pixels(nx, ny);
    // An empty image gives the identity factors k = 1, b = 0.
    if (n == 0) {
        k = 1.0f, b = 0.0f;
        return;
    }
    const double sd_ref = hm_stdv(ref, n);
    // A flat reference has no contrast to match: keep the scale, match the level.
    k = sd_ref == 0.0 ? 1.0f : (float)(hm_stdv(a, n) / sd_ref);
    // Example: a with mean 10 and deviation 2, ref with mean 3 and deviation 1 give k = 2 and b =
    // 10 - 3*2 = 4.
    b = (float)(hm_mean(a, n) - hm_mean(ref, n) * (double)k);
}

void cpu_2d_multi_add(float* out, const float* in, int nx, int ny, float k, float b)
{
    const size_t n = norm_pixels(nx, ny);
    // Copying first and then scaling out in place lets out == in skip the copy.
    if (out != in && n > 0) memcpy(out, in, sizeof(float) * n);
    hm_linear_norm_kb_inplace(out, n, k, b);
}

void cpu_2d_multi_add_inplace(float* p, int nx, int ny, float k, float b)
{
    hm_linear_norm_kb_inplace(p, norm_pixels(nx, ny), k, b);
}

void cpu_2d_linear_norm_kb_inplace(float* p, int nx, int ny, float k, float b)
{
    hm_linear_norm_kb_inplace(p, norm_pixels(nx, ny), k, b);
}

void cpu_2d_norm_by_reference_inplace(float* p, const float* ref, int nx, int ny)
{
    float k, b;
    // ref goes in as a and p as ref, so p*k + b takes ref's mean and deviation; p with mean 3,
    // deviation 1 and ref with mean 10, deviation 2 give k = 2, b = 4.
    cpu_x2d_get_linear_norm_factors(ref, p, nx, ny, k, b);
    hm_linear_norm_kb_inplace(p, norm_pixels(nx, ny), k, b);
}
