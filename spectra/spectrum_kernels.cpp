// Launchers of the spectrum and FFT-layout kernels.
#include "spectra/spectrum_kernels.h"

namespace {
// Negative element counts are treated as 0 before zk_blocks_1d.
inline unsigned blocks_1d(int n) { return zk_blocks_1d(n > 0 ? (size_t)n : 0); }
}

int hcuda_complex_mod(const float2* in, float* out, int n)
{
    // One thread per complex value; the kernel guards i < n, so the last block may be partial.
    ZK_LAUNCH(cuda_complex_mod, blocks_1d(n), 1024, 0)(in, out, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_mod_square(const float2* in, float* out, int n)
{
    ZK_LAUNCH(cuda_complex_mod_square, blocks_1d(n), 1024, 0)(in, out, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_logmod(const float2* in, float* out, int n)
{
    ZK_LAUNCH(cuda_complex_logmod, blocks_1d(n), 1024, 0)(in, out, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_logmod_forced_positive(const float2* in, float* out, int n)
{
    ZK_LAUNCH(cuda_complex_logmod_forced_positive, blocks_1d(n), 1024, 0)(in, out, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_mod_center_swap(float* out, const float2* in, int n)
{
    ZK_LAUNCH(cuda_complex_mod_center_swap, blocks_1d(n), 1024, 0)(out, in, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_mod_addto_center_swap(float* acc, const float2* in, int n)
{
    ZK_LAUNCH(cuda_complex_mod_addto_center_swap, blocks_1d(n), 1024, 0)(acc, in, n);
    return cudaDeviceSynchronize();
}

int hcuda_complex_mod_addto_center_swap_batch(float* acc, const float2* in, int n, int count)
{
    // Values per thread: one on a GPU, a vector loop's worth on the host.
    const int per = zk_device_memory_is_host ? 2048 : 1;
    // Example n = 5: h = 2 and lo = 3, so in[0..3) adds to acc[2..5) and in[3..5) adds to
    // acc[0..2). These are the same targets hd_center_swap_index gives for i = 0 and i = 3.
    const int h = n / 2, lo = n - h;  // in[0, lo) -> acc[h, n); in[lo, n) -> acc[0, h)
    // Blocks are sized for lo, the longer run (lo >= h), so the same count covers both launches;
    // threads whose start passes the run's end add nothing.
    const unsigned blocks = zk_blocks_1d((size_t)(lo + per - 1) / per, 256);
    // dist = n: the count transforms are packed n values apart, and each thread adds them to its
    // run in member order.
    ZK_LAUNCH(cuda_complex_mod_addto_runs, blocks, 256, 0)(acc + h, in, lo, n, count, per);
    // n = 1 gives h = 0, so the second run is skipped. The two runs write disjoint ranges of acc.
    if (h > 0) ZK_LAUNCH(cuda_complex_mod_addto_runs, blocks, 256, 0)(acc, in + lo, h, n, count, per);
    return cudaDeviceSynchronize();
}

int hcuda_complex_mod_weighted_addto_center_swap(float* acc, const float2* in, int n, float w)
{
    ZK_LAUNCH(cuda_complex_mod_weighted_addto_center_swap, blocks_1d(n), 1024, 0)(acc, in, n, w);
    return cudaDeviceSynchronize();
}

// W is indexed at the destination j, so it must already be centred like acc.
int hcuda_complex_mod_Ws_addto_center_swap(float* acc, const float2* in, int n, const float* W)
{
    ZK_LAUNCH(cuda_complex_mod_Ws_addto_center_swap, blocks_1d(n), 1024, 0)(acc, in, n, W);
    return cudaDeviceSynchronize();
}

int hcuda_complex_logmod_center_swap(float* out, const float2* in, int n)
{
    ZK_LAUNCH(cuda_complex_logmod_center_swap, blocks_1d(n), 1024, 0)(out, in, n);
    return cudaDeviceSynchronize();
}

// The 2-D launchers cover the named extent with 16 x 16 blocks from spectra_grid_2d.
int hcuda_complex2d_center_swap(float2* out, const float2* in, int nx, int ny)
{
    ZK_LAUNCH(cuda_complex2d_center_swap, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(out, in, nx, ny);
    return cudaDeviceSynchronize();
}

int hcuda_complex2d_center_swap_norm(float2* out, const float2* in, int nx, int ny, float f)
{
    ZK_LAUNCH(cuda_complex2d_center_swap_norm, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(out, in, nx, ny, f);
    return cudaDeviceSynchronize();
}

int hcuda_complex2d_norm(float2* out, const float2* in, int nx, int ny, float f)
{
    ZK_LAUNCH(cuda_complex2d_norm, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(out, in, nx, ny, f);
    return cudaDeviceSynchronize();
}

int hcuda_complex2d_norm_inplace(float2* a, int nx, int ny, float f)
{
    ZK_LAUNCH(cuda_complex2d_norm_inplace, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(a, nx, ny, f);
    return cudaDeviceSynchronize();
}

// Only the (nx/2 + 1) x ny half extent is launched; each thread reads one element of the full
// plane.
int hcuda_2d_fft_amp_full2half(float* half, const float* full, int nx, int ny)
{
    ZK_LAUNCH(cuda_2d_fft_amp_full2half, spectra_grid_2d(nx / 2 + 1, ny), dim3(16, 16), 0)(half, full, nx, ny);
    return cudaDeviceSynchronize();
}

// Every full-plane element gets a thread; columns left of nx/2 - 1 read the Friedel mate.
int hcuda_2d_fft_amp_half2full(float* full, const float* half, int nx, int ny)
{
    ZK_LAUNCH(cuda_2d_fft_amp_half2full, spectra_grid_2d(nx, ny), dim3(16, 16), 0)(full, half, nx, ny);
    return cudaDeviceSynchronize();
}
