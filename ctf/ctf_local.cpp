// Local (per-particle) CTF refinement and its neighbour-weight generators.
#include "ctf/ctf_local.h"

#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "common/str_utils.h"
#include "ctf/ctf_display.h"
#include "ctf/ctf_model.h"
#include "ctf/ctf_records.h"
#include "ctf/ctf_refine_fixed.h"
#include "io/boxfile.h"
#include "io/mrcfile.h"
#include "io/starfile.h"
#include "spectra/device_buffers.h"
#include "spectra/particle_cutout.h"
#include "spectra/stack_spectra.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* kFunc = "ctf_local_refine";
const char* kModule = "ctf";

// Distance-and-frequency weight of a box at distance d, frequency s.
ZK_HD float hd_local_weight2(float d, float R, float s, float k)
{
    const float sk = s * k;
    return expf(-(d * d / (2.0f * R * R)) * (sk * sk) / 2.0f);
}

// Device scratch of n floats (at least one); a failed allocation ends the run.
float* local_device_floats(size_t n)
{
    return spectra_device_alloc<float>(n, kFunc, kModule, __LINE__);
}

// A table line to the console and the log.
void local_line(FILE* log, const char* text)
{
    std::fputs(text, stdout);
    if (log) std::fputs(text, log);
}

// Local values that a row can carry: finite, with positive defocus.
bool local_values_usable(float U, float V, float A, float CCC)
{
    return std::isfinite(U) && std::isfinite(V) && std::isfinite(A) && std::isfinite(CCC) && U > 0.0f && V > 0.0f;
}

// The diagnostic slice of one particle: the refiner's |CTF| model on the
// left, the local spectrum (or its equiphase display) on the right.
void compose_local_slice(float* slice, float* d_model, float* d_spectrum, float* d_display, int bs, int do_EPA,
                         float apix, float P, float kV, float cs, float ac, float U, float V, float A, float resL,
                         float resH)
{
    const int nxh = bs / 2 + 1;
    const size_t nh = (size_t)nxh * bs;
    std::vector<float> model(nh), measured(nh);
    cudaMemcpy(model.data(), d_model, nh * sizeof(float), cudaMemcpyDeviceToHost);
    const float* src = d_spectrum;
    if (do_EPA != 0) {
        hcuda_2d_half_EPA(d_spectrum, d_display, apix, nxh, bs, P, kV, cs, ac, U, V, A, resL, resH);
        src = d_display;
    }
    cudaMemcpy(measured.data(), src, nh * sizeof(float), cudaMemcpyDeviceToHost);
    host_2d_half_display_levels(model.data(), measured.data(), nh, apix, resH);
    host_2d_half_sim_raw_combine(slice, model.data(), measured.data(), bs, bs);
    slice[(size_t)(bs / 2) * bs + bs / 2] = 0.0f;
}

// Keeps, in file order, the particles whose centre and whole neighbourhood
// (radius plus one box) lie in the 32-bit coordinate range, so that no centre
// or box corner can wrap around into the image; the others are counted in one
// warning. Returns the number kept.
int keep_representable_particles(PTCL_BOX* ptcls, int n, float radius, int bs, const char* box_name)
{
    const double reach = (double)radius + (double)bs;
    int kept = 0;
    for (int k = 0; k < n; k++) {
        const PTCL_BOX& p = ptcls[k];
        const double cx = (double)p.x + (double)(p.w / 2), cy = (double)p.y + (double)(p.h / 2);
        if (cx - reach >= (double)INT32_MIN && cx + reach <= (double)INT32_MAX && cy - reach >= (double)INT32_MIN &&
            cy + reach <= (double)INT32_MAX)
            ptcls[kept++] = p;
    }
    if (kept < n) {
        char reason[ZK_TEXT_BUFFER + 160];
        std::snprintf(reason, sizeof reason, "%d particle%s of %s with coordinates beyond the 32-bit range skipped",
                      n - kept, n - kept == 1 ? "" : "s", box_name);
        zk_warning(kFunc, kModule, __LINE__, reason);
    }
    return kept;
}

// A coordinate file that yields no particle gives no local outputs: a STAR
// file with a head but no row, or a stack without a header that no MRC reader
// opens, would stand for results that do not exist. The outputs opened (and
// so emptied) for it are removed again, with one warning. Returns 0, or -1
// when one of them cannot be removed.
int no_particle_outputs(const char* path, const char* box_name, FILE* star, const char* star_name, FILE* ctf_out,
                        const char* ctf_name)
{
    std::string reason = std::string("The coordinate file ") + box_name + " yields no particle: no local refinement of " +
                         path + ", no " + star_name + (ctf_out ? std::string(" and no ") + ctf_name : "");
    zk_warning(kFunc, kModule, __LINE__, reason.c_str());
    int status = 0;
    const std::pair<FILE*, const char*> outs[] = {{star, star_name}, {ctf_out, ctf_name}};
    for (const auto& o : outs) {
        if (o.first == nullptr) continue;
        std::fclose(o.first);
        if (std::remove(o.second) != 0 && errno != ENOENT) {
            reason = std::string("Removing the empty file ") + o.second + " failed: " + std::strerror(errno);
            zk_warning(kFunc, kModule, __LINE__, reason.c_str());
            status = -1;
        }
    }
    return status;
}

} // namespace

// ------------------------------------------------------------ kernels

// w[b] = exp(d_b^2 / (-2 R R)), one thread per box.
ZK_KERNEL(cuda_2ds_fft_amp_local_w1d_gen, float* w, int n, float* dist, float R)
{
    const size_t i = ZK_GLOBAL_X;
    if (i < (size_t)n) {
        const float d = dist[i];
        w[i] = expf(d * d / (-2.0f * R * R));
    }
}

// One pixel of every box's weight map per thread.
ZK_KERNEL(cuda_2ds_fft_amp_local_w2ds_gen, float* w, int nxh, int ny, int n, float* dist, float R, float apix,
          float k)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x < nxh && y < ny) {
        const float s = hd_ctf_model_s_half(x, y, nxh, ny, apix);
        const size_t plane = (size_t)nxh * ny;
        const size_t idx = (size_t)y * nxh + x;
        for (int b = 0; b < n; b++) w[(size_t)b * plane + idx] = hd_local_weight2(dist[b], R, s, k);
    }
}

// One weight map for the single distance d.
ZK_KERNEL(cuda_2d_fft_amp_local_w2d_gen, float* w, int nxh, int ny, float d, float R, float apix, float k)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x < nxh && y < ny)
        w[(size_t)y * nxh + x] = hd_local_weight2(d, R, hd_ctf_model_s_half(x, y, nxh, ny, apix), k);
}

// ------------------------------------------------------------ weight generators

void hcuda_2ds_fft_amp_local_w1d_gen(float* w, int n, float* dist, float R)
{
    if (n < 1) return;
    const dim3 grid(zk_blocks_1d((size_t)n)), block(1024);
    if (zk::config_ok(grid, block, 0)) ZK_LAUNCH(cuda_2ds_fft_amp_local_w1d_gen, grid, block, 0)(w, n, dist, R);
    cudaDeviceSynchronize();
}

void hcuda_2ds_fft_amp_local_w2ds_gen(float* w, int nxh, int ny, int n, float* dist, float R, float apix, float k)
{
    if (n < 1) return;
    const dim3 grid = ctf_grid_16x16(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2ds_fft_amp_local_w2ds_gen, grid, block, 0)(w, nxh, ny, n, dist, R, apix, k);
    cudaDeviceSynchronize();
}

void hcuda_2d_fft_amp_local_w2d_gen(float* w, int nxh, int ny, float d, float R, float apix, float k)
{
    const dim3 grid = ctf_grid_16x16(nxh, ny), block(16, 16);
    if (zk::config_ok(grid, block, 0))
        ZK_LAUNCH(cuda_2d_fft_amp_local_w2d_gen, grid, block, 0)(w, nxh, ny, d, R, apix, k);
    cudaDeviceSynchronize();
}

void cpu_2d_fft_amp_local_w2d_gen(float* w, int nx, int ny, float d, float R, float apix, float k)
{
    for (int i = 0; i < ny; i++)
        for (int j = 0; j < nx; j++) {
            const int di = i - ny / 2;
            const float s = sqrtf((float)(di * di + j * j)) / ((float)(2 * nx - 2) * apix);
            w[(size_t)i * nx + j] = hd_local_weight2(d, R, s, k);
        }
}

void cpu_2d_fft_amp_local_w1d_gen(float* w, int n, float d, float R, float apix, float k)
{
    for (int i = 0; i < n; i++) {
        const float s = (float)i / ((float)(2 * n - 2) * apix);
        w[i] = hd_local_weight2(d, R, s, k);
    }
}

void cpu_2ds_wgen(float*, int, int, int, float*, float, float, float) {}

// ------------------------------------------------------------ local refinement

int ctf_local_grid_step(int bs, float overlap) { return (int)((1.0 - (double)overlap) * (double)bs); }

int ctf_local_refine(const char* path, const char* boxsuffix, const float* image, int nx, int ny, int boxtype,
                     float radius, int bs, float overlap, int write_ctf, int /*do_basic_rotave*/, int do_EPA,
                     int refine_astm, float dstep, float apix, float P, float kV, float cs, float ac, float U,
                     float V, float A, float CCC, float def_err, float bfac, float resL, float resH, int avetype,
                     FILE* log)
{
    // 1. Names; the coordinate file must exist and be readable.
    char box_name[ZK_TEXT_BUFFER], star_name[ZK_TEXT_BUFFER], ctf_name[ZK_TEXT_BUFFER];
    set_outname_by_suffix(box_name, path, boxsuffix);
    set_outname_by_suffix(star_name, path, "_local.star");
    set_outname_by_suffix(ctf_name, path, "_local.ctf");
    // A directory, FIFO or device is no coordinate file: it is treated as missing.
    if (access(box_name, F_OK) != 0 || !is_regular_file(box_name)) {
        std::printf("\e[41m\e[1m\e[5mWarning in function %s(), file %s on line %d: the box file %s does NOT exsit! "
                    "Local refinement automatically ignored! Maybe you want to check the option '--boxsuffix'  as "
                    "well. \e[m\n\n",
                    kFunc, kModule, __LINE__, box_name);
        return 0;
    }
    if (access(box_name, R_OK) != 0) {
        std::printf("\e[41m\e[1m\e[5mWarning in function %s(), file %s on line %d: the box file %s are NOT readable! "
                    "Local refinement automatically ignored! Maybe you want to check the option '--boxsuffix' as "
                    "well. \e[m\n\n",
                    kFunc, kModule, __LINE__, box_name);
        return 0;
    }

    // 2. Outputs; one that cannot be created is reported and nothing more is done.
    FILE* star = zk_open_output(star_name, kFunc, kModule, __LINE__);
    if (!star) return -1;
    std::printf("Writing out star file %s for local refinement\n", star_name);
    particle_star_write_head(star);
    FILE* ctf_out = nullptr;
    if (write_ctf != 0) {
        ctf_out = zk_open_output(ctf_name, kFunc, kModule, __LINE__);
        if (!ctf_out) {
            std::fclose(star);
            return -1;
        }
    }

    // 3. Only lists of particle coordinates are supported.
    if (boxtype == 2) zk_fatal(kFunc, kModule, __LINE__, "LOCAL_REFINE_GIVENBOX unsupported in the current version!");
    if (boxtype == 3) zk_fatal(kFunc, kModule, __LINE__, "LOCAL_REFINE_AUTOGRID unsupported in the current version!");
    if (boxtype != 1) zk_fatal(kFunc, kModule, __LINE__, "unrecognized local_boxtype!");

    // 4. Particles and the table head.
    std::printf("Using box file %s for local refinement\n", box_name);
    std::vector<PTCL_BOX> ptcls(MAX_PTCL_BOXES);
    const int n = keep_representable_particles(ptcls.data(),
                                               read_all_ptcl_boxes(ptcls.data(), MAX_PTCL_BOXES, box_name), radius,
                                               bs, box_name);
    std::printf("Total particle number for local refinement: %d\n", n);
    if (log) std::fprintf(log, "Total particle number for local refinement: %d\n", n);
    if (n == 0) return no_particle_outputs(path, box_name, star, star_name, ctf_out, ctf_name);
    local_line(log, "\n       X       Y       Defocus_U   Defocus_V       Angle         CCC\n");

    // The neighbourhood's box count depends only on the radius and the grid
    // step, so the stack is sized once from a reference box at the origin.
    const int nxh = bs / 2 + 1;
    const size_t nh = (size_t)nxh * bs;
    const size_t plane = (size_t)bs * bs;
    const int step = ctf_local_grid_step(bs, overlap);
    std::vector<PTCL_BOX> nbs(MAX_PTCL_BOXES);
    const int count = auto_generate_neighbor_boxes(nbs.data(), MAX_PTCL_BOXES, one_new_ptcl_box(), radius, bs, step);

    float* d_stack = local_device_floats(plane * (size_t)count);
    float* d_dist = local_device_floats(MAX_PTCL_BOXES);
    float* d_weights = local_device_floats((size_t)count);
    float* d_maps = avetype == 2 ? local_device_floats(nh * (size_t)count) : nullptr;
    float* d_spectrum = local_device_floats(nh);
    float* d_model = local_device_floats(nh);
    float* d_display = local_device_floats(nh);
    std::vector<float> slice(plane);
    MRC_HEAD* head = mrc_new_head();
    const float mag = star_magnification(dstep, apix);
    const int conv = bs / 12;
    char row[256];
    int unusable = 0;  // particles whose refinement gave no usable values

    // 5. Every particle in file order.
    for (int k = 0; k < n; k++) {
        const PTCL_BOX& p = ptcls[k];
        const int cx = p.x + p.w / 2, cy = p.y + p.h / 2;
        const int got = auto_generate_neighbor_boxes(nbs.data(), MAX_PTCL_BOXES, p, radius, bs, step);
        const int m = got < count ? got : count;
        // The cut-out writes every pixel of the cnt boxes it accepts, and
        // only those are transformed: the stack needs no clearing.
        const int cnt = hcuda_2d_read_ptcls_to_2ds_from_boxes(d_stack, nbs.data(), d_dist, m, image, nx, ny);

        float Ul = U, Vl = V, Al = A, Cl = CCC;
        if (cnt > 0) {
            switch (avetype) {
            case 0: hcuda_2ds_fft_r2c_amp_ave_log_subbg(d_stack, d_spectrum, bs, bs, cnt, conv); break;
            case 1:
                hcuda_2ds_fft_amp_local_w1d_gen(d_weights, cnt, d_dist, radius);
                hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(d_stack, d_spectrum, bs, bs, cnt, conv, d_weights, 1);
                break;
            case 2:
                hcuda_2ds_fft_amp_local_w2ds_gen(d_maps, nxh, bs, cnt, d_dist, radius, apix, resH);
                hcuda_2ds_fft_r2c_amp_weighted_ave_log_subbg(d_stack, d_spectrum, bs, bs, cnt, conv, d_maps, 2);
                break;
            default:
                zk_warning(kFunc, kModule, __LINE__, "Unknown local CTF average type! Will use equally average instead");
                hcuda_2ds_fft_r2c_amp_ave_log_subbg(d_stack, d_spectrum, bs, bs, cnt, conv);
                break;
            }
            if (refine_astm != 0) {
                hcuda_ctfrefine_half2d_local(d_spectrum, d_model, Ul, Vl, Al, Cl, apix, bs, bs, P, kV, cs, ac, U, V, A,
                                             def_err / 3.0f, 1.0f, bfac, resL, resH, log);
            } else {
                hcuda_ctfrefine_half2d_only_defave(d_spectrum, d_model, Ul, Vl, Cl, apix, bs, bs, P, kV, cs, ac, U, V,
                                                   A, def_err / 3.0f, bfac, resL, resH, log);
                Al = A;
            }
        }
        // A refinement that gave non-finite or non-positive values keeps the
        // micrograph's values, as a particle without a usable box does.
        const bool refined = cnt > 0 && local_values_usable(Ul, Vl, Al, Cl);
        if (cnt > 0 && !refined) {
            unusable++;
            Ul = U, Vl = V, Al = A, Cl = CCC;
        }
        if (refined) {
            std::snprintf(row, sizeof row, "%8d%8d%12.2f%12.2f%12.2f%12.6f  Local Values\n", cx, cy, Ul, Vl, Al, Cl);
        } else {
            std::snprintf(row, sizeof row, "%8d%8d%12.2f%12.2f%12.2f%12.6f  Local Values0\n", cx, cy, U, V, A, CCC);
        }
        local_line(log, row);
        particle_star_write_oneline(star, path, cx, cy, Ul, Vl, Al, kV, cs, ac, mag, dstep, Cl, p.score, P);

        if (ctf_out != nullptr) {
            // A particle without a usable box or local values has no local
            // spectrum to show: its slice is blank.
            if (refined)
                compose_local_slice(slice.data(), d_model, d_spectrum, d_display, bs, do_EPA, apix, P, kV, cs, ac,
                                    Ul, Vl, Al, resL, resH);
            else
                std::fill(slice.begin(), slice.end(), 0.0f);
            if (k == 0) {
                // The stack's header takes its statistics from the first slice.
                float vmax = 0.0f, vmin = 0.0f, vmean = 0.0f;
                max_min_mean_value(slice.data(), plane, vmax, vmin, vmean);
                mrc_set_head_xyz_mmmm(head, bs, bs, n, vmin, vmax, vmean, MRC_MODE_FLOAT);
                mrc_write_head(ctf_out, head);
            }
            mrc_add_slice(ctf_out, head, slice.data());
        }
    }

    // 6. Release and close.
    cudaFree(d_stack);
    cudaFree(d_dist);
    cudaFree(d_weights);
    if (d_maps) cudaFree(d_maps);
    cudaFree(d_spectrum);
    cudaFree(d_model);
    cudaFree(d_display);
    mrc_delete_head(head);
    if (unusable > 0) {
        char reason[ZK_TEXT_BUFFER + 160];
        std::snprintf(reason, sizeof reason,
                      "%d of %d particles of %s gave no finite local values with positive defocus; they keep the "
                      "micrograph's values",
                      unusable, n, path);
        zk_warning(kFunc, kModule, __LINE__, reason);
    }
    int status = 0;
    if (ctf_out && zk_close_output(ctf_out, ctf_name, kFunc, kModule, __LINE__) != 0) status = -1;
    if (zk_close_output(star, star_name, kFunc, kModule, __LINE__) != 0) status = -1;
    return status;
}
