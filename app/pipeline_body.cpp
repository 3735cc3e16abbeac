// Per-micrograph body of the pipeline: refuse a micrograph whose outputs
// would overwrite inputs or earlier outputs, read the micrograph (one frame,
// or a movie or stack averaged coherently or incoherently) and refuse
// unusable pixels before its log is opened, build its centred log-amplitude
// half spectrum, fit the CTF, estimate the resolution limit and B-factor,
// write the diagnostic image, run the optional stages (validation, movie
// windows, particles, phase flip), and only when every output is complete and
// the fit usable end the log with the completion line and append the STAR row.
#include "app/pipeline.h"

#include "app/stage_timer.h"
#include "app/zenk_help.h"
#include "app/zenk_report.h"
#include "common/device_fill.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/vector_kernels.h"
#include "ctf/ctf_display.h"
#include "ctf/ctf_driver.h"
#include "ctf/ctf_epa.h"
#include "ctf/ctf_local.h"
#include "ctf/ctf_movie.h"
#include "ctf/ctf_phase_flip.h"
#include "ctf/ctf_records.h"
#include "ctf/ctf_validation.h"
#include "io/mrcfile.h"
#include "platform/zk_gpu.h"
#include "platform/zk_threads.h"
#include "spectra/tiled_spectrum.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// A failed launch, copy or FFT must never lead to outputs marked done: after
// every GPU stage the runtime's error state is read, and a failure ends the run
// before the completion line is written.
[[noreturn]] void gpu_failed(const char* stage, cudaError_t e)
{
    char reason[256];
    std::snprintf(reason, sizeof reason, "GPU failure during %s: %s", stage, cudaGetErrorString(e));
    zk_fatal("main", "zenk", __LINE__, reason);
}

void check_gpu_stage(const char* stage)
{
    cudaError_t e = cudaDeviceSynchronize();
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e != cudaSuccess) gpu_failed(stage, e);
}

void copy_checked(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, const char* stage)
{
    const cudaError_t e = cudaMemcpy(dst, src, bytes, kind);
    if (e != cudaSuccess) gpu_failed(stage, e);
}

// A warning of the driver (function main, module zenk), formatted.
void body_warning(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void body_warning(int line, const char* format, ...)
{
    char reason[3 * 1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    zk_warning("main", "zenk", line, reason);
}

// Pixels are scanned in blocks: a block's test is a branch-free pass (one
// that the compiler turns into vector code); only a block that holds a pixel
// that is not a finite number is looked at again, pixel by pixel.
constexpr size_t kScanBlock = 4096;

// Does every pixel of [f, f + n) hold a finite number? flat is cleared when one
// differs from first.
bool block_finite(const float* f, size_t n, float first, bool& flat)
{
    unsigned bad = 0, differs = 0;
    for (size_t j = 0; j < n; j++) {
        bad |= unsigned(!(std::fabs(f[j]) <= FLT_MAX));
        differs |= unsigned(f[j] != first);
    }
    if (differs) flat = false;
    return !bad;
}

// The scan of one frame: its first pixel that is not a finite number (npix
// when there is none), and whether every pixel before it equals the first.
struct FrameScan {
    size_t first_bad;
    bool flat;
};

// Scans blocks [b0, b1) of a frame.
FrameScan scan_blocks(const float* f, size_t npix, size_t b0, size_t b1)
{
    FrameScan r{npix, true};
    for (size_t b = b0; b < b1; b++) {
        const size_t lo = b * kScanBlock, n = std::min(kScanBlock, npix - lo);
        if (block_finite(f + lo, n, f[0], r.flat)) continue;
        size_t j = lo;
        while (std::isfinite(f[j])) j++;
        r.first_bad = j;
        break;
    }
    return r;
}

// A large frame is shared among as many threads as the reader uses (some
// 4 MiB each at least), each scanning its own stretch of whole blocks (the
// stretches of threads that cannot be started are scanned by the caller).
FrameScan scan_frame(const float* f, size_t npix)
{
    const size_t blocks = (npix + kScanBlock - 1) / kScanBlock;
    const size_t threads =
        std::min<size_t>(static_cast<size_t>(std::max(1, omp_get_max_threads())), npix / (size_t(1) << 20));
    if (threads <= 1) return scan_blocks(f, npix, 0, blocks);
    const size_t share = (blocks + threads - 1) / threads;
    std::vector<FrameScan> part(threads);
    zk::run_team(threads, [&](size_t k) {
        part[k] = scan_blocks(f, npix, std::min(blocks, k * share), std::min(blocks, (k + 1) * share));
    });
    FrameScan r{npix, true};
    for (const FrameScan& p : part) {
        r.first_bad = std::min(r.first_bad, p.first_bad);
        if (!p.flat) r.flat = false;
    }
    return r;
}

// The pixels of a micrograph (nz frames of npix floats) must be finite
// numbers, and at least one frame must vary: a flat image has no spectrum to
// fit. Returns 0, or warns naming the micrograph (and the first pixel that is
// not a finite number) and returns -1.
int check_pixels(const float* data, size_t npix, int nz, const char* path)
{
    bool all_flat = true;
    for (int k = 0; k < nz; k++) {
        const FrameScan scan = scan_frame(data + size_t(k) * npix, npix);
        if (scan.first_bad < npix) {
            body_warning(__LINE__,
                         "The micrograph %s holds a pixel that is not a finite number (frame %d, pixel %zu); "
                         "micrograph skipped",
                         path, k, scan.first_bad);
            return -1;
        }
        if (!scan.flat) all_flat = false;
    }
    if (all_flat) {
        body_warning(__LINE__,
                     "Every pixel of the micrograph %s has the same value in each frame: there is no spectrum to "
                     "fit; micrograph skipped",
                     path);
        return -1;
    }
    return 0;
}

// Start values from the input CTF STAR file that the refinement cannot use
// (non-finite, or a defocus that is not positive) are dropped: that
// micrograph is searched from scratch.
void drop_unusable_start_values(ZENK_Para* para, int i, const char* path)
{
    if (!para->refine_input_ctf || !para->input_ctfstar_given || para->initctf == nullptr) return;
    CTF_INIT& c = para->initctf[i];
    if (c.valid == 0) return;
    const bool finite = std::isfinite(c.defocus_U) && std::isfinite(c.defocus_V) && std::isfinite(c.angle) &&
                        std::isfinite(c.phase_shift) && std::isfinite(c.bfac);
    if (finite && c.defocus_U > 0.0f && c.defocus_V > 0.0f) return;
    body_warning(__LINE__,
                 "The start values of %s in %s are not usable (defocus U %f, V %f, angle %f, phase shift %f, "
                 "B-factor %f); its defocus is searched from scratch",
                 path, para->input_ctfstar, double(c.defocus_U), double(c.defocus_V), double(c.angle),
                 double(c.phase_shift), double(c.bfac));
    c.valid = 0;
}

// The values a micrograph is marked done with: finite, positive defocus.
bool fit_usable(float P, float U, float V, float A, float fom, float res)
{
    return std::isfinite(P) && std::isfinite(U) && std::isfinite(V) && std::isfinite(A) && std::isfinite(fom) &&
           std::isfinite(res) && U > 0.0f && V > 0.0f;
}

// Ends a micrograph that is not done: its log is closed without the
// completion line, and the run goes on.
int not_done(FILE* log, const char* path)
{
    if (log != nullptr) std::fclose(log);
    body_warning(__LINE__, "The micrograph %s is not done: no completion line and no STAR row", path);
    return ZENK_BODY_FAILED;
}

// The body after the output check (see zenk_pipeline_body); opened is set
// once the log has been opened.
int body(ZENK_Para* para, PipelineBuffers* buf, int i, const char* path, const char* logname, bool& opened)
{
    const int box = buf->box;
    const int nxh = buf->nxh;
    const int step = buf->step;
    const int nx = buf->nx, ny = buf->ny;
    const size_t npix = buf->npix;
    const size_t nhalf = size_t(nxh) * box;

    // The micrograph is read and checked before its log is opened, so a
    // refused one never empties an earlier log.
    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr) zk_open_read_failed("main", "zenk", __LINE__, path);
    set_outname_by_suffix(buf->ctfname, path, ".ctf");

    mrc_read_head(fp, buf->current_head);
    // A micrograph whose header or length is unusable is skipped with a
    // warning naming it; nothing of a previous micrograph is fitted for it.
    if (mrc_check_input_file(fp, buf->current_head, path, para->skip_check_mrc) != 0) {
        std::fclose(fp);
        return ZENK_BODY_SKIPPED;
    }
    // The run's buffers have the first micrograph's sizes: a micrograph of
    // another size, frame count or mode is refused, and the run goes on.
    if (mrc_report_head_sizes_two(para->first_name, path, buf->first_head, buf->current_head) != 0) {
        std::fclose(fp);
        body_warning(__LINE__,
                     "The micrograph %s differs from the first micrograph %s in size, frame count or mode; the run "
                     "keeps the sizes of %s; micrograph skipped",
                     path, para->first_name, para->first_name);
        return ZENK_BODY_SKIPPED;
    }

    hcuda_empty_float(buf->dev_spectrum, nhalf);
    std::printf("Reading file: %s\n", path);

    const int nz = buf->current_head->nz;
    if (nz < 1) {
        zk_warning("main", "zenk", __LINE__, "Invalid frame number!");
        std::fclose(fp);
        return ZENK_BODY_SKIPPED;
    }
    zenk_timer_push();
    // A single frame is read straight into the device image where the host
    // can write device memory, otherwise into a host buffer that is copied.
    float* const frame = zk_device_memory_is_host ? buf->dev_image : buf->host_image;
    if (nz == 1) {
        std::printf(".\n");
        if (mrc_read_slice(fp, buf->current_head, 0, 'z', frame) != 0)
            zk_fatal("main", "zenk", __LINE__, "Reading mrc file failed!");
        if (frame != buf->dev_image)
            copy_checked(buf->dev_image, frame, npix * sizeof(float), cudaMemcpyHostToDevice, "READING");
    } else {
        if (mrc_read_all_nocheck(fp, buf->current_head, buf->host_frames) == -1)
            zk_fatal("main", "zenk", __LINE__, "Reading mrc file failed!");
    }
    std::fclose(fp);
    zenk_timer_pop("READING");
    if (check_pixels(nz == 1 ? frame : buf->host_frames, npix, nz, path) != 0) return ZENK_BODY_SKIPPED;

    // Accepted: the log is opened now.
    FILE* log = zk_open_output(logname, "main", "zenk", __LINE__);
    if (log == nullptr) return not_done(nullptr, path);
    opened = true;
    Zenk_fput_parameters_ctffind3(log, para, i);
    std::fprintf(log, "Reading file: %s\n", path);

    if (nz == 1) {
        zenk_timer_push();
        hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(buf->dev_image, buf->dev_spectrum, buf->dev_spectrum_raw, nx, ny, box,
                                                box, step, para->convsize);
        check_gpu_stage("FFT");
        zenk_timer_pop("FFT");
    } else {
        zenk_timer_push();
        hcuda_empty_float(buf->dev_image, npix);
        for (int k = 0; k < nz; k++) {
            std::printf(".");
            std::fflush(stdout);
            copy_checked(buf->dev_frame, buf->host_frames + size_t(k) * npix, npix * sizeof(float),
                         cudaMemcpyHostToDevice, "READING");
            hcuda_addto_float(buf->dev_image, buf->dev_frame, npix);
            if (para->mdef_ave_type != 0) {
                // Incoherent averaging: sum the frames' tile amplitude spectra.
                hcuda_2d_gridfft_r2c_amp_ave(buf->dev_frame, buf->dev_frame_spectrum, nx, ny, box, box, step,
                                             para->convsize);
                hcuda_addto_float(buf->dev_spectrum, buf->dev_frame_spectrum, nhalf);
            }
        }
        if (para->mdef_ave_type == 0) {
            hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(buf->dev_image, buf->dev_spectrum, buf->dev_spectrum_raw, nx, ny,
                                                    box, box, step, para->convsize);
        } else {
            copy_checked(buf->dev_spectrum_raw, buf->dev_spectrum, nhalf * sizeof(float), cudaMemcpyDeviceToDevice,
                         "FFT");
            hcuda_logf_inplace(buf->dev_spectrum_raw, nhalf);
            hcuda_2d_fft_amp_log_subbg_inplace(buf->dev_spectrum, box, box, para->convsize);
        }
        std::printf("\n");
        check_gpu_stage("FFT");
        zenk_timer_pop("FFT");
    }

    zenk_timer_push();  // FITTING
    std::fprintf(log, "\n");
    std::fprintf(log, "Reading %s.\n", path);
    std::printf("Reading %s.\n", path);
    std::fprintf(log, "Processing file: %s\n", path);
    std::printf("Processing file: %s\n", path);
    zenk_timer_push();  // 1D SEARCH/2D REFINE
    std::fprintf(log, "* *************************************   1D   SEARCH    "
                      "************************************************************ *\n");
    copy_checked(buf->host_spectrum, buf->dev_spectrum, nhalf * sizeof(float), cudaMemcpyDeviceToHost,
                 "1D SEARCH/2D REFINE");

    drop_unusable_start_values(para, i, path);
    CTF_INFO* ctf = new CTF_INFO;
    zenk_1D_search_2D_refine(ctf, i, buf->host_spectrum, buf->dev_spectrum, buf->dev_model, buf->dev_spectrum_raw, para,
                             log);
    check_gpu_stage("1D SEARCH/2D REFINE");
    float P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err;
    zenk_set_init_defUVA_for_2D_refine(P0, U0, V0, A0, B0, P_err, def_err, angle_err, B_err, para, i,
                                       ctf->defocus_U);
    float P, U, V, A, fom;
    ctf->get_PUVAC(P, U, V, A, fom);
    zenk_timer_pop("1D SEARCH/2D REFINE");
    zenk_timer_pop("FITTING");
    zenk_put_rule('-', 127);
    if (!fit_usable(P, U, V, A, fom, 20.0f)) {
        body_warning(__LINE__,
                     "The fit of %s gave no usable CTF (defocus U %f, V %f, angle %f, phase shift %f, figure of "
                     "merit %f)",
                     path, double(U), double(V), double(A), double(P), double(fom));
        delete ctf;
        return not_done(log, path);
    }

    float res = 20.0f;
    const int epa = ctf_epa_1d_ccf_B_estimation(log, const_cast<char*>(path), res, 20.0f, buf->dev_spectrum,
                                                buf->dev_spectrum_raw, para->EPA_oversmp, para->apix, nxh, box, P,
                                                para->kV, para->cs, para->ac, U, V, A, para->resL,
                                                2.0f * para->apix + 0.1f, para->B_resL, para->B_resH,
                                                para->estimate_B);
    check_gpu_stage("FITTING");
    ctf->res_limit = res;
    zenk_put_rule('-', 127);
    if (epa != 0) {
        delete ctf;
        return not_done(log, path);
    }
    if (!fit_usable(P, U, V, A, fom, res)) {
        body_warning(__LINE__, "The resolution limit of %s is not a finite number", path);
        delete ctf;
        return not_done(log, path);
    }

    if (para->do_basic_rotave) {
        hcuda_2d_half_basic_rotate_ave_res(buf->dev_spectrum, buf->dev_display, para->apix, nxh, box, para->resL,
                                           para->resH);
        copy_checked(buf->host_spectrum, buf->dev_display, nhalf * sizeof(float), cudaMemcpyDeviceToHost, "FITTING");
    }
    if (para->do_EPA) {
        hcuda_2d_half_EPA(buf->dev_spectrum, buf->dev_display, para->apix, nxh, box, P, para->kV, para->cs, para->ac, U,
                          V, A, para->ctfout_resL, 2.0f * para->apix + 0.1f);
        copy_checked(buf->host_spectrum, buf->dev_display, nhalf * sizeof(float), cudaMemcpyDeviceToHost, "FITTING");
    }
    check_gpu_stage("FITTING");
    const int ctfout = zenk_write_ctfout(buf->host_spectrum, ctf, para, i);
    delete ctf;
    if (ctfout != 0) return not_done(log, path);

    // The optional stages: validation, then movie windows, particles and the
    // phase flip; their timers print either way. The STAR row waits until
    // every output of the micrograph is written.
    zenk_timer_push();
    if (para->do_validation) {
        ctf_validation(buf->dev_spectrum, buf->dev_model, para->apix, box, box, P, para->kV, para->cs, para->ac, U, V,
                       A, fom, para->bfac, para->resL, para->resH, log);
        check_gpu_stage("VALIDATION");
    }
    zenk_timer_pop("VALIDATION");
    zenk_timer_push();
    if (para->do_mdef_refine) {
        // A single frame has no windows: the stage says so and returns.
        ctf_movie_stack_refine(buf->host_frames, nx, ny, nz, para->apix, box, step, para->convsize, P, para->kV,
                               para->cs, para->ac, U, V, A, fom, para->bfac, para->resL, para->resH, def_err, log,
                               para->mdef_ave_type, para->mdef_aveN, para->mdef_fit, para->refine_local_astm,
                               para->ref_control);
        check_gpu_stage("MOVIE/STACK_REFINE");
    }
    zenk_timer_pop("MOVIE/STACK_REFINE");
    zenk_timer_push();
    int local = 0;
    if (para->do_local_refine) {
        local = ctf_local_refine(path, para->boxsuffix, buf->dev_image, nx, ny, para->local_boxtype,
                                 para->local_radius, para->local_boxsize, para->local_overlap, para->write_local_ctf,
                                 para->do_basic_rotave, para->do_EPA, para->refine_local_astm, para->dstep,
                                 para->apix, P, para->kV, para->cs, para->ac, U, V, A, fom, def_err, para->bfac,
                                 (float)para->local_resL, (float)para->local_resH, para->local_avetype, log);
        check_gpu_stage("LOCAL_REFINE");
    }
    zenk_timer_pop("LOCAL_REFINE");
    if (local != 0) return not_done(log, path);
    zenk_timer_push();
    int flip = 0;
    if (para->do_phase_flip) {
        if (nz > 1)
            std::printf("Only support movie CTF determination, not correction. Will output phase-flipped average.\n");
        flip = ctf_phase_flip_write_mrcf(const_cast<char*>(path), buf->dev_image, nx, ny, para->apix, P, para->kV,
                                         para->cs, para->ac, U, V, A);
        check_gpu_stage("CTF_CORRECTION");
    }
    zenk_timer_pop("CTF_CORRECTION");
    if (flip != 0) return not_done(log, path);

    // The completion line goes only into a log whose every earlier line
    // reached the file; when the line itself does not get out whole, the log
    // is cut back to where it began.
    const long before = std::ftell(log);
    const bool complete = zk_flush_output(log) == 0;
    if (complete) std::fprintf(log, "Processing done successfully.\n");
    if (zk_close_output(log, logname, "main", "zenk", __LINE__) != 0) {
        if (complete && before >= 0 && truncate(logname, before) != 0) {}
        return not_done(nullptr, path);
    }
    zenk_put_star_row(para, buf, path, U, V, A, P, fom, res);
    std::printf("Processing done successfully.\n");
    zenk_put_rule('-', 127);
    std::printf("\n");
    return ZENK_BODY_DONE;
}

} // namespace

int zenk_pipeline_body(ZENK_Para* para, PipelineBuffers* buf, int i, const char* path, const char* logname)
{
    if (zenk_check_micrograph_outputs(para, buf, path) != 0) return ZENK_BODY_SKIPPED;
    bool opened = false;
    const int result = body(para, buf, i, path, logname, opened);
    // Whatever became of them, its outputs are now files of this run.
    if (opened) zenk_claim_micrograph_outputs(para, buf, path);
    return result;
}
