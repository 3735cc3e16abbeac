// Fourier sub-pixel shift.
#include "toolkit/fourier_shift.h"

#include "common/messages.h"
#include "common/numerics.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/image_launch.h"
#include "spectra/spectrum_kernels.h"
#include "toolkit/fft_wrappers.h"

namespace {

const char* kModule = "cuda_fft";

// Phase (radians) of a shift (sx, sy) at complex position (x, y) of a half
// spectrum with x period px and ny rows, in double precision and rounded
// once: (sx 2pi) x / px + (sy 2pi) ky / ny, each integer converted to single
// precision first. px = 0 gives no x term.
ZK_HD float hd_linear_shift_phase(int x, int y, int px, int ny, float sx, float sy)
{
    const double two_pi = 6.283185307179586;
    const double tx = px > 0 ? ((double)sx * two_pi) * (double)(float)x / (double)(float)px : 0.0;
    const double ty = ((double)sy * two_pi) * (double)(float)hd_fft_row_freq(y, ny) / (double)(float)ny;
    return (float)(tx + ty);
}

} // namespace

// One thread per complex value of the w x ny half spectrum.
ZK_KERNEL(cuda_c2d_linear_Pshift, const float2* in, float2* out, int w, int ny, int px, float sx, float sy)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)w && y < (unsigned)ny) {
        const unsigned i = y * (unsigned)w + x;
        out[i] = hd_cXc(in[i], hd_p2c(hd_linear_shift_phase((int)x, (int)y, px, ny, sx, sy)));
    }
}

ZK_KERNEL(cuda_c2d_linear_Pshift_inplace, float2* a, int w, int ny, int px, float sx, float sy)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)w && y < (unsigned)ny) {
        const unsigned i = y * (unsigned)w + x;
        a[i] = hd_cXc(a[i], hd_p2c(hd_linear_shift_phase((int)x, (int)y, px, ny, sx, sy)));
    }
}

namespace {
// The in-place ramp with an explicit x period.
int linear_pshift_inplace(float2* a, int w, int ny, int px, float sx, float sy)
{
    LAUNCH_IMAGE_GRID(cuda_c2d_linear_Pshift_inplace, w, ny, a, w, ny, px, sx, sy);
}
} // namespace

int hcuda_c2d_linear_Pshift(const float2* in, float2* out, int w, int ny, float sx, float sy)
{
    LAUNCH_IMAGE_GRID(cuda_c2d_linear_Pshift, w, ny, in, out, w, ny, 2 * (w - 1), sx, sy);
}

int hcuda_c2d_linear_Pshift_inplace(float2* a, int w, int ny, float sx, float sy)
{
    return linear_pshift_inplace(a, w, ny, 2 * (w - 1), sx, sy);
}

void hcuda_2d_shift(const float* in, float* out, int nx, int ny, float sx, float sy)
{
    const char* func = "hcuda_2d_shift";
    const int w = nx / 2 + 1;
    const float f = fft_norm_factor(nx, ny);
    float2* spec = spectra_device_alloc<float2>((size_t)w * ny, func, kModule, __LINE__);
    hcuda_2d_fft_r2c(in, spec, nx, ny);
    spectra_require(hcuda_complex2d_norm_inplace(spec, w, ny, f), func, kModule, __LINE__, "spectrum normalisation failed");
    // The x period is the true width, so odd widths move by sx too.
    spectra_require(linear_pshift_inplace(spec, w, ny, nx, sx, sy), func, kModule, __LINE__, "phase ramp failed");
    hcuda_2d_fft_c2r(spec, out, nx, ny);
    spectra_require(hcuda_2d_divide_inplace(out, nx, ny, f), func, kModule, __LINE__, "image normalisation failed");
    cudaFree(spec);
}

void hcuda_2d_shift_inplace(float* p, int nx, int ny, float sx, float sy) { hcuda_2d_shift(p, p, nx, ny, sx, sy); }

void gpu_2d_shift(const float* in, float* out, int nx, int ny, float sx, float sy)
{
    const char* func = "gpu_2d_shift";
    const size_t bytes = sizeof(float) * (size_t)nx * ny;
    float* d = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    spectra_copy(d, in, bytes, cudaMemcpyHostToDevice, func, kModule, __LINE__);
    hcuda_2d_shift_inplace(d, nx, ny, sx, sy);
    spectra_copy(out, d, bytes, cudaMemcpyDeviceToHost, func, kModule, __LINE__);
    cudaFree(d);
}

void gpu_2d_shift2(const float* in, float* out, int nx, int ny, float sx, float sy)
{
    const char* func = "gpu_2d_shift2";
    const size_t bytes = sizeof(float) * (size_t)nx * ny;
    float* d_in = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    float* d_out = spectra_device_alloc<float>((size_t)nx * ny, func, kModule, __LINE__);
    spectra_copy(d_in, in, bytes, cudaMemcpyHostToDevice, func, kModule, __LINE__);
    hcuda_2d_shift(d_in, d_out, nx, ny, sx, sy);
    spectra_copy(out, d_out, bytes, cudaMemcpyDeviceToHost, func, kModule, __LINE__);
    cudaFree(d_in);
    cudaFree(d_out);
}

void gpu_2d_shift_inplace(float* p, int nx, int ny, float sx, float sy) { gpu_2d_shift(p, p, nx, ny, sx, sy); }
