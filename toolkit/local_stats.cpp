// Soft-disc local means, backgrounds and local spreads.
#include "toolkit/local_stats.h"

#include <cmath>

#include "common/messages.h"
#include "common/reductions.h"
#include "spectra/box_mean.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/image_launch.h"
#include "toolkit/fft_wrappers.h"
#include "toolkit/masks.h"
#include "toolkit/shrink_pad.h"
#include "toolkit/size_checks.h"

// out = sqrt(out - t), 0 where rounding leaves the difference below 0.
ZK_KERNEL(cuda_2d_sigma_from_moments, float* out, const float* t, int nx, int ny)
{
    IMAGE_ELEMENT {
        const float d = out[i] - t[i];
        out[i] = d < 0.0f ? 0.0f : sqrtf(d);
    }
}

namespace {

const char* kModule = "process2d_raw";

#define LOCAL_ALLOC(T, n) spectra_device_alloc<T>((n), func, kModule, __LINE__)

// Frees a device buffer at the end of a scope.
struct DeviceScratch {
    float* p;
    DeviceScratch(size_t n, const char* func, int line) : p(spectra_device_alloc<float>(n, func, kModule, line)) {}
    ~DeviceScratch() { cudaFree(p); }
    DeviceScratch(const DeviceScratch&) = delete;
    DeviceScratch& operator=(const DeviceScratch&) = delete;
};

// Disc-weighted mean of a gx x gy image under a disc centred on every pixel
// (periodic wrap), into result, through the correlation with a centred disc:
// result = IFFT(F(img) conj(F(disc)) / N), shifted by (gx/2, gy/2), over
// the disc's weight sum. Returns false, before writing anything, when the
// disc holds no weight. result may be img.
bool disc_mean_on_grid(const float* img, float* result, int gx, int gy, float r, float w, const char* func)
{
    const size_t n = (size_t)gx * (size_t)gy, h = (size_t)(gx / 2 + 1) * (size_t)gy;
    DeviceScratch disc(n, func, __LINE__);
    hcuda_2d_generate_central_rmask(disc.p, gx, gy, r, w);
    const float weight = hcuda_fast_sum(disc.p, n);
    if (!(weight > 0.0f)) {
        zk_warning(func, kModule, __LINE__, "the disc holds no weight (radius and edge too small), nothing done");
        return false;
    }
    float2* fi = LOCAL_ALLOC(float2, h);
    float2* fd = LOCAL_ALLOC(float2, h);
    const cufftHandle fwd = spectra_plan_r2c(gy, gx, func, kModule, __LINE__);
    const cufftHandle inv = spectra_plan_c2r(gy, gx, func, kModule, __LINE__);
    float* copy = nullptr;
    spectra_exec_r2c(fwd, hcuda_fft_input(img, n, &copy, func, kModule), fi, func, kModule, __LINE__);
    cudaFree(copy);
    spectra_exec_r2c(fwd, disc.p, fd, func, kModule, __LINE__);
    hcuda_cx2d_multconj_norm_inplace(fi, fd, gx / 2 + 1, gy, (float)n);
    if (gx % 2 == 0 && gy % 2 == 0) {
        hcuda_fft_c2r_into(inv, fi, result, n, func, kModule);
        hcuda_2d_swap_norm_ccf_inplace(result, gx, gy, weight);
    } else {
        // The pairwise exchange is no circular shift for odd sizes: centre
        // through the out-of-place swap.
        spectra_exec_c2r(inv, fi, disc.p, func, kModule, __LINE__);
        hcuda_2d_swap_ccf(disc.p, result, gx, gy);
        hcuda_2d_divide_inplace(result, gx, gy, weight);
    }
    cufftDestroy(fwd);
    cufftDestroy(inv);
    cudaFree(fi);
    cudaFree(fd);
    return true;
}

// Mirror-padded disc mean of in into out (nx x ny); out may be in.
bool disc_mean_mpad(float* out, const float* in, int nx, int ny, float r, float w, const char* func)
{
    const size_t n4 = 4 * (size_t)nx * (size_t)ny;
    DeviceScratch padded(n4, func, __LINE__);
    hcuda_2d_mirror_pad(padded.p, in, nx, ny);
    if (!disc_mean_on_grid(padded.p, padded.p, 2 * nx, 2 * ny, r, w, func)) return false;
    hcuda_2d_mirror_pad_inv(out, padded.p, nx, ny);
    return true;
}

int sigma_from_moments(float* out, const float* t, int nx, int ny)
{
    LAUNCH_IMAGE_BANDS(cuda_2d_sigma_from_moments, out + o, t + o, nx, rows);
}

// Runs a device operation on device copies of a host image.
int on_device_copies(float* out, const float* in, int nx, int ny, float r, float w, const char* func,
                     int (*op)(float*, const float*, int, int, float, float))
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    const size_t n = (size_t)nx * (size_t)ny;
    DeviceScratch d_in(n, func, __LINE__), d_out(n, func, __LINE__);
    cudaMemcpy(d_in.p, in, sizeof(float) * n, cudaMemcpyHostToDevice);
    const int status = op(d_out.p, d_in.p, nx, ny, r, w);
    if (status == cudaSuccess) cudaMemcpy(out, d_out.p, sizeof(float) * n, cudaMemcpyDeviceToHost);
    return status;
}

// Window of a box spread along one axis: [lo, hi) around p.
ZK_HD void box_window(int p, int b, int n, int& lo, int& hi)
{
    lo = p - b / 2 < 0 ? 0 : p - b / 2;
    hi = p + b / 2 > n ? n : p + b / 2;
}

} // namespace

// ---------------------------------------------------------------- disc means

int hcuda_2d_bg(float* out, const float* in, int nx, int ny, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    return disc_mean_on_grid(in, out, nx, ny, r, w, __func__) ? cudaSuccess : cudaErrorInvalidValue;
}

int hcuda_2d_bg_reduce_inplace(float* p, int nx, int ny, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    DeviceScratch bg((size_t)nx * (size_t)ny, __func__, __LINE__);
    if (!disc_mean_on_grid(p, bg.p, nx, ny, r, w, __func__)) return cudaErrorInvalidValue;
    return hcuda_x2d_sub_inplace(p, bg.p, nx, ny);
}

int hcuda_2d_bg_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    return disc_mean_mpad(out, in, nx, ny, r, w, __func__) ? cudaSuccess : cudaErrorInvalidValue;
}

int hcuda_2d_bg_mpad_inplace(float* p, int nx, int ny, float r, float w)
{
    return hcuda_2d_bg_mpad(p, p, nx, ny, r, w);
}

int hcuda_2d_bg_reduce_mpad_inplace(float* p, int nx, int ny, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    DeviceScratch bg((size_t)nx * (size_t)ny, __func__, __LINE__);
    if (!disc_mean_mpad(bg.p, p, nx, ny, r, w, __func__)) return cudaErrorInvalidValue;
    return hcuda_x2d_sub_inplace(p, bg.p, nx, ny);
}

int hcuda_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    return hcuda_2d_bg_mpad(out, in, nx, ny, r, w);
}

int hcuda_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    const char* func = __func__;
    const size_t n = (size_t)nx * (size_t)ny;
    // The moments are taken of the image less its first pixel (the
    // shifted-data form of the variance): the same spread, less lost to
    // cancellation, and exactly 0 on a flat image.
    float first = 0.0f;
    cudaMemcpy(&first, in, sizeof(float), cudaMemcpyDeviceToHost);
    DeviceScratch shifted(n, func, __LINE__), mean(n, func, __LINE__);
    hcuda_2d_sub(shifted.p, in, nx, ny, first);
    if (!disc_mean_mpad(mean.p, shifted.p, nx, ny, r, w, func)) return cudaErrorInvalidValue;
    hcuda_2d_sqr_inplace(mean.p, nx, ny);
    hcuda_2d_sqr_inplace(shifted.p, nx, ny);
    disc_mean_mpad(out, shifted.p, nx, ny, r, w, func);
    return sigma_from_moments(out, mean.p, nx, ny);
}

int gpu_2d_bg_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    return on_device_copies(out, in, nx, ny, r, w, __func__, hcuda_2d_bg_mpad);
}

int gpu_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    return on_device_copies(out, in, nx, ny, r, w, __func__, hcuda_2d_bg_mpad);
}

int gpu_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float r, float w)
{
    return on_device_copies(out, in, nx, ny, r, w, __func__, hcuda_2d_local_sigma_softR_mpad);
}

// ---------------------------------------------------------------- box windows

int hcuda_2d_log_subbg_boxconv_inplace(float* p, int nx, int ny, int box)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    if (box < 2) box = 2;   // a narrower window holds no pixel
    DeviceScratch bg((size_t)nx * (size_t)ny, __func__, __LINE__);
    hcuda_2d_logf_inplace(p, nx, ny);
    hcuda_2d_convolution_by_box(p, bg.p, nx, ny, box, box);
    return hcuda_x2d_sub_inplace(p, bg.p, nx, ny);
}

// One thread per pixel of a band of rows starting at image row y0 of an
// image of the given height; out points at the band, in at the image.
ZK_KERNEL(cuda_2d_std_by_box, const float* in, float* out, int nx, int ny, int y0, int height, int bx, int by)
{
    IMAGE_ELEMENT {
        const int yy = (int)y + y0;
        out[i] = 0.0f;
        int u0, u1, v0, v1;
        box_window((int)x, bx, nx, u0, u1);
        box_window(yy, by, height, v0, v1);
        const int count = (u1 - u0) * (v1 - v0);
        if (count > 0) {
            float s = 0.0f;
            for (int v = v0; v < v1; v++)
                for (int u = u0; u < u1; u++) s += in[(size_t)v * (size_t)nx + (size_t)u];
            const float m = s / (float)count;
            float q = 0.0f;
            for (int v = v0; v < v1; v++)
                for (int u = u0; u < u1; u++) {
                    const float d = in[(size_t)v * (size_t)nx + (size_t)u] - m;
                    q += d * d;
                }
            out[i] = sqrtf(q) / (float)count;
        }
    }
}

int hcuda_2d_std_by_box(const float* in, float* out, int nx, int ny, int bx, int by)
{
    if (!TOOLKIT_SIZES_OK(nx, ny)) return cudaErrorInvalidValue;
    const int height = ny;
    LAUNCH_IMAGE_BANDS(cuda_2d_std_by_box, in, out + o, nx, rows, (int)(o / (size_t)nx), height, bx, by);
}
