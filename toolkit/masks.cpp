// Round masks with a soft edge.
#include "toolkit/masks.h"

#include <cmath>

#include "common/numerics.h"
#include "spectra/device_buffers.h"
#include "spectra/image_launch.h"
#include "toolkit/size_checks.h"

// Squared distance of pixel (x, y) from (cx, cy) in single precision.
ZK_HD float rmask_dist2(int x, int y, float cx, float cy)
{
    // Both offsets are float, so the distance of a pixel from a half-pixel centre such as 1.5 is
    // exact.
    const float dx = (float)x - cx, dy = (float)y - cy;
    return dx * dx + dy * dy;
}

// Centre of an n-pixel axis.
static float rmask_central(int n) { return (n - 1.0f) / 2.0f; }

// One thread per pixel of a band of rows starting at image row y0.
ZK_KERNEL(cuda_2d_generate_rmask_soft, float* mask, int nx, int ny, int y0, float cx, float cy, float r, float w)
{
    // y counts rows within the band; adding y0 gives the image row for the distance.
    IMAGE_ELEMENT {
        const float d2 = rmask_dist2((int)x, (int)y + y0, cx, cy);
        const float rw = r + w;
        if (d2 > rw * rw) mask[i] = 0.0f;
        else if (d2 > r * r) mask[i] = guasf(sqrtf(d2) - r, w / 3.0f);
        else mask[i] = 1.0f;
    }
}

int hcuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    // Each band starts at image row o / nx, where o is its element offset.
    LAUNCH_IMAGE_BANDS(cuda_2d_generate_rmask_soft, mask + o, nx, rows, (int)(o / (size_t)nx), cx, cy, r, w);
}

int hcuda_2d_generate_central_rmask(float* mask, int nx, int ny, float r, float w)
{
    // The centre is (n - 1) / 2; for example, nx = 4 gives 1.5, between the two middle pixels.
    return hcuda_2d_generate_rmask_soft(mask, nx, ny, rmask_central(nx), rmask_central(ny), r, w);
}

int hcuda_2d_generate_central_sharp_rmask(float* mask, int nx, int ny, float r)
{
    // With w = 0, r + w equals r, so the soft branch is never taken and the disc is sharp: 1 up to
    // r, 0 beyond.
    return hcuda_2d_generate_central_rmask(mask, nx, ny, r, 0.0f);
}

int gpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    const size_t bytes = sizeof(float) * (size_t)nx * (size_t)ny;
    float* d = spectra_device_alloc<float>((size_t)nx * (size_t)ny, __func__, "process2d_raw", __LINE__);
    int status = hcuda_2d_generate_rmask_soft(d, nx, ny, cx, cy, r, w);
    const cudaError_t copied = cudaMemcpy(mask, d, bytes, cudaMemcpyDeviceToHost);
    // A failed generation keeps its own status; the copy's status counts only after a successful
    // launch.
    if (status == cudaSuccess) status = copied;
    cudaFree(d);
    return status;
}

void cpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float cx, float cy, float r, float w)
{
    const float rw = r + w;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            const float d2 = rmask_dist2(x, y, cx, cy);
            float v = 1.0f;
            // With w = 0 this test decides everything past r, so the division by w * w below is
            // never reached.
            if (d2 > rw * rw) v = 0.0f;
            else if (d2 > r * r) {
                const float e = sqrtf(d2) - r;
                // -4.5 e² / w² is -e² / (2 (w/3)²), a Gaussian of width w/3. For example, r = 10,
                // w = 3 at distance 11 gives exp(-0.5) = 0.607, and e = w gives exp(-4.5) ≈ 0.011.
                v = expf(((-4.5f * e) * e) / (w * w));
            }
            mask[(size_t)y * (size_t)nx + (size_t)x] = v;
        }
}

void cpu_2d_generate_central_rmask(float* mask, int nx, int ny, float r, float w)
{
    // Uses the same (n - 1) / 2 centres as the device form.
    cpu_2d_generate_rmask_soft(mask, nx, ny, rmask_central(nx), rmask_central(ny), r, w);
}
