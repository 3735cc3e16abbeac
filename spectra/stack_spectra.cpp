// Amplitude spectra of a stack of equally sized device images.
#include "spectra/stack_spectra.h"

#include "common/device_fill.h"
#include "common/messages.h"
#include "common/vector_kernels.h"
#include "spectra/device_buffers.h"
#include "spectra/spectrum_kernels.h"
#include "spectra/tiled_spectrum.h"

#include <algorithm>

namespace {

const char* kModule = "cuda_fft";

// How each transformed image enters the sum.
enum class StackSum { plain, device_weights, host_weights };

// Work space of the stack sums, kept from one call to the next (a local
// refinement sums one stack per particle, all of one box size, with fewer
// images for particles near the edge): the transforms of the largest batch
// met so far, and the batched plans by member count, each made once. Stacks
// go in batches of at most the batch hint, so the buffer grows at most to
// that; only a new image size starts the work space afresh.
struct StackBatch {
    int nx = 0, ny = 0;
    int capacity = 0;                     // members the buffers hold
    float2* fft = nullptr;                // transforms of (nx/2+1)*ny values, one after another
    float* staging = nullptr;             // images of a batch that must be copied (batch_input)
    int staging_capacity = 0;
    SpectraBatchPlans plans;              // by the number of images transformed at once
};

// The work space for nx x ny images in batches of `batch`.
StackBatch& stack_batch(int nx, int ny, int batch, const char* func)
{
    static StackBatch w;
    if (w.nx != nx || w.ny != ny) {
        w.plans.clear();
        cudaFree(w.fft);
        cudaFree(w.staging);
        w = StackBatch{};
        w.nx = nx;
        w.ny = ny;
    }
    if (batch > w.capacity) {
        cudaFree(w.fft);
        w.fft = spectra_device_alloc<float2>((size_t)(nx / 2 + 1) * ny * batch, func, kModule, __LINE__);
        w.capacity = batch;
    }
    return w;
}

// The first of `count` stack images as the batched transform reads it: in
// the stack when the FFT library can take its address (an out-of-place
// transform only reads its input), else copied into the aligned staging
// buffer. Images of an odd pixel count start off the alignment every second
// image.
float* batch_input(StackBatch& b, const float* first, int count, const char* func)
{
    if (zk_fft_aligned(first)) return const_cast<float*>(first);
    const size_t m = (size_t)b.nx * b.ny;
    if (count > b.staging_capacity) {
        cudaFree(b.staging);
        b.staging = spectra_device_alloc<float>(m * b.capacity, func, kModule, __LINE__);
        b.staging_capacity = b.capacity;
    }
    spectra_copy(b.staging, first, sizeof(float) * m * count, cudaMemcpyDeviceToDevice, func, kModule, __LINE__);
    return b.staging;
}

// Clears spec and adds the centred amplitudes of the nz images of the stack.
// The images are transformed in batches straight from the stack, and
// each batch's amplitudes are added image after image in stack order, so
// every sum is the one an image-by-image loop forms.
void sum_stack_amplitudes(const float* stack, float* spec, int nx, int ny, int nz, StackSum how, const float* W,
                          const float* w, int type, const char* func)
{
    const int n = (nx / 2 + 1) * ny;
    const size_t m = (size_t)nx * ny;
    hcuda_empty_float(spec, (size_t)n);
    if (nz <= 0) return;
    const int batch = std::max(1, std::min(nz, zk_fft_batch_hint()));
    StackBatch& b = stack_batch(nx, ny, batch, func);
    for (int i0 = 0; i0 < nz; i0 += batch) {
        const int count = std::min(batch, nz - i0);
        spectra_exec_r2c(b.plans.get(count, ny, nx, 0, 0, func, kModule, __LINE__),
                         batch_input(b, stack + (size_t)i0 * m, count, func), b.fft, func, kModule, __LINE__);
        if (how == StackSum::plain) {
            hcuda_complex_mod_addto_center_swap_batch(spec, b.fft, n, count);
            continue;
        }
        for (int k = 0; k < count; k++) {
            const int i = i0 + k;
            const float2* fft = b.fft + (size_t)k * n;
            if (how == StackSum::host_weights) {
                hcuda_complex_mod_weighted_addto_center_swap(spec, fft, n, w[i]);
            } else if (type == 1) {
                float wi = 0.0f;
                cudaMemcpy(&wi, W + i, sizeof(float), cudaMemcpyDeviceToHost);
                hcuda_complex_mod_weighted_addto_center_swap(spec, fft, n, wi);
            } else if (type == 2) {
                hcuda_complex_mod_Ws_addto_center_swap(spec, fft, n, W + (size_t)i * n);
            } else {
                zk_fatal(func, kModule, __LINE__, "Unkown FFT amplitude average type");
            }
        }
    }
}

} // namespace

void hcuda_2ds_fft_r2c_amp_ave_log_subbg(const float* stack, float* spec, int nx, int ny, int nz, int conv)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::plain, nullptr, nullptr, 0,
                         "hcuda_2ds_fft_r2c_amp_ave_log_subbg");
    hcuda_2d_fft_amp_log_subbg_inplace(spec, nx, ny, conv);
}

void hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(const float* stack, float* spec, int nx, int ny, int nz, int conv,
                                                  const float* W, int type)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::device_weights, W, nullptr, type,
                         "hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg");
    hcuda_2d_fft_amp_log_subbg_inplace(spec, nx, ny, conv);
}

void hcuda_2ds_fft_r2c_amp_ave(const float* stack, float* spec, int nx, int ny, int nz)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::plain, nullptr, nullptr, 0, "hcuda_2ds_fft_r2c_amp_ave");
}

void hcuda_2ds_fft_r2c_amp_ave_log(const float* stack, float* spec, int nx, int ny, int nz)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::plain, nullptr, nullptr, 0,
                         "hcuda_2ds_fft_r2c_amp_ave_log");
    hcuda_logf_inplace(spec, (size_t)(nx / 2 + 1) * ny);
}

void hcuda_2ds_fft_r2c_amp_weighted_ave(const float* stack, float* spec, int nx, int ny, int nz, const float* w)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::host_weights, nullptr, w, 0,
                         "hcuda_2ds_fft_r2c_amp_weighted_ave");
}

void hcuda_2ds_fft_r2c_amp_weighted_ave_log(const float* stack, float* spec, int nx, int ny, int nz, const float* w)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::host_weights, nullptr, w, 0,
                         "hcuda_2ds_fft_r2c_amp_weighted_ave_log");
    hcuda_logf_inplace(spec, (size_t)(nx / 2 + 1) * ny);
}

void hcuda_2ds_fft_r2c_amp_ave_sqrt(const float* stack, float* spec, int nx, int ny, int nz)
{
    sum_stack_amplitudes(stack, spec, nx, ny, nz, StackSum::plain, nullptr, nullptr, 0,
                         "hcuda_2ds_fft_r2c_amp_ave_sqrt");
    hcuda_sqrtf_inplace(spec, (size_t)(nx / 2 + 1) * ny);
}

void hcuda_2ds_fft_r2c_logmod(const float* stack, float* out, int nx, int ny, int nz)
{
    const char* func = "hcuda_2ds_fft_r2c_logmod";
    const int n = (nx / 2 + 1) * ny;
    const size_t m = (size_t)nx * ny;
    const cufftHandle plan = spectra_plan_r2c(ny, nx, func, kModule, __LINE__);
    float* image = spectra_device_alloc<float>(m, func, kModule, __LINE__);
    float2* fft = spectra_device_alloc<float2>((size_t)n, func, kModule, __LINE__);
    for (int i = 0; i < nz; i++) {
        cudaMemcpy(image, stack + (size_t)i * m, sizeof(float) * m, cudaMemcpyDeviceToDevice);
        spectra_exec_r2c(plan, image, fft, func, kModule, __LINE__);
        hcuda_complex_logmod(fft, out + (size_t)i * n, n);
    }
    cufftDestroy(plan);
    cudaFree(image);
    cudaFree(fft);
}

int hcuda_c2ds_ave(float2* out, const float2* in, int nx, int ny, int nz)
{
    ZK_LAUNCH(cuda_c2ds_ave, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(out, in, nx, ny, nz);
    return cudaDeviceSynchronize();
}

int hcuda_c2ds_fftout_r2c_ave(float2* out, const float2* in, int nx, int ny, int nz)
{
    return hcuda_c2ds_ave(out, in, nx, ny, nz);
}

void gpu_c2ds_ave(float2* out, const float2* in, int nx, int ny, int nz)
{
    const size_t m = (size_t)nx * ny;
    const size_t total = m * (size_t)(nz > 0 ? nz : 0);
    float2* din = spectra_device_alloc<float2>(total, "gpu_c2ds_ave", kModule, __LINE__);
    float2* dout = spectra_device_alloc<float2>(m, "gpu_c2ds_ave", kModule, __LINE__);
    if (total > 0) cudaMemcpy(din, in, sizeof(float2) * total, cudaMemcpyHostToDevice);
    hcuda_c2ds_ave(dout, din, nx, ny, nz);
    cudaMemcpy(out, dout, sizeof(float2) * m, cudaMemcpyDeviceToHost);
    cudaFree(din);
    cudaFree(dout);
}

void cpu_2ds_fftout_r2c_ave(const float2* in, float2* out, int nx, int ny, int nz)
{
    const size_t m = (size_t)nx * ny;
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            const size_t idx = (size_t)y * nx + x;
            float sr = 0.0f, si = 0.0f;
            for (int k = 0; k < nz; k++) {
                sr = sr + in[(size_t)k * m + idx].x;
                si = si + in[(size_t)k * m + idx].y;
            }
            out[idx] = make_float2(sr / (float)nz, si / (float)nz);
        }
}
