// FFT wrappers, complex product, quadrant swaps and cross-correlation maps.
#include "toolkit/fft_wrappers.h"

#include <cstdio>

#include "common/device_fill.h"
#include "common/messages.h"
#include "common/reductions.h"
#include "spectra/complex_arith.h"
#include "spectra/device_buffers.h"
#include "spectra/image_arith.h"
#include "spectra/image_launch.h"
#include "spectra/spectrum_kernels.h"
#include "toolkit/image_ccc.h"

namespace {

// Each allocation, plan, copy and check is passed a function name, one of these module names and a
// line, so a fatal line says where it stopped: transforms report under kFftModule, correlation
// maps under kCcfModule.
const char* kFftModule = "cuda_fft";
const char* kCcfModule = "process2d_raw";

// Number of complex values in a half spectrum, multiplied in size_t so large images do not
// overflow int; for nx = 5, ny = 4 it is (2 + 1) * 4 = 12.
size_t half_count(int nx, int ny) { return (size_t)(nx / 2 + 1) * (size_t)ny; }

// Destination of pixel (x, y) under the circular shift by (nx/2, ny/2).
ZK_HD unsigned hd_swap_ccf_index(unsigned x, unsigned y, unsigned nx, unsigned ny)
{
    // Example with nx = ny = 4 and (x, y) = (3, 1): ((1 + 2) % 4) * 4 + (3 + 2) % 4 = 12 + 1 = 13,
    // which is pixel (1, 3). Both sums stay below twice the size, so one modulo wraps them.
    return ((y + ny / 2) % ny) * nx + (x + nx / 2) % nx;
}

} // namespace

// ---------------------------------------------------------------- kernels

ZK_KERNEL(cuda_2d_swap_ccf, const float* in, float* out, int nx, int ny)
{
    // The shift is a one-to-one map of pixels for any nx and ny, so each out pixel is written
    // exactly once and odd sizes are handled. This is why in and out must differ.
    IMAGE_ELEMENT { out[hd_swap_ccf_index(x, y, (unsigned)nx, (unsigned)ny)] = in[i]; }
}

// One thread per pixel of the upper ny/2 rows; each exchanges its pixel with
// its partner, dividing both by f.
ZK_KERNEL(cuda_2d_swap_norm_ccf_inplace, float* a, int nx, int ny, float f)
{
    // The launch covers only nx by ny/2 threads. For even ny, each upper row y pairs with row y +
    // ny/2 in the lower half, so no two threads touch the same pixel. For ny = 3 only row 0 runs;
    // it pairs with row 1, and row 2 is left alone.
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)(ny / 2)) {
        const unsigned i = y * (unsigned)nx + x;
        const unsigned j = hd_swap_ccf_index(x, y, (unsigned)nx, (unsigned)ny);
        // The value must be saved before a[i] is overwritten, or both pixels would end up with
        // a[j].
        const float t = a[i];
        a[i] = a[j] / f;
        a[j] = t / f;
    }
}

ZK_KERNEL(cuda_2d_swap_ccf_inplace, float* a, int nx, int ny)
{
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;
    if (x < (unsigned)nx && y < (unsigned)(ny / 2)) {
        const unsigned i = y * (unsigned)nx + x;
        const unsigned j = hd_swap_ccf_index(x, y, (unsigned)nx, (unsigned)ny);
        const float t = a[i];
        a[i] = a[j];
        a[j] = t;
    }
}

// ---------------------------------------------------------------- aligned data

float* hcuda_fft_input(const float* in, size_t m, float** copy, const char* func, const char* module)
{
    // Returning the same pointer means no copy is made, and *copy stays null when nothing needs
    // it.
    if (zk_fft_aligned(in)) return const_cast<float*>(in);  // read only: a real-to-complex transform keeps its input
    // The copy is allocated once and then reused by later calls given the same copy pointer, such
    // as stack slices or the two inputs of a correlation. Every such call must therefore pass the
    // same m.
    if (!*copy) *copy = spectra_device_alloc<float>(m, func, module, __LINE__);
    spectra_copy(*copy, in, m * sizeof(float), cudaMemcpyDeviceToDevice, func, module, __LINE__);
    return *copy;
}

void hcuda_fft_c2r_into(cufftHandle plan, float2* in, float* out, size_t m, const char* func, const char* module)
{
    // An aligned out is written directly. Otherwise a temporary image is allocated, filled and
    // copied for each call, then freed before returning.
    if (zk_fft_aligned(out)) {
        spectra_exec_c2r(plan, in, out, func, module, __LINE__);
        return;
    }
    float* image = spectra_device_alloc<float>(m, func, module, __LINE__);
    spectra_exec_c2r(plan, in, image, func, module, __LINE__);
    spectra_copy(out, image, m * sizeof(float), cudaMemcpyDeviceToDevice, func, module, __LINE__);
    cudaFree(image);
}

// ---------------------------------------------------------------- transforms

void hcuda_2d_fft_r2c(const float* in, float2* out, int nx, int ny)
{
    // The plan takes the slower row count first because the images are row-major.
    const cufftHandle plan = spectra_plan_r2c(ny, nx, __func__, kFftModule, __LINE__);
    float* copy = nullptr;
    spectra_exec_r2c(plan, hcuda_fft_input(in, (size_t)nx * ny, &copy, __func__, kFftModule), out, __func__, kFftModule,
                     __LINE__);
    cufftDestroy(plan);
    // copy is still null when in was aligned, and cudaFree of a null pointer does nothing.
    cudaFree(copy);
}

void hcuda_2d_fft_c2r(float2* in, float* out, int nx, int ny)
{
    const cufftHandle plan = spectra_plan_c2r(ny, nx, __func__, kFftModule, __LINE__);
    // The transform overwrites in, so the caller's spectrum is lost.
    hcuda_fft_c2r_into(plan, in, out, (size_t)nx * ny, __func__, kFftModule);
    cufftDestroy(plan);
}

// Slice i starts at in + i*nx*ny: for an odd pixel count every second slice
// lies off the FFT library's alignment and is transformed from a copy.
void hcuda_2ds_fft_r2c(const float* in, float2* out, int nx, int ny, int nz)
{
    const cufftHandle plan = spectra_plan_r2c(ny, nx, __func__, kFftModule, __LINE__);
    const size_t m = (size_t)nx * ny, h = half_count(nx, ny);
    float* copy = nullptr;
    // Example: nx = ny = 3 gives m = 9, so slice 1 starts 36 bytes in. 36 is not a multiple of 8,
    // so that slice goes through the copy. Each output slice advances by h = 2 * 3 = 6 float2
    // values.
    for (int i = 0; i < nz; i++)
        spectra_exec_r2c(plan, hcuda_fft_input(in + m * i, m, &copy, __func__, kFftModule), out + h * i, __func__,
                         kFftModule, __LINE__);
    cufftDestroy(plan);
    cudaFree(copy);
}

void gpu_2d_fft_r2c(const float* in, float2* out, int nx, int ny)
{
    const size_t m = (size_t)nx * ny, h = half_count(nx, ny);
    float* d_in = spectra_device_alloc<float>(m, __func__, kFftModule, __LINE__);
    float2* d_out = spectra_device_alloc<float2>(h, __func__, kFftModule, __LINE__);
    spectra_copy(d_in, in, m * sizeof(float), cudaMemcpyHostToDevice, __func__, kFftModule, __LINE__);
    hcuda_2d_fft_r2c(d_in, d_out, nx, ny);
    // Dividing the unnormalised forward result by sqrt(nx*ny) here, and the inverse by the same
    // factor in gpu_2d_fft_c2r, makes a round trip return the original image: nx*ny /
    // (sqrt(nx*ny))^2 = 1.
    spectra_require(hcuda_complex2d_norm_inplace(d_out, nx / 2 + 1, ny, fft_norm_factor(nx, ny)), __func__, kFftModule,
                __LINE__, "spectrum normalisation failed");
    spectra_copy(out, d_out, h * sizeof(float2), cudaMemcpyDeviceToHost, __func__, kFftModule, __LINE__);
    cudaFree(d_in);
    cudaFree(d_out);
}

void gpu_2d_fft_c2r(const float2* in, float* out, int nx, int ny)
{
    const size_t m = (size_t)nx * ny, h = half_count(nx, ny);
    float2* d_in = spectra_device_alloc<float2>(h, __func__, kFftModule, __LINE__);
    float* d_out = spectra_device_alloc<float>(m, __func__, kFftModule, __LINE__);
    spectra_copy(d_in, in, h * sizeof(float2), cudaMemcpyHostToDevice, __func__, kFftModule, __LINE__);
    hcuda_2d_fft_c2r(d_in, d_out, nx, ny);
    spectra_require(hcuda_2d_divide_inplace(d_out, nx, ny, fft_norm_factor(nx, ny)), __func__, kFftModule, __LINE__,
                "image normalisation failed");
    spectra_copy(out, d_out, m * sizeof(float), cudaMemcpyDeviceToHost, __func__, kFftModule, __LINE__);
    cudaFree(d_in);
    cudaFree(d_out);
}

void gpu_2ds_fft_r2c(const float* in, float2* out, int nx, int ny, int nz)
{
    const size_t m = (size_t)nx * ny, h = half_count(nx, ny);
    // The factor, plan and both device buffers are made once for the call and reused for each of
    // the nz slices.
    const float f = fft_norm_factor(nx, ny);
    const cufftHandle plan = spectra_plan_r2c(ny, nx, __func__, kFftModule, __LINE__);
    float* d_in = spectra_device_alloc<float>(m, __func__, kFftModule, __LINE__);
    float2* d_out = spectra_device_alloc<float2>(h, __func__, kFftModule, __LINE__);
    for (int i = 0; i < nz; i++) {
        spectra_copy(d_in, in + m * i, m * sizeof(float), cudaMemcpyHostToDevice, __func__, kFftModule, __LINE__);
        spectra_exec_r2c(plan, d_in, d_out, __func__, kFftModule, __LINE__);
        spectra_require(hcuda_complex2d_norm_inplace(d_out, nx / 2 + 1, ny, f), __func__, kFftModule, __LINE__,
                    "spectrum normalisation failed");
        spectra_copy(out + h * i, d_out, h * sizeof(float2), cudaMemcpyDeviceToHost, __func__, kFftModule, __LINE__);
    }
    // One dot per call, not one per slice.
    std::printf(".");
    std::fflush(stdout);
    cufftDestroy(plan);
    cudaFree(d_in);
    cudaFree(d_out);
}

// ---------------------------------------------------------------- product and swaps

int hcuda_cx2d_multconj_norm(const float2* A, const float2* B, float2* out, int nx, int ny, float f)
{
    // The wrapper reorders the arguments: output first, then the divisor before the sizes.
    return hcuda_cxc_2d_multconj_divide(out, A, B, f, nx, ny);
}

int hcuda_cx2d_multconj_norm_inplace(float2* A, const float2* B, int nx, int ny, float f)
{
    return hcuda_cxc_2d_multconj_divide(A, A, B, f, nx, ny);
}

int hcuda_2d_swap_ccf(const float* in, float* out, int nx, int ny)
{
    LAUNCH_IMAGE_GRID(cuda_2d_swap_ccf, nx, ny, in, out, nx, ny);
}

int hcuda_2d_swap_ccf_inplace(float* a, int nx, int ny)
{
    // One thread per exchanged pair, so the grid covers only the upper ny/2 rows.
    LAUNCH_IMAGE_GRID(cuda_2d_swap_ccf_inplace, nx, ny / 2, a, nx, ny);
}

int hcuda_2d_swap_norm_ccf_inplace(float* a, int nx, int ny, float f)
{
    LAUNCH_IMAGE_GRID(cuda_2d_swap_norm_ccf_inplace, nx, ny / 2, a, nx, ny, f);
}

// ---------------------------------------------------------------- cross-correlation

int hcuda_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny)
{
    const char* func = "hcuda_x2d_ccf";
    const size_t m = (size_t)nx * ny, h = half_count(nx, ny);
    const int nxh = nx / 2 + 1;
    // The sums of squares come from the raw inputs, before any transform, and set both the zero
    // test and the divisor.
    const float saa = hcuda_fast_sumsqr(a, m);
    const float sbb = hcuda_fast_sumsqr(b, m);
    // A blank image correlates with nothing: the map is 0, not 0/0.
    if (saa == 0.0f || sbb == 0.0f) {
        spectra_require(hcuda_empty_float(out, m), func, kCcfModule, __LINE__, "clearing the map failed");
        return 0;
    }
    float2* fa = spectra_device_alloc<float2>(h, func, kCcfModule, __LINE__);
    float2* fb = spectra_device_alloc<float2>(h, func, kCcfModule, __LINE__);
    const cufftHandle fwd = spectra_plan_r2c(ny, nx, func, kCcfModule, __LINE__);
    const cufftHandle inv = spectra_plan_c2r(ny, nx, func, kCcfModule, __LINE__);
    float* copy = nullptr;
    // One copy buffer serves both inputs: a's transform is issued before b's copy reuses the
    // buffer.
    spectra_exec_r2c(fwd, hcuda_fft_input(a, m, &copy, func, kCcfModule), fa, func, kCcfModule, __LINE__);
    spectra_exec_r2c(fwd, hcuda_fft_input(b, m, &copy, func, kCcfModule), fb, func, kCcfModule, __LINE__);
    cudaFree(copy);
    // sqrt(Saa)*sqrt(Sbb) stays finite where Saa*Sbb would overflow.
    const float d = sqrtf(saa) * sqrtf(sbb) * (float)(nx * ny);
    // The product is sized by the complex array, nxh by ny, not by the real image.
    spectra_require(hcuda_cx2d_multconj_norm_inplace(fa, fb, nxh, ny, d), func, kCcfModule, __LINE__,
                "complex product failed");
    // Only with both sizes even is the in-place pairwise exchange a circular shift. The inverse
    // goes straight to out, or through a temporary buffer when out is misaligned.
    if (nx % 2 == 0 && ny % 2 == 0) {
        hcuda_fft_c2r_into(inv, fa, out, m, func, kCcfModule);
        spectra_require(hcuda_2d_swap_ccf_inplace(out, nx, ny), func, kCcfModule, __LINE__, "centring the map failed");
    } else {
        // The pairwise exchange is no circular shift for odd sizes: centre
        // through the out-of-place swap.
        float* raw = spectra_device_alloc<float>(m, func, kCcfModule, __LINE__);
        spectra_exec_c2r(inv, fa, raw, func, kCcfModule, __LINE__);
        spectra_require(hcuda_2d_swap_ccf(raw, out, nx, ny), func, kCcfModule, __LINE__, "centring the map failed");
        cudaFree(raw);
    }
    cufftDestroy(fwd);
    cufftDestroy(inv);
    cudaFree(fa);
    cudaFree(fb);
    // Failures inside the helpers end the run, so any return from here is 0.
    return 0;
}

int gpu_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny)
{
    const char* func = "gpu_x2d_ccf";
    const size_t m = (size_t)nx * ny;
    float* da = spectra_device_alloc<float>(m, func, kCcfModule, __LINE__);
    float* db = spectra_device_alloc<float>(m, func, kCcfModule, __LINE__);
    float* dc = spectra_device_alloc<float>(m, func, kCcfModule, __LINE__);
    spectra_copy(da, a, m * sizeof(float), cudaMemcpyHostToDevice, func, kCcfModule, __LINE__);
    spectra_copy(db, b, m * sizeof(float), cudaMemcpyHostToDevice, func, kCcfModule, __LINE__);
    // The means are removed on the device copies only; the caller's host images are unchanged. A
    // constant image becomes all zero, so its map is 0.
    spectra_require(hcuda_2d_sub_mean_inplace(da, nx, ny), func, kCcfModule, __LINE__, "removing the mean failed");
    spectra_require(hcuda_2d_sub_mean_inplace(db, nx, ny), func, kCcfModule, __LINE__, "removing the mean failed");
    // Its status is not checked because it returns 0 whenever it returns at all.
    hcuda_x2d_ccf(da, db, dc, nx, ny);
    spectra_copy(out, dc, m * sizeof(float), cudaMemcpyDeviceToHost, func, kCcfModule, __LINE__);
    cudaFree(da);
    cudaFree(db);
    cudaFree(dc);
    return 0;
}
