// Launchers and host-buffer forms of the geometric transforms.
#include "toolkit/geometry.h"

#include "common/device_fill.h"
#include "common/messages.h"
#include "spectra/device_buffers.h"

#include <cmath>
#include <cstdio>

namespace {

const char* kModule = "process2d_raw";

// Output size of a rescale, or the end of the run when the factor is not a
// positive finite number or the output would be under one pixel or too large
// for a kernel's 32-bit index.
void scaled_sizes(const char* func, int nx, int ny, float f, int& Nx, int& Ny)
{
    char reason[256];
    if (!(f > 0.f) || !std::isfinite(f)) {
        std::snprintf(reason, sizeof(reason), "scale factor %g must be a positive finite number", (double)f);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    const double fx = (double)((float)nx * f), fy = (double)((float)ny * f);
    if (!(fx >= 1.0 && fy >= 1.0) || fx * fy >= 2147483648.0) {
        std::snprintf(reason, sizeof(reason), "scaling %d x %d by %g gives no image of 1 to 2^31 pixels", nx, ny,
                      (double)f);
        zk_fatal(func, kModule, __LINE__, reason);
    }
    Nx = hd_scaled_size(nx, f);
    Ny = hd_scaled_size(ny, f);
}

void copy_or_fail(cudaError_t status, const char* func)
{
    if (status != cudaSuccess) zk_fatal(func, kModule, __LINE__, "GPU memory copy failed");
}

} // namespace

cudaError_t hcuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy, RT_Mat2D M, int flag)
{
    ZK_LAUNCH(cuda_2d_transform, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, cx, cy, M, flag);
    return cudaDeviceSynchronize();
}

cudaError_t hcuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle)
{
    ZK_LAUNCH(cuda_2d_rotate, image_grid(nx, ny), dim3(16, 16), 0)(in, out, nx, ny, angle);
    return cudaDeviceSynchronize();
}

cudaError_t hcuda_2d_scale(float* out, const float* in, int nx, int ny, float f)
{
    int Nx = 0, Ny = 0;
    scaled_sizes("hcuda_2d_scale", nx, ny, f, Nx, Ny);
    ZK_LAUNCH(cuda_2d_scale, image_grid(Nx, Ny), dim3(16, 16), 0)(out, in, nx, ny, f);
    return cudaDeviceSynchronize();
}

cudaError_t hcuda_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float f)
{
    int Nx = 0, Ny = 0;
    scaled_sizes("hcuda_2ds_scale", nx, ny, f, Nx, Ny);
    cudaError_t status = cudaSuccess;
    for (int i = 0; i < nz; ++i) {
        const cudaError_t s = hcuda_2d_scale(out + (size_t)Nx * Ny * i, in + (size_t)nx * ny * i, nx, ny, f);
        if (s != cudaSuccess) status = s;
    }
    return status;
}

namespace {

// The host-buffer rescale of nz slices: one device input and one device output
// buffer, each slice copied in, scaled and copied out.
cudaError_t scale_host_slices(const char* func, float* out, const float* in, int nx, int ny, int nz, float f)
{
    int Nx = 0, Ny = 0;
    scaled_sizes(func, nx, ny, f, Nx, Ny);
    const size_t n_in = (size_t)nx * ny, n_out = (size_t)Nx * Ny;
    float* d_in = spectra_device_alloc<float>(n_in, func, kModule, __LINE__);
    float* d_out = spectra_device_alloc<float>(n_out, func, kModule, __LINE__);
    cudaError_t status = cudaSuccess;
    for (int i = 0; i < nz; ++i) {
        copy_or_fail(memcpy_H2D(d_in, in + n_in * i, n_in * sizeof(float)), func);
        const cudaError_t s = hcuda_2d_scale(d_out, d_in, nx, ny, f);
        if (s != cudaSuccess) status = s;
        copy_or_fail(memcpy_D2H(out + n_out * i, d_out, n_out * sizeof(float)), func);
    }
    cudaFree(d_in);
    cudaFree(d_out);
    return status;
}

} // namespace

cudaError_t gpu_2d_scale(float* out, const float* in, int nx, int ny, float f)
{
    return scale_host_slices("gpu_2d_scale", out, in, nx, ny, 1, f);
}

cudaError_t gpu_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float f)
{
    return scale_host_slices("gpu_2ds_scale", out, in, nx, ny, nz, f);
}
