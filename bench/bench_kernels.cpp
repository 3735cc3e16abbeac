// Times the GPU layer's hot kernels on the host backend against a plain
// single-threaded loop and an OpenMP loop over the same 16M floats.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/device_fill.h"
#include "common/reductions.h"
#include "common/vector_kernels.h"

namespace {

// 16 << 20 is 16,777,216 floats, 64 MiB per array. Three device arrays and three host arrays of
// this size are held at once.
const size_t kN = size_t(16) << 20;
const int kReps = 30;

// Shortest wall time in milliseconds (the least disturbed by other load) of kReps runs of f (prepare runs untimed first).
double time_ms(const std::function<void()>& f, const std::function<void()>& prepare = [] {})
{
    std::vector<double> t;
    prepare();
    f();  // warm-up
    for (int r = 0; r < kReps; ++r) {
        prepare();
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t.front();
}

// A plain/layer ratio above 1 means the layer beat the single-threaded loop. A layer/OpenMP ratio
// above 1 means the OpenMP loop beat the layer.
void report(const char* what, double layer, double plain, double omp)
{
    std::printf("%-34s layer %8.3f ms   plain %8.3f ms   OpenMP %8.3f ms   plain/layer %5.2f   layer/OpenMP %5.2f\n",
                what, layer, plain, omp, plain / layer, layer / omp);
}

// Each sum is stored to this volatile, so the compiler cannot drop the summing loops as unused.
volatile float g_sink;

} // namespace

int main()
{
    std::printf("bench_kernels: %zu floats, %d OpenMP threads, best of %d runs\n", kN, omp_get_max_threads(), kReps);
    std::vector<float> a(kN), b(kN);
    // a cycles through 0 to 0.999 and b through 0 to 1.552, so the mean of b is about 0.776.
    for (size_t i = 0; i < kN; ++i) {
        a[i] = float(i % 1000) * 0.001f;
        b[i] = float(i % 777) * 0.002f;
    }
    float *da = nullptr, *db = nullptr, *dw = nullptr;
    cudaMalloc(&da, kN * sizeof(float));
    cudaMalloc(&db, kN * sizeof(float));
    cudaMalloc(&dw, kN * sizeof(float));
    memcpy_H2D(da, a.data(), kN * sizeof(float));
    memcpy_H2D(db, b.data(), kN * sizeof(float));
    // The host loops write ha and hw, leaving a and b unchanged. Every timed run of the add adds b
    // again, so da and ha keep growing from run to run.
    std::vector<float> ha = a, hw(kN);
    float* pa = ha.data();
    const float* pb = b.data();
    float* pw = hw.data();

    // dst += src
    {
        // The layer works on the device copies da and db; the other two loops work on the host
        // copies.
        const double layer = time_ms([&] { hcuda_addto_float(da, db, kN); });
        const double plain = time_ms([&] { for (size_t i = 0; i < kN; ++i) pa[i] = pa[i] + pb[i]; });
        const double omp = time_ms([&] {
#pragma omp parallel for simd schedule(static)
            for (size_t i = 0; i < kN; ++i) pa[i] = pa[i] + pb[i];
        });
        report("hcuda_addto_float", layer, plain, omp);
    }
    // dst = src * a + b, fused
    {
        const double layer = time_ms([&] { hcuda_multi_add(dw, db, kN, 1.5f, 0.25f); });
        const double plain = time_ms([&] { for (size_t i = 0; i < kN; ++i) pw[i] = std::fmaf(pb[i], 1.5f, 0.25f); });
        const double omp = time_ms([&] {
#pragma omp parallel for simd schedule(static)
            for (size_t i = 0; i < kN; ++i) pw[i] = std::fmaf(pb[i], 1.5f, 0.25f);
        });
        report("hcuda_multi_add", layer, plain, omp);
    }
    // Sum of the array (working copy refreshed before each run, untimed)
    {
        float s_layer = 0, s_plain = 0, s_omp = 0;
        // The in-place sum overwrites its input. The prepare step copies db back into dw before
        // each run, outside the timed span.
        const double layer = time_ms([&] { s_layer = hcuda_fast_sum_inplace(dw, kN); },
                                     [&] { memcpy_D2D(dw, db, kN * sizeof(float)); });
        const double plain = time_ms([&] {
            float s = 0;
            for (size_t i = 0; i < kN; ++i) s += pb[i];
            s_plain = s;
        });
        const double omp = time_ms([&] {
            float s = 0;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
            for (size_t i = 0; i < kN; ++i) s += pb[i];
            s_omp = s;
        });
        report("hcuda_fast_sum_inplace", layer, plain, omp);
        // This is a double-precision reference for the float results. The float running sum of
        // about 1.3e7 passes 2^23, where float spacing is 1, so each term below 1.552 is rounded
        // heavily in the plain loop.
        double exact = 0;
        for (size_t i = 0; i < kN; ++i) exact += b[i];
        std::printf("  sums: layer %.6e  plain loop %.6e  OpenMP %.6e  double %.6e\n", s_layer, s_plain, s_omp, exact);
    }
    {
        // This form keeps its input, so no refill is needed between runs.
        const double layer = time_ms([&] { g_sink = hcuda_fast_sum(db, kN); });
        const double plain = time_ms([&] {
            float s = 0;
            for (size_t i = 0; i < kN; ++i) s += pb[i];
            g_sink = s;
        });
        const double omp = time_ms([&] {
            float s = 0;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
            for (size_t i = 0; i < kN; ++i) s += pb[i];
            g_sink = s;
        });
        report("hcuda_fast_sum (keeps input)", layer, plain, omp);
    }
    // One half spectrum of a 512-pixel box, the size a CTF trial score sums.
    {
        // 512 * 257 = 131,584 floats, the half spectrum of a 512 box (512/2 + 1 columns by 512
        // rows).
        const size_t m = size_t(512) * 257;
        const double layer = time_ms([&] { g_sink = hcuda_fast_sum_inplace(dw, m); },
                                     [&] { memcpy_D2D(dw, db, m * sizeof(float)); });
        const double plain = time_ms([&] {
            float s = 0;
            for (size_t i = 0; i < m; ++i) s += pb[i];
            g_sink = s;
        });
        const double omp = time_ms([&] {
            float s = 0;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
            for (size_t i = 0; i < m; ++i) s += pb[i];
            g_sink = s;
        });
        report("hcuda_fast_sum_inplace, 512x257", layer, plain, omp);
    }
    cudaFree(da);
    cudaFree(db);
    cudaFree(dw);
    return 0;
}
