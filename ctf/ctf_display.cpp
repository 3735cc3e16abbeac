// The diagnostic ".ctf" image and the display forms of the measured spectrum.
#include "ctf/ctf_display.h"

#include "common/messages.h"
#include "common/numerics.h"
#include "common/output_file.h"
#include "common/statistics.h"
#include "common/str_utils.h"
#include "ctf/ctf_epa.h"
#include "ctf/ctf_model.h"
#include "io/mrcfile.h"
#include "spectra/device_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Where half-spectrum pixel (x, y) lies: dy rows from the centre row yc,
// r pixels from the origin, at spatial frequency s = r / (2 (nxh - 1) apix).
struct DisplayPixel {
    int yc, dy;
    float r, s;
};

ZK_HD DisplayPixel hd_display_pixel(int x, int y, int nxh, int ny, float apix)
{
    DisplayPixel p;
    p.yc = ny / 2;
    p.dy = y - p.yc;
    p.r = sqrtf((float)(x * x + p.dy * p.dy));
    const float h = (float)(nxh - 1) * apix;
    p.s = p.r / (h + h);
    return p;
}

// CTF phase without phase shift, c2(Z(theta)) s^2 - c4 s^4, at frequency s along theta.
ZK_HD float hd_display_phase(float s, float theta, float lambda, float c4, float U, float V, float a_r)
{
    const float d = theta - a_r;
    const float cd = cosf(d), sd = sinf(d);
    const float s2 = s * s;
    return hd_ctf_Cz(U * cd * cd + V * sd * sd, lambda) * s2 - c4 * s2 * s2;
}

} // namespace

// ------------------------------------------------------------ kernels

// Ring average: each pixel's radius walked over the half circle of directions.
ZK_KERNEL(cuda_2d_half_basic_rotate_ave_res, float* in, float* out, float apix, int nxh, int ny, float resL,
          float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const int idx = y * nxh + x;
    const DisplayPixel p = hd_display_pixel(x, y, nxh, ny, apix);
    const int yc = p.yc, dy = p.dy;
    const float r = p.r, s = p.s;
    if (s <= 1.0f / resL || s >= 1.0f / resH) {
        out[idx] = 0.0f;
        return;
    }
    const float xmax = (float)(nxh - 1), ymax = (float)(ny - 1);
    float sum = 0.0f, count = 1e-5f;
    const float step = 0.75f / r;
    for (float theta = -1.5707964f; (double)theta < 3.141592653589793 / 2.0; theta += step) {
        const float ct = cosf(theta), st = sinf(theta);
        const float xr = (float)x * ct + (float)dy * st;
        const float yr = (float)yc + (float)dy * ct - (float)x * st;
        if (xr >= 0.0f && xr <= xmax && yr >= 0.0f && yr <= ymax) {
            sum += hd_2d_frac_value(in, (unsigned)nxh, xr, yr);
            count += 1.0f;
        }
    }
    out[idx] = sum * (1.0f + 10.0f * r / (float)nxh) / count;
}

// Equiphase display: the profile read at the radius along angle 0 that has the
// pixel's own CTF phase; the lower rows keep the measured spectrum.
ZK_KERNEL(cuda_2d_half_EPA_from_1d, float* profile, float* in, float* out, float apix, int nxh, int ny, float P,
          float kV, float cs, float ac, float U, float V, float A, float resL, float resH)
{
    (void)P;
    (void)ac;
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const int idx = y * nxh + x;
    const DisplayPixel p = hd_display_pixel(x, y, nxh, ny, apix);
    const int yc = p.yc, dy = p.dy;
    const float s = p.s;
    if (s <= 1.0f / resL) {
        out[idx] = 0.0f;
        return;
    }
    if (s >= 1.0f / resH && y <= yc) {
        out[idx] = 0.0f;
        return;
    }
    if (y > yc) {
        out[idx] = in[idx];
        return;
    }
    const float lambda = kV_to_lambda(kV);
    const float c4 = hd_ctf_Ccs(cs, lambda);
    const float a_r = (float)((double)A * 3.141592653589793 / 180.0);
    const float gamma = hd_display_phase(s, hd_ctf_model_azimuth(x, dy), lambda, c4, U, V, a_r);
    const float ca = cosf(a_r), sa = sinf(a_r);
    const float c2_0 = hd_ctf_Cz(U * ca * ca + V * sa * sa, lambda);
    const float rho = hd_epa_radius(hd_epa_s2_of_phase(c2_0, c4, gamma), nxh, apix);
    // No equal-phase radius, or one past the end of the profile: nothing to show.
    if (!(rho >= 0.0f) || !(rho < (float)(nxh - 1))) {
        out[idx] = 0.0f;
        return;
    }
    const int i0 = (int)rho;
    const float f = rho - (float)i0;
    out[idx] = (1.0f + 10.0f * rho / (float)nxh) * (profile[i0] * (1.0f - f) + profile[i0 + 1] * f);
}

// Astigmatism-following rotational average: each pixel averaged along the
// curve of its own CTF phase around the half plane.
ZK_KERNEL(cuda_2d_half_astm_rotate_ave_res, float* in, float* out, float apix, int nxh, int ny, float P, float kV,
          float cs, float ac, float U, float V, float A, float resL, float resH)
{
    (void)ac;
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const int idx = y * nxh + x;
    const DisplayPixel p = hd_display_pixel(x, y, nxh, ny, apix);
    const int yc = p.yc, dy = p.dy;
    const float r = p.r, s = p.s;
    if (s <= 1.0f / resL || (s >= 1.0f / resH && y <= yc)) {
        out[idx] = 0.0f;
        return;
    }
    if (y > yc) {
        out[idx] = in[idx];
        return;
    }
    if (r <= 1.0f) {
        out[idx] = 0.0f;
        return;
    }
    const float lambda = kV_to_lambda(kV);
    const float c4 = hd_ctf_Ccs(cs, lambda);
    const float a_r = (float)((double)A * 3.141592653589793 / 180.0);
    const float gpix =
        P * 3.14159265f / 180.0f + hd_display_phase(s, hd_ctf_model_azimuth(x, dy), lambda, c4, U, V, a_r);
    const double gpix2 = (double)gpix + 3.141592653589793 / 2.0;
    const float xmax = (float)(nxh - 1), ymax = (float)(ny - 1);
    const float rmax = sqrtf(xmax * xmax + 2.0f * (float)yc * (float)yc) + 2.0f;
    float sum = 0.0f, wsum = 1e-6f, rho1_last = r, step = 0.75f / r;
    for (float theta = -1.5707964f; (double)theta < 3.141592653589793 / 2.0; theta += step) {
        const float d = theta - a_r;
        const float cd = cosf(d), sd = sinf(d);
        const float c2 = hd_ctf_Cz(U * cd * cd + V * sd * sd, lambda);
        const float rho1 = hd_epa_radius(hd_epa_s2_of_phase(c2, c4, gpix), nxh, apix);
        const float rho2 = hd_epa_radius(hd_epa_s2_of_phase_d(c2, c4, gpix2), nxh, apix);
        if (!(rho1 > 0.0f) || !(rho2 > rho1) || !(rho2 < 3.0e38f)) continue;
        rho1_last = rho1;
        step = 0.75f / rho1;
        const float w = rho2 - rho1;
        const float ct = cosf(theta), st = sinf(theta);
        // Points beyond rmax lie outside in every direction: skip them on the same grid.
        float rho = hd_epa_walk_start(rho1 - w, -rmax);
        const float rho_end = rho2 < rmax ? rho2 : rmax;
        for (; rho <= rho_end; rho += 0.5f) {
            const float xr = rho * ct;
            const float yr = rho * st + (float)yc;
            if (xr < 0.0f || xr > xmax || yr < 0.0f || yr > ymax) continue;
            const float e = rho - rho1;
            const float g = 0.3989423f * expf(-(e * e) / (w * w / 4.5f));
            sum += g * hd_2d_frac_value(in, (unsigned)nxh, xr, yr);
            wsum += g;
        }
    }
    out[idx] = sum * (1.0f + 10.0f * rho1_last / (float)nxh) / wsum;
}

// ------------------------------------------------------------ launchers

cudaError_t hcuda_2d_half_basic_rotate_ave_res(float* in, float* out, float apix, int nxh, int ny, float resL,
                                               float resH)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2d_half_basic_rotate_ave_res, grid, block, 0)(in, out, apix, nxh, ny, resL, resH);
    return cudaDeviceSynchronize();
}

cudaError_t hcuda_2d_half_EPA(float* in, float* out, float apix, int nxh, int ny, float P, float kV, float cs,
                              float ac, float U, float V, float A, float resL, float resH)
{
    float* profile = spectra_device_alloc<float>((size_t)(nxh > 0 ? nxh : 1), "hcuda_2d_half_EPA", "ctf",
                                                 __LINE__);
    hcuda_2d_half_EPA_X_res(in, profile, 1, apix, nxh, ny, P, kV, cs, ac, U, V, A, resL, 2.0f * apix);
    const dim3 grid = ctf_grid_16x16(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2d_half_EPA_from_1d, grid, block, 0)(profile, in, out, apix, nxh, ny, P, kV, cs, ac, U, V, A,
                                                            resL, resH);
    const cudaError_t st = cudaDeviceSynchronize();
    cudaFree(profile);
    return st;
}

cudaError_t hcuda_2d_half_astm_rotate_ave_res(float* in, float* out, float apix, int nxh, int ny, float P,
                                              float kV, float cs, float ac, float U, float V, float A,
                                              float resL, float resH)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2d_half_astm_rotate_ave_res, grid, block, 0)(in, out, apix, nxh, ny, P, kV, cs, ac, U, V, A,
                                                                    resL, resH);
    return cudaDeviceSynchronize();
}

// ------------------------------------------------------------ composition and ring

namespace {

// The full-width image from two half spectra: the measured half on the right,
// mirrored through the centre on the left from upper (rows above the centre
// row) or lower (the rest).
void combine_halves(float* image, const float* upper, const float* lower, const float* measured, int nx, int ny)
{
    const int h = nx / 2;
    for (int i = 0; i < ny; i++) {
        const int im = (ny - i) % ny;
        const float* left = i < ny / 2 ? upper : lower;
        for (int j = 0; j < nx; j++) {
            const size_t o = (size_t)i * nx + j;
            if (j < h - 1) image[o] = left[(size_t)im * (h + 1) + (h - 1 - j)];
            else image[o] = measured[(size_t)i * (h + 1) + (j - h + 1)];
        }
    }
}

} // namespace

int host_2d_half_sim_raw_combine(float* image, float* model, float* measured, int nx, int ny)
{
    combine_halves(image, model, model, measured, nx, ny);
    return 0;
}

int host_2d_half_sim_raw_combine2(float* image, float* model, float* measured, int nx, int ny)
{
    combine_halves(image, model, measured, measured, nx, ny);
    return 0;
}

int plot_circle(float* image, float res, float apix, int nx, int ny)
{
    const float R = (float)nx * apix / res;
    const float w = (nx > 512 || ny > 512) ? 2.0f : 1.5f;
    for (int i = 0; i < ny; i++) {
        const int di = i - ny / 2;
        for (int j = 0; j < nx; j++) {
            const int dj = j - nx / 2;
            const float d = sqrtf((float)(dj * dj + di * di)) - R;
            if (-w < d && d <= w) image[(size_t)i * nx + j] = 5.0f;
        }
    }
    return 0;
}

// ------------------------------------------------------------ the ".ctf" writer

namespace {

bool all_finite(const float* p, size_t n)
{
    return std::all_of(p, p + n, [](float v) { return std::isfinite(v); });
}

// z-normalisation to the given deviation and mean; values that are not
// finite numbers of some spread have nothing to show and all take the mean.
// Returns whether the values were normalised.
bool normz_or_flat(float* p, size_t n, float scale, float offset)
{
    hm_normz_inplace(p, n, scale, offset);
    if (all_finite(p, n)) return true;
    std::fill(p, p + n, offset);
    return false;
}

} // namespace

int ctf_display_band_rings(float apix, int box, float resL, float resH)
{
    const int nxh = box / 2 + 1;
    int rings = 0;
    for (int k = 1; k < nxh; k++) rings += hd_ctf_model_in_band(hd_ctf_model_s_1d(k, nxh, apix), resL, resH) ? 1 : 0;
    return rings;
}

// Comparable grey levels for a diagnostic image: the model's level follows
// the fitting band's high limit resH, the measured half goes to the mean of
// |sin| with unit deviation.
bool host_2d_half_display_levels(float* model, float* measured, size_t n, float apix, float resH)
{
    const float model_mean = (float)(2.0 * sqrt((double)resH * 3.141592653589793 / (4.0 * (double)apix)) /
                                     3.141592653589793);
    const bool shown = normz_or_flat(model, n, sqrtf(apix / resH), model_mean);
    normz_or_flat(measured, n, 1.0f, 0.63661975f);
    return shown;
}

int zenk_write_ctfout(float* half, CTF_INFO* info, ZENK_Para* para, int i)
{
    static const char* func = "zenk_write_ctfout";
    const int nx = para->boxsize, ny = para->boxsize;
    const int nxh = para->boxsize / 2 + 1;
    const size_t nh = (size_t)nxh * ny;
    const float apix = para->apix;

    char name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(name, para->files[i], ".ctf");
    char reason[3 * ZK_TEXT_BUFFER];
    // A measured spectrum that is not all finite numbers is no result to show.
    if (!all_finite(half, nh)) {
        snprintf(reason, sizeof(reason), "The spectrum of %s holds values that are not finite numbers; %s is not written",
                 para->files[i], name);
        zk_warning(func, "ctf", __LINE__, reason);
        return -1;
    }

    // The fitted CTF^2 with the display envelope, on the device, then here.
    float* d_model = spectra_device_alloc<float>(nh, func, "ctf", __LINE__);
    hcuda_ctf_modsquare_simulate_2d_half(d_model, apix, nxh, ny, info->phase_shift, para->kV, para->cs, para->ac,
                                         info->defocus_U, info->defocus_V, info->angle, para->ctfout_bfac,
                                         para->ctfout_resL, para->ctfout_resH);
    if (cudaGetLastError() != cudaSuccess) zk_fatal(func, "ctf", __LINE__, "simulating the CTF model failed");
    std::vector<float> model(nh);
    cudaMemcpy(model.data(), d_model, nh * sizeof(float), cudaMemcpyDeviceToHost);
    cudaFree(d_model);

    if (!host_2d_half_display_levels(model.data(), half, nh, apix, para->resH)) {
        snprintf(reason, sizeof(reason),
                 "The CTF model of %s in the band --ctfout_resL %.2f --ctfout_resH %.2f with --ctfout_bfac %.2f has "
                 "no finite spread; its half of %s is left blank",
                 para->files[i], (double)para->ctfout_resL, (double)para->ctfout_resH, (double)para->ctfout_bfac, name);
        zk_warning(func, "ctf", __LINE__, reason);
    }

    std::vector<float> image((size_t)nx * ny);
    host_2d_half_sim_raw_combine(image.data(), model.data(), half, nx, ny);
    if (para->plot_res_ring != 0) plot_circle(image.data(), info->res_limit, apix, nx, ny);
    image[(size_t)(ny / 2) * nx + nx / 2] = 0.0f;

    // The file is created only now, with every pixel known to be finite.
    FILE* fp = zk_open_output(name, func, "ctf", __LINE__);
    if (!fp) return -1;
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz_mmm(head, nx, ny, 1, -1.0f, 100.0f, 0.0f);
    mrc_write_head_data(fp, head, image.data());
    const int written = zk_close_output(fp, name, func, "ctf", __LINE__);
    mrc_delete_head(head);
    return written;
}
