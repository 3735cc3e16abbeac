// Host operations of the CTF library: the double-precision full-plane
// simulation, the peak-and-trough diagnostic of a radial profile and the
// simulated-CTF image writer.
#include "ctf/ctf_host.h"

#include "common/curve_fit.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/statistics.h"
#include "common/value_checks.h"
#include "io/mrc_data.h"
#include "io/mrc_head.h"
#include "platform/zk_threads.h"
#include "spectra/device_buffers.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

const char* const kModule = "ctf";
const double kPi = 3.141592653589793;

// An index bound (int) x kept inside [lo, hi]; the clamp is done in double so
// that infinite, negative or not-a-number bounds never reach the conversion.
int clamp_index(double x, int lo, int hi)
{
    if (!(x >= (double)lo)) return lo;
    if (x > (double)hi) return hi;
    return (int)x;
}

} // namespace

void host_ctf_simulate_2d(float* out, float apix, int nx, int ny, float P, float kV, float Cs, float ac,
                          float U, float V, float A, float B, float resL, float resH)
{
    const double Vv = 1000.0 * (double)kV;
    const double lambda = 12.2643247 / std::sqrt(Vv * (1.0 + 0.978466e-6 * Vv));
    const double c2 = kPi * lambda;
    const double c4 = (kPi / 2.0) * ((double)Cs * 1e7) * lambda * lambda * lambda;
    const double ac_sin = (double)std::sqrt(1.0f - ac * ac);
    const double width = (double)((float)nx * apix);
    const double sL = 1.0 / (double)resL, sH = 1.0 / (double)resH;
    const double a = (double)A * kPi / 180.0, p = (double)P * kPi / 180.0;
    // Rows in one stretch per thread for a large image; each pixel is its own
    // computation, so how the rows are shared changes no value.
    const size_t parts = (long long)nx * ny > 65536 ? (size_t)std::max(1, omp_get_max_threads()) : 1;
    zk::run_team(parts, [&](size_t k) {
        const long long first = (long long)k * ny / (long long)parts, last = (long long)(k + 1) * ny / (long long)parts;
        for (int i = (int)first; i < (int)last; i++) {
            const int dy = i - ny / 2;
            for (int j = 0; j < nx; j++) {
                const int dx = j - nx / 2;
                const double s = std::sqrt((double)dx * dx + (double)dy * dy) / width;
                double v = 0.0;
                if (s >= sL && s <= sH) {
                    const double th = std::atan2((double)dy, (double)dx) - a;
                    const double c = std::cos(th), sn = std::sin(th);
                    const double Z = (double)U * c * c + (double)V * sn * sn;
                    const double s2 = s * s;
                    const double phi = p + c2 * Z * s2 - c4 * s2 * s2;
                    v = std::exp(-(double)B * s2 / 4.0) * std::fabs((double)ac * std::cos(phi) + ac_sin * std::sin(phi));
                }
                out[(size_t)i * nx + j] = (float)v;
            }
        }
    });
}

int ctf_scale_raw2sim(const float* profile, float apix, int n, int unused, float P, float kV, float Cs,
                      float ac, float U, float V, float A, float resL, float resH)
{
    static const char* func = "ctf_scale_raw2sim";
    (void)unused;
    const size_t count = n > 0 ? (size_t)n : 0;

    // The 1D modulus and phase at the defocus along theta = 0, without envelope.
    DEFOCUS d;
    d.defocus_U = U;
    d.defocus_V = V;
    d.angle = A;
    const float Z0 = hd_UVA_to_Ztheta(0.0f, d);
    std::vector<float> mod(count), phase(count);
    if (count > 0) {
        float* d_mod = spectra_device_alloc<float>(count, func, kModule, __LINE__);
        float* d_phase = spectra_device_alloc<float>(count, func, kModule, __LINE__);
        const float hres = 2.0f * apix;
        hcuda_ctf_mod_simulate_1d(d_mod, apix, n, P, kV, Cs, ac, Z0, 0.0f, resL, hres);
        hcuda_ctf_phase_simulate_1d(d_phase, apix, n, P, kV, Cs, ac, Z0, 0.0f, resL, hres);
        cudaMemcpy(mod.data(), d_mod, count * sizeof(float), cudaMemcpyDeviceToHost);
        cudaMemcpy(phase.data(), d_phase, count * sizeof(float), cudaMemcpyDeviceToHost);
        cudaFree(d_mod);
        cudaFree(d_phase);
    }

    // Samples iL .. iH-1; the crossing test reads sample i - 1, so iL >= 1.
    const float span = 2.0f * (float)n * apix;
    const int top = n > 1 ? n : 1;
    const int iL = clamp_index((double)(span / resL), 1, top);
    const int iH = clamp_index((double)(span / resH), iL, top);

    // Where the phase crosses a multiple of pi/2: odd multiples are peaks,
    // even ones troughs; the nearer of the two samples around the crossing.
    std::vector<float> peak_x, peak_y, trough_x, trough_y;
    for (int i = iL; i < iH; i++) {
        const double q = 2.0 * (double)phase[i] / kPi;
        if (!(std::fabs(q) < 2147483647.0)) continue;
        const int k = (int)q;
        const double target = (double)k * kPi / 2.0;
        if (!((double)phase[i - 1] < target && target <= (double)phase[i])) continue;
        const int pos = (target - (double)phase[i - 1] > (double)phase[i] - target) ? i : i - 1;
        if (k % 2 == 1) {
            peak_x.push_back((float)pos);
            peak_y.push_back(profile[pos]);
        } else {
            trough_x.push_back((float)pos);
            trough_y.push_back(profile[pos]);
        }
    }
    float peak_k = 0.0f, peak_b = 0.0f, trough_k = 0.0f, trough_b = 0.0f;
    line_fit(peak_x.data(), peak_y.data(), (int)peak_x.size(), peak_k, peak_b);
    line_fit(trough_x.data(), trough_y.data(), (int)trough_x.size(), trough_k, trough_b);
    std::printf("peak_K     peak_R: %f   %f \n", peak_k, peak_b);
    std::printf("trough_K trough_R: %f   %f \n\n\n\n", trough_k, trough_b);

    for (int i = iL; i < iH; i++) {
        const float x = (float)i;
        std::printf("%12.6f  %12.6f  %12.6f  %12.6f  PEAK\n", span / x, peak_k * x + peak_b, trough_k * x + trough_b,
                    profile[i]);
    }

    // Correlation of the profile with the simulated modulus over 20 samples.
    float a[20], b[20];
    for (int i = iL; i < iH - 20; i++) {
        for (int j = 0; j < 20; j++) {
            a[j] = profile[i + j];
            b[j] = mod[i + j];
        }
        const float ccc = hm_ccc_norm_inplace(a, b, 20);
        std::printf("%12.6f  %8d  %12.6f  \n", span / (float)(i + 10), i + 10, ccc);
    }
    return 0;
}

int mrcf_ctf_simulate_2d(const char* path, float apix, int box, float P, float kV, float Cs, float ac, float U,
                         float V, float A, float B, float resL, float resH, int mode)
try {
    static const char* func = "mrcf_ctf_simulate_2d";
    // Kernels index their arrays in 32 bits: box * box must stay below 2^31.
    if (box < 1 || box > 46340) zk_fatal(func, kModule, __LINE__, "box size must lie between 1 and 46340");
    // Every head states the pixel size; the simulations read the values
    // their mode uses, none of which may be NaN or infinite (a NaN or zero
    // image would be written as if it were a CTF).
    zk_require_positive(func, kModule, __LINE__, "pixel size", apix);
    if (mode >= 1 && mode <= 4) {
        const std::pair<const char*, float> used[] = {
            {"phase shift", P},    {"voltage", kV}, {"spherical aberration", Cs}, {"amplitude contrast", ac},
            {"defocus U", U},      {"B-factor", B}, {"resolution limit resL", resL}, {"resolution limit resH", resH}};
        for (const auto& u : used) zk_require_finite(func, kModule, __LINE__, u.first, u.second);
        if (mode != 1) zk_require_finite(func, kModule, __LINE__, "defocus V", V);
        if (mode == 2 || mode == 3) zk_require_finite(func, kModule, __LINE__, "astigmatism angle", A);
    }

    const bool half = mode == 1 || mode == 3 || mode == 4;
    const int w = half ? box / 2 + 1 : box;
    const int h = box;
    const size_t count = (size_t)w * h;
    std::vector<float> image(count, 0.0f);
    float* d_image = spectra_device_alloc<float>(count, func, kModule, __LINE__);

    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mmm(&head, w, h, 1, -1.0f, 100.0f, 0.0f);
    mrc_set_head_grid(head, w, h, 1, {apix, apix, apix});

    std::vector<float> ramp(h);
    for (int i = 0; i < h; i++) ramp[i] = hd_defocus_ramp(U, V, i, h);
    float* d_ramp = spectra_device_alloc<float>(h, func, kModule, __LINE__);
    cudaMemcpy(d_ramp, ramp.data(), (size_t)h * sizeof(float), cudaMemcpyHostToDevice);

    if (resL < resH) swap_xy(resL, resH);

    const dim3 grid = ctf_grid_16x16(w, h);
    const dim3 block(16, 16);
    cudaError_t status = cudaSuccess;
    switch (mode) {
    case 1:
        ZK_LAUNCH(cuda_ctf_mod_simulate_1ds, grid, block, 0)(d_image, apix, w, h, P, kV, Cs, ac, U, B, resL, resH);
        status = cudaDeviceSynchronize();
        break;
    case 2:
        ZK_LAUNCH(cuda_ctf_mod_simulate_2d, grid, block, 0)(d_image, apix, w, h, P, kV, Cs, ac, U, V, A, B, resL,
                                                            resH);
        status = cudaDeviceSynchronize();
        break;
    case 3:
        status = hcuda_ctf_mod_simulate_2d_half(d_image, apix, w, h, P, kV, Cs, ac, U, V, A, B, resL, resH);
        break;
    case 4:
        status = hcuda_ctf_mod_simulate_1ds_multi_defocus(d_image, apix, w, P, kV, Cs, ac, d_ramp, h, B, resL, resH);
        break;
    default:
        // No simulation: the file holds zeros, never uninitialised memory.
        break;
    }
    if (status != cudaSuccess || cudaGetLastError() != cudaSuccess)
        zk_fatal(func, kModule, __LINE__, "simulating the CTF failed");
    if (half || mode == 2) cudaMemcpy(image.data(), d_image, count * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(d_image);
    cudaFree(d_ramp);

    // The image is complete before its file is opened; the earlier file
    // stands until the new one is whole.
    WholeFile out;
    mrc_write_head_data(open_whole_output_or_die(out, path, func, kModule), &head, image.data());
    if (out.commit() != 0) zk_fatal(func, kModule, __LINE__, "write file failed.");
    return 0;
} catch (...) {
    zk_end_on_memory_exception("mrcf_ctf_simulate_2d", kModule);
}
