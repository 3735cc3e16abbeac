// Fourier band filters on half spectra, device images, host images and files.
#include "toolkit/band_filter.h"
#include "toolkit/tool_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/messages.h"
#include "common/numerics.h"
#include "common/value_checks.h"
#include "io/mrcfile.h"
#include "spectra/device_buffers.h"
#include "spectra/image_launch.h"
#include "toolkit/fft_wrappers.h"
#include "toolkit/shrink_pad.h"

namespace {

const char* kModule = "img_filter";

// Fourier radius of resolution R (A) in an n-pixel image of pixel size apix.
ZK_HD float hd_resolution_radius(int n, float apix, float R) { return (float)n * apix / R; }

// Radius of element (x, y) of the half spectrum of an n x n image.
ZK_HD float hd_half_spectrum_radius(int x, int y, int n)
{
    const int ky = hd_fft_row_freq(y, n);
    return sqrtf((float)(x * x + ky * ky));
}

// Applies a weight to one element: 0 stores 0 in both parts, 1 leaves it.
ZK_HD void hd_weigh_element(float2* data, unsigned i, float w)
{
    if (w == 0.0f) {
        data[i] = make_float2(0.0f, 0.0f);
    } else if (w != 1.0f) {
        const float2 v = data[i];
        data[i] = make_float2(v.x * w, v.y * w);
    }
}

} // namespace

// ---------------------------------------------------------------- kernels
// One thread per element of the (n/2+1) x n half spectrum, in place.

#define HALF_SPECTRUM_ELEMENT                                              \
    const unsigned x = (unsigned)ZK_GLOBAL_X, y = (unsigned)ZK_GLOBAL_Y;   \
    const unsigned nxh = (unsigned)(n / 2 + 1);                            \
    const unsigned i = y * nxh + x;                                        \
    if (x < nxh && y < (unsigned)n)

ZK_KERNEL(cuda_c2d_bandpass_sharp, float2* data, int n, float apix, float R1, float R2)
{
    HALF_SPECTRUM_ELEMENT {
        const float rl = hd_resolution_radius(n, apix, R1 > R2 ? R1 : R2);
        const float rh = hd_resolution_radius(n, apix, R1 > R2 ? R2 : R1);
        const float r = hd_half_spectrum_radius((int)x, (int)y, n);
        hd_weigh_element(data, i, (r < rl || r > rh) ? 0.0f : 1.0f);
    }
}

ZK_KERNEL(cuda_c2d_bandpass_softR, float2* data, int n, float apix, float R1, float R2, float width)
{
    HALF_SPECTRUM_ELEMENT {
        const float rl = hd_resolution_radius(n, apix, R1 > R2 ? R1 : R2);
        const float rh = hd_resolution_radius(n, apix, R1 > R2 ? R2 : R1);
        const float r = hd_half_spectrum_radius((int)x, (int)y, n);
        float w = 1.0f;
        if (r < rl || r > rh + width)
            w = 0.0f;
        else if (r > rh)
            w = guasf(r - rh, width / 3.0f);
        hd_weigh_element(data, i, w);
    }
}

ZK_KERNEL(cuda_c2d_bandpass_guas, float2* data, int n, float apix, float R1, float R2)
{
    HALF_SPECTRUM_ELEMENT {
        const float rl = hd_resolution_radius(n, apix, R1 > R2 ? R1 : R2);
        const float rh = hd_resolution_radius(n, apix, R1 > R2 ? R2 : R1);
        const float r = hd_half_spectrum_radius((int)x, (int)y, n);
        const float fnxh = (float)nxh;
        const float w = (r < rl || r > rh) ? 0.0f : guasf(r, rh / 3.0f) * guasf(fnxh - r, (fnxh - rl) / 3.0f);
        hd_weigh_element(data, i, w);
    }
}

ZK_KERNEL(cuda_c2d_lowpass_sharp, float2* data, int n, float apix, float R)
{
    HALF_SPECTRUM_ELEMENT {
        const float r = hd_half_spectrum_radius((int)x, (int)y, n);
        hd_weigh_element(data, i, r > hd_resolution_radius(n, apix, R) ? 0.0f : 1.0f);
    }
}

ZK_KERNEL(cuda_c2d_highpass_sharp, float2* data, int n, float apix, float R)
{
    HALF_SPECTRUM_ELEMENT {
        const float r = hd_half_spectrum_radius((int)x, (int)y, n);
        hd_weigh_element(data, i, r < hd_resolution_radius(n, apix, R) ? 0.0f : 1.0f);
    }
}

// ---------------------------------------------------------------- device images

namespace {

enum class Band { sharp, softR, guas, low, high };

// One filter: its kind and limits (R2 and width unused by some kinds).
struct BandFilter {
    Band kind;
    float apix, R1, R2, width;
};

// Filters the half spectrum of an n x n image in place.
void apply_band(float2* spec, int n, const BandFilter& f, const char* func)
{
    const dim3 grid = image_grid(n / 2 + 1, n), block(16, 16);
    switch (f.kind) {
    case Band::sharp: ZK_LAUNCH(cuda_c2d_bandpass_sharp, grid, block, 0)(spec, n, f.apix, f.R1, f.R2); break;
    case Band::softR: ZK_LAUNCH(cuda_c2d_bandpass_softR, grid, block, 0)(spec, n, f.apix, f.R1, f.R2, f.width); break;
    case Band::guas: ZK_LAUNCH(cuda_c2d_bandpass_guas, grid, block, 0)(spec, n, f.apix, f.R1, f.R2); break;
    case Band::low: ZK_LAUNCH(cuda_c2d_lowpass_sharp, grid, block, 0)(spec, n, f.apix, f.R1); break;
    case Band::high: ZK_LAUNCH(cuda_c2d_highpass_sharp, grid, block, 0)(spec, n, f.apix, f.R1); break;
    }
    spectra_require(cudaDeviceSynchronize(), func, kModule, __LINE__, "filter kernel failed");
}

// Forward transform, filter, inverse transform into out (n^2 times the
// filtered image); in and out may be the same buffer.
void filter_plain(const float* in, float* out, int n, const BandFilter& f, const char* func)
{
    float2* spec = spectra_device_alloc<float2>((size_t)(n / 2 + 1) * n, func, kModule, __LINE__);
    hcuda_2d_fft_r2c(in, spec, n, n);
    apply_band(spec, n, f, func);
    hcuda_2d_fft_c2r(spec, out, n, n);
    cudaFree(spec);
}

// The same on the 2n x 2n mirror-padded image, whose periodic repetition has
// no jumps at the edges; radii scale with 2n, so the resolutions stay. The
// top-left n x n of the result (4n^2 times the filtered image) goes to out.
void filter_mirror_padded(const float* in, float* out, int n, const BandFilter& f, const char* func)
{
    const int m = 2 * n;
    float* pad = spectra_device_alloc<float>((size_t)m * m, func, kModule, __LINE__);
    spectra_require(hcuda_2d_mirror_pad(pad, in, n, n), func, kModule, __LINE__, "mirror padding failed");
    float2* spec = spectra_device_alloc<float2>((size_t)(n + 1) * m, func, kModule, __LINE__);
    hcuda_2d_fft_r2c(pad, spec, m, m);
    apply_band(spec, m, f, func);
    hcuda_2d_fft_c2r(spec, pad, m, m);
    spectra_require(hcuda_2d_mirror_pad_inv(out, pad, n, n), func, kModule, __LINE__, "cropping failed");
    cudaFree(spec);
    cudaFree(pad);
}

// Host image in, host image out, through one device buffer.
void filter_host(float* out, const float* in, int n, const BandFilter& f, bool mirror_pad, const char* func)
{
    const size_t count = (size_t)n * n;
    float* d = spectra_device_alloc<float>(count, func, kModule, __LINE__);
    spectra_copy(d, in, count * sizeof(float), cudaMemcpyHostToDevice, func, kModule, __LINE__);
    if (mirror_pad)
        filter_mirror_padded(d, d, n, f, func);
    else
        filter_plain(d, d, n, f, func);
    spectra_copy(out, d, count * sizeof(float), cudaMemcpyDeviceToHost, func, kModule, __LINE__);
    cudaFree(d);
}

} // namespace

void hcuda_2d_bandpass_sharp(const float* in, float* out, int n, float apix, float R1, float R2)
{
    filter_plain(in, out, n, BandFilter{Band::sharp, apix, R1, R2, 0.0f}, __func__);
}

void hcuda_2d_bandpass_sharp_inplace(float* image, int n, float apix, float R1, float R2)
{
    hcuda_2d_bandpass_sharp(image, image, n, apix, R1, R2);
}

void hcuda_2d_bandpass_softR(const float* in, float* out, int n, float apix, float R1, float R2, float width)
{
    filter_plain(in, out, n, BandFilter{Band::softR, apix, R1, R2, width}, __func__);
}

void hcuda_2d_bandpass_softR_inplace(float* image, int n, float apix, float R1, float R2, float width)
{
    hcuda_2d_bandpass_softR(image, image, n, apix, R1, R2, width);
}

void hcuda_2d_bandpass_softR_mpad(const float* in, float* out, int n, float apix, float R1, float R2, float width)
{
    filter_mirror_padded(in, out, n, BandFilter{Band::softR, apix, R1, R2, width}, __func__);
}

void hcuda_2d_bandpass_softR_mpad_inplace(float* image, int n, float apix, float R1, float R2, float width)
{
    hcuda_2d_bandpass_softR_mpad(image, image, n, apix, R1, R2, width);
}

void hcuda_2d_bandpass_guas(const float* in, float* out, int n, float apix, float R1, float R2)
{
    filter_plain(in, out, n, BandFilter{Band::guas, apix, R1, R2, 0.0f}, __func__);
}

void hcuda_2d_bandpass_guas_inplace(float* image, int n, float apix, float R1, float R2)
{
    hcuda_2d_bandpass_guas(image, image, n, apix, R1, R2);
}

void hcuda_2d_bandpass_guas_mpad(const float* in, float* out, int n, float apix, float R1, float R2)
{
    filter_mirror_padded(in, out, n, BandFilter{Band::guas, apix, R1, R2, 0.0f}, __func__);
}

void hcuda_2d_bandpass_guas_mpad_inplace(float* image, int n, float apix, float R1, float R2)
{
    hcuda_2d_bandpass_guas_mpad(image, image, n, apix, R1, R2);
}

void hcuda_2d_lowpass_sharp(const float* in, float* out, int n, float apix, float R)
{
    filter_plain(in, out, n, BandFilter{Band::low, apix, R, R, 0.0f}, __func__);
}

void hcuda_c2d_highpass_sharp(const float* in, float* out, int n, float apix, float R)
{
    filter_plain(in, out, n, BandFilter{Band::high, apix, R, R, 0.0f}, __func__);
}

// ---------------------------------------------------------------- host images

void gpu_2d_bandpass_sharp_inplace(float* image, int n, float apix, float R1, float R2)
{
    filter_host(image, image, n, BandFilter{Band::sharp, apix, R1, R2, 0.0f}, false, __func__);
}

void gpu_2d_bandpass_softR_inplace(float* image, int n, float apix, float R1, float R2, float width)
{
    const BandFilter f{width < 1.0f ? Band::sharp : Band::softR, apix, R1, R2, width};
    filter_host(image, image, n, f, false, __func__);
}

void gpu_2d_bandpass_guas_inplace(float* image, int n, float apix, float R1, float R2)
{
    filter_host(image, image, n, BandFilter{Band::guas, apix, R1, R2, 0.0f}, false, __func__);
}

void gpu_2d_bandpass_guas_mpad(float* out, const float* in, int n, float apix, float R1, float R2)
{
    filter_host(out, in, n, BandFilter{Band::guas, apix, R1, R2, 0.0f}, true, __func__);
}

void gpu_2d_bandpass_guas_mpad_inplace(float* image, int n, float apix, float R1, float R2)
{
    gpu_2d_bandpass_guas_mpad(image, image, n, apix, R1, R2);
}

// ---------------------------------------------------------------- file tool

int mrcf_2d_bandpass(const char* in_path, const char* out_path, float apix, float R1, float R2, float width, int type)
try {
    const char* func = "mrcf_2d_bandpass";
    // What the chosen filter reads must be usable numbers: a pixel size of 0
    // or one that is not a number would fill the image with NaN.
    if (type >= 1 && type <= 4) {
        zk_require_positive(func, kModule, __LINE__, "pixel size", apix);
        zk_require_finite(func, kModule, __LINE__, "band limit R1", R1);
        zk_require_finite(func, kModule, __LINE__, "band limit R2", R2);
    }
    if (type == 2) zk_require_finite(func, kModule, __LINE__, "soft edge width", width);
    refuse_output_over_input(in_path, out_path, func, kModule);
    toolf_require_readable_input(in_path, func, kModule);
    MRC_HEAD* head = get_mrcf_head(in_path);
    if (head->nx != head->ny) zk_fatal(func, kModule, __LINE__, "Can not do band-pass on rectangle data. Must be square.");
    int read = 0;
    float* data = get_mrcf_data_all(in_path, &read);
    if (!data) tool_memory_failed(func, kModule);
    mrc_require_read(read, in_path, func, kModule);
    const int n = head->nx;
    switch (type) {
    case 1: gpu_2d_bandpass_guas_inplace(data, n, apix, R1, R2); break;
    case 2: gpu_2d_bandpass_softR_inplace(data, n, apix, R1, R2, width); break;
    case 3: gpu_2d_bandpass_sharp_inplace(data, n, apix, R1, R2); break;
    case 4: gpu_2d_bandpass_guas_mpad_inplace(data, n, apix, R1, R2); break;
    default: break;
    }
    // The data are floats now, whatever the input's mode was; the writer
    // sets the statistics from them.
    mrc_set_head_mode(head, MRC_MODE_FLOAT);
    mrc_set_head_grid(*head, head->nx, head->ny, head->nz, mrc_pixel_size(*head));
    tool_require_written(mrcf_write_head_data(out_path, head, data), out_path, func, kModule);
    std::free(data);
    mrc_delete_head(head);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}
