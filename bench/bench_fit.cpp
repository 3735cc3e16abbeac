// Times the CTF engine on a 1024 x 1024-box half spectrum: the per-trial
// model score, the equiphase average of both profiles, and one full
// search-and-refine (1D defocus search and 2D refinement). Kernel figures
// are medians over several runs.
#include "ctf/ctf_driver.h"
#include "ctf/ctf_epa.h"
#include "ctf/ctf_score.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Synthetic background-subtracted half spectrum of a known astigmatic CTF.
std::vector<float> synthetic_half(int box, double apix, double U, double V, double A)
{
    const int nxh = box / 2 + 1;
    const double pi = 3.14159265358979323846;
    const double l = 12.264325 / std::sqrt(300000.0 * (1.0 + 0.978466e-6 * 300000.0));
    std::vector<float> h((size_t)nxh * box);
    std::mt19937 rng(1);
    std::normal_distribution<double> nd(0.0, 0.3);
    for (int y = 0; y < box; y++)
        for (int x = 0; x < nxh; x++) {
            const double fx = x / (box * apix), fy = (y - box / 2) / (box * apix);
            const double s2 = fx * fx + fy * fy;
            const double a = std::atan2(fy, fx) - A * pi / 180;
            const double Z = U * std::cos(a) * std::cos(a) + V * std::sin(a) * std::sin(a);
            const double g = pi * l * Z * s2 - pi / 2 * 2.7e7 * l * l * l * s2 * s2;
            const double c = std::sqrt(0.99) * std::sin(g) + 0.1 * std::cos(g);
            h[(size_t)y * nxh + x] = (float)((c * c - 0.5) * std::exp(-100 * s2 / 4) + nd(rng));
        }
    return h;
}

// Median wall time in milliseconds of runs calls of f (after one warm-up).
template <class F> double median_ms(int runs, F f)
{
    f();
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(1e3 * seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

// An optional argument sets the number of timed runs of each kernel (for
// instruction counts under a profiler, 1).
int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 0;
    const int box = 1024, nxh = box / 2 + 1;
    const float apix = 1.0f;
    const std::vector<float> h = synthetic_half(box, apix, 21000, 22500, 35);
    float *spectrum = nullptr, *raw = nullptr, *model = nullptr;
    cudaMalloc(&spectrum, h.size() * sizeof(float));
    cudaMalloc(&raw, h.size() * sizeof(float));
    cudaMalloc(&model, h.size() * sizeof(float));
    cudaMemcpy(spectrum, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(raw, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice);
    std::vector<float> host(h.size());

    printf("bench_fit: %d OpenMP threads\n", omp_get_max_threads());
    // Per-trial score (band 50-4 A, as in the refinement of a 1 A/pixel micrograph).
    int trial = 0;
    float sink = 0;
    const double ts = median_ms(runs ? runs : 101, [&] {
        sink += ctf_ccc_sim_with_real_2d_half(model, spectrum, apix, nxh, box, 0, 300, 2.7f, 0.1f,
                                              21000 + (float)trial++, 22500, 35, 150, 50, 4);
    });
    printf("bench_fit: score of a %d x %d half spectrum: %.3f ms median, %.1f scores/s (checksum %g)\n", nxh, box,
           ts, 1e3 / ts, sink);
    // The same scores from the band table a refinement builds once.
    {
        const CtfBandTable table(spectrum, apix, nxh, box, 300, 2.7f, 150, 50, 4);
        float tsink = 0;
        trial = 0;
        const double tt = median_ms(runs ? runs : 101, [&] {
            tsink += table.score(model, 0, 0.1f, 21000 + (float)trial++, 22500, 35);
        });
        printf("bench_fit: score from a band table: %.3f ms median, %.1f scores/s (checksum %g)\n", tt, 1e3 / tt,
               tsink);
    }

    // What a refinement does once at its end: the normalised CCC and the CTF^2 E model.
    const double tn = median_ms(runs ? runs : 21, [&] {
        sink += ctf_ccc_normalise_2d_half(1.0f, model, spectrum, apix, nxh, box, 0, 300, 2.7f, 0.1f, 21000, 22500, 35,
                                          150, 50, 4);
        hcuda_ctf_modsquare_simulate_2d_half(model, apix, nxh, box, 0, 300, 2.7f, 0.1f, 21000, 22500, 35, 150, 50, 4);
    });
    float* scratch = nullptr;
    cudaMalloc(&scratch, h.size() * sizeof(float));
    const double tn1 = median_ms(runs ? runs : 21, [&] {
        sink += ctf_ccc_normalise_and_modsquare_2d_half(1.0f, model, scratch, spectrum, apix, nxh, box, 0, 300, 2.7f,
                                                        0.1f, 21000, 22500, 35, 150, 50, 4);
    });
    cudaFree(scratch);
    printf("bench_fit: final CCC and model of a refinement: %.3f ms median, in one pass %.3f ms\n", tn, tn1);

    // Equiphase average of the background-subtracted and raw spectra (ovs 4).
    const int ovs = 4, len = (nxh - 1) * ovs + 1;
    float *epa_bg = nullptr, *epa_raw = nullptr;
    cudaMalloc(&epa_bg, (size_t)len * sizeof(float));
    cudaMalloc(&epa_raw, (size_t)len * sizeof(float));
    const double te = median_ms(runs ? runs : 7, [&] {
        hcuda_2d_half_EPA_X_res_pair(spectrum, epa_bg, raw, epa_raw, ovs, apix, nxh, box, 300, 2.7f, 21000, 22500,
                                     35, 50, 2 * apix + 0.1f);
    });
    printf("bench_fit: equiphase average of two %d x %d half spectra (%d samples): %.1f ms median\n", nxh, box, len,
           te);
    cudaFree(epa_raw);
    cudaFree(epa_bg);

    // One full search and refinement (plain road, defaults of the run).
    ZENK_Para para;
    para.boxsize = box;
    para.apix = apix;
    CTF_INIT init{};
    para.initctf = &init;
    para.nfiles = 1;
    CTF_INFO info = ctf2d_default();
    FILE* log = tmpfile();
    const auto t0 = std::chrono::steady_clock::now();
    zenk_1D_search_2D_refine(&info, 0, host.data(), spectrum, model, raw, &para, log);
    const double tf = seconds_since(t0);
    rewind(log);
    int cycles = 0, steps = 0;
    char line[512];
    while (fgets(line, sizeof line, log)) {
        if (line[0] == 'C' && line[1] == 'y') cycles++;
        if (strncmp(line, "          ", 10) == 0 && line[10] != 'd') steps++;  // one row per step, 3-4 scores
    }
    fclose(log);
    printf("bench_fit: search and refine of a %d-box half spectrum: %.3f s, %d refinement cycles, %d steps "
           "(about %d scores)\n",
           box, tf, cycles, steps, 6 + (int)(3.5 * steps + 0.5));
    printf("bench_fit: result U %.1f V %.1f A %.2f CCC %.4f (truth 21000 22500 35)\n", info.defocus_U,
           info.defocus_V, info.angle, info.ccc);
    cudaFree(model);
    cudaFree(raw);
    cudaFree(spectrum);
    return 0;
}
