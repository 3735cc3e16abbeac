// Times the tiled amplitude spectrum of a 4096 x 4096 micrograph with box
// 1024, step 512 and background box 85, per step: tiles and FFTs, log,
// background; then the two-output form as a whole, and the background box
// mean (with --plain also against a plain window sum for comparison).
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/vector_kernels.h"
#include "platform/zk_gpu.h"
#include "spectra/box_mean.h"
#include "spectra/spectrum_kernels.h"
#include "spectra/tiled_spectrum.h"

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F> double best_of(int reps, F f)
{
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        const double t0 = now_s();
        f();
        const double t = now_s() - t0;
        if (t < best) best = t;
    }
    return best;
}

// The window sum written out directly, parallel over rows.
void plain_box_mean(const float* in, float* out, int nx, int ny, int conv)
{
    const int h = conv / 2;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            float s = 0.f;
            int c = 0;
            for (int v = (y - h > 0 ? y - h : 0); v < (y + h < ny ? y + h : ny); v++)
                for (int u = (x - h > 0 ? x - h : 0); u < (x + h < nx ? x + h : nx); u++) {
                    s += in[(size_t)v * nx + u];
                    c++;
                }
            out[(size_t)y * nx + x] = s / (float)c;
        }
}

} // namespace

int main(int argc, char** argv)
{
    // --plain also times the plain window sum (slow); a number sets the runs per step.
    bool plain = false;
    int reps = 3;
    for (int a = 1; a < argc; a++) {
        if (std::string(argv[a]) == "--plain") plain = true;
        else if (std::atoi(argv[a]) > 0) reps = std::atoi(argv[a]);
    }
    const int N = 4096, B = 1024, step = 512, conv = 85;
    const size_t n = (size_t)(B / 2 + 1) * B;
    std::vector<float> img((size_t)N * N);
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.f, 1.f);
    for (auto& v : img) v = d(g);

    float *mic, *spec, *raw, *full, *bg;
    cudaMalloc(&mic, sizeof(float) * img.size());
    cudaMalloc(&spec, sizeof(float) * n);
    cudaMalloc(&raw, sizeof(float) * n);
    cudaMalloc(&full, sizeof(float) * B * B);
    cudaMalloc(&bg, sizeof(float) * B * B);
    cudaMemcpy(mic, img.data(), sizeof(float) * img.size(), cudaMemcpyHostToDevice);

    // The first call also allocates its work space and makes its FFT plans.
    const double t_first =
        best_of(1, [&] { hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(mic, spec, raw, N, N, B, B, step, conv); });

    const double t_tiles = best_of(reps, [&] { hcuda_2d_gridfft_r2c_amp_ave(mic, raw, N, N, B, B, step, conv); });
    const double t_log = best_of(reps, [&] {
        cudaMemcpy(spec, raw, sizeof(float) * n, cudaMemcpyDeviceToDevice);
        hcuda_logf_inplace(spec, n);
    });
    cudaMemcpy(raw, spec, sizeof(float) * n, cudaMemcpyDeviceToDevice);
    const double t_bg = best_of(reps, [&] { hcuda_2d_fft_amp_subbg(spec, raw, B, B, conv); });
    const double t_all =
        best_of(reps, [&] { hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(mic, spec, raw, N, N, B, B, step, conv); });

    // The box mean alone, from tables and as a plain window sum.
    std::vector<float> h_full((size_t)B * B), h_out((size_t)B * B);
    hcuda_2d_fft_amp_half2full(full, raw, B, B);
    cudaMemcpy(h_full.data(), full, sizeof(float) * h_full.size(), cudaMemcpyDeviceToHost);
    const double t_box = best_of(reps, [&] { hcuda_2d_convolution_by_box(full, bg, B, B, conv, conv); });
    const double t_plain = plain ? best_of(1, [&] { plain_box_mean(h_full.data(), h_out.data(), B, B, conv); }) : 0.0;

    std::printf("tiled spectrum %dx%d, box %d, step %d, conv %d (%d tiles)\n", N, N, B, step, conv,
                ((N - B) / step + 1) * ((N - B) / step + 1));
    std::printf("  two-output form, first call      %8.2f ms (work space and plans made)\n", 1e3 * t_first);
    std::printf("  tiles and FFTs (sum only)        %8.2f ms\n", 1e3 * t_tiles);
    std::printf("  log of the sum                   %8.2f ms\n", 1e3 * t_log);
    std::printf("  background (expand, box mean, subtract, fold) %8.2f ms\n", 1e3 * t_bg);
    std::printf("  two-output form, whole           %8.2f ms\n", 1e3 * t_all);
    std::printf("  box mean from summed-area tables %8.2f ms\n", 1e3 * t_box);
    if (plain) std::printf("  box mean as a plain window sum   %8.2f ms (OpenMP loop, for comparison)\n", 1e3 * t_plain);

    cudaFree(mic);
    cudaFree(spec);
    cudaFree(raw);
    cudaFree(full);
    cudaFree(bg);
    return 0;
}
