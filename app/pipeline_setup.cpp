// Once-per-run set-up of the per-micrograph pipeline, and the STAR rows it
// writes for the body and the resume skip.
#include "app/pipeline.h"

#include "app/zenk_checks.h"
#include "app/zenk_ctfstar_out.h"
#include "app/zenk_report.h"
#include "app/zenk_resume.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/mrcfile.h"
#include "platform/zk_gpu.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Host buffer of n floats; ends the run when memory runs out.
float* host_alloc(size_t n, const char* what)
{
    float* p = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (p == nullptr) {
        std::string reason = std::string("Allocating the host buffer ") + what + " failed";
        zk_fatal("main", "zenk", __LINE__, reason.c_str());
    }
    return p;
}

// Device buffer of n floats; ends the run when the allocation fails.
float* device_alloc(size_t n, const char* what)
{
    float* p = nullptr;
    if (cudaMalloc(&p, n * sizeof(float)) != cudaSuccess || p == nullptr) {
        std::string reason = std::string("Allocating the device buffer ") + what + " failed";
        zk_fatal("main", "zenk", __LINE__, reason.c_str());
    }
    return p;
}

// Ends the run when a write of the STAR file did not reach it.
void star_written_or_fatal(const char* name, int err)
{
    if (err == 0) return;
    const std::string reason = std::string("Writing the STAR file ") + name + " failed: " + std::strerror(err);
    zk_fatal("main", "zenk", __LINE__, reason.c_str());
}

// One row of the all-micrograph STAR file, in the run's layout.
void write_star_row(const ZENK_Para* para, FILE* fp, const char* path, const char* ctfname, const StarRowValues& v)
{
    if (para->phase_shift_on)
        log_ctfstar_ex_oneline_phase_shift(fp, path, ctfname, v.U, v.V, v.A, v.P, v.kV, v.cs, v.ac, v.xmag, v.dstep,
                                           v.fom, v.res);
    else
        log_ctfstar_ex_oneline(fp, path, ctfname, v.U, v.V, v.A, v.kV, v.cs, v.ac, v.xmag, v.dstep, v.fom, v.res);
}

// Writes the STAR file's head and the rows of the micrographs done before as
// one whole: into a temporary file beside it, which replaces the STAR file
// only once complete and closed, so that a run stopped at any moment leaves
// either the earlier STAR file or the new one, never an emptied one. The rows
// of this run are then appended one by one. A STAR file that is a device or
// a FIFO is written in place and stays open.
void open_star(const ZENK_Para* para, PipelineBuffers* buf, const std::vector<KeptStarRow>& kept)
{
    FILE* fp = buf->star_whole.open(para->ctfstar);
    if (fp == nullptr) zk_open_write_failed_errno("main", "zenk", __LINE__, para->ctfstar, errno);
    if (para->phase_shift_on)
        log_ctfstar_ex_head_phase_shift(fp);
    else
        log_ctfstar_ex_head(fp);
    for (const KeptStarRow& row : kept) {
        if (!row.text.empty()) {
            std::fprintf(fp, "%s\n", row.text.c_str());
            continue;
        }
        const size_t stem = row.path.size() - static_cast<size_t>(get_micrograph_suffixn(row.path.c_str()));
        write_star_row(para, fp, row.path.c_str(), (row.path.substr(0, stem) + ".ctf").c_str(), row.values);
    }
    if (buf->star_whole.in_place()) {
        buf->fstar = fp;
        star_written_or_fatal(para->ctfstar, zk_flush_output(fp));
        return;
    }
    // The head and the kept rows reach the disk before the earlier STAR file
    // is replaced.
    star_written_or_fatal(para->ctfstar, buf->star_whole.commit_synced());
    buf->fstar = std::fopen(para->ctfstar, "a");
    if (buf->fstar == nullptr) zk_open_write_failed_errno("main", "zenk", __LINE__, para->ctfstar, errno);
}

} // namespace

int zenk_pipeline_setup(int argc, char* argv[], ZENK_Para* para, PipelineBuffers* buf)
{
    // 1-2. The first micrograph that exists, is readable and holds the image
    // its header declares gives the run's sizes.
    buf->current_head = mrc_new_head();
    buf->first_head = mrc_new_head();
    int start = 0;
    bool found = false;
    while (start < para->nfiles) {
        FILE* fp = nullptr;
        check_access_openf_1st(para->files + start, para->nfiles - start, para->first_name, fp);
        if (fp == nullptr) break;
        mrc_read_head(fp, buf->current_head);
        mrc_read_head(fp, buf->first_head);
        const int ok = mrc_check_input_file(fp, buf->current_head, para->first_name, para->skip_check_mrc);
        std::fclose(fp);
        if (ok == 0) {
            found = true;
            break;
        }
        // Go on after the name that was just tried.
        int k = start;
        while (k < para->nfiles && std::strcmp(para->files[k], para->first_name) != 0) k++;
        start = k + 1;
    }
    if (!found) zk_fatal("main", "zenk", __LINE__, "No usable micrograph found: every file is missing, unreadable or not a valid MRC image");

    // 3. Fit the box sizes to that micrograph.
    check_boxsizes(buf->current_head, para->boxsize, para->convsize, para->local_radius, para->local_boxsize);
    if (para->boxsize < 10) {
        char reason[2 * ZENK_TEXT_LEN];
        std::snprintf(reason, sizeof(reason), "The micrograph %s (%d x %d pixels) is too small for a spectrum box of at least 10 pixels",
                      para->first_name, buf->current_head->nx, buf->current_head->ny);
        zk_fatal("main", "zenk", __LINE__, reason);
    }
    // The output bands must hold frequencies of the fitted box.
    check_resolution_bands(para);

    // 4. Sizes and run-long buffers.
    buf->nx = buf->current_head->nx;
    buf->ny = buf->current_head->ny;
    buf->nz = buf->current_head->nz;
    buf->box = para->boxsize;
    buf->nxh = buf->box / 2 + 1;
    buf->step = static_cast<int>((1.0 - static_cast<double>(para->overlap)) * buf->box);
    buf->npix = static_cast<size_t>(buf->nx) * static_cast<size_t>(buf->ny);
    const size_t nspec = static_cast<size_t>(buf->nxh) * static_cast<size_t>(buf->box);
    buf->host_frames = host_alloc(buf->npix * static_cast<size_t>(buf->nz), "host_frames");
    if (!zk_device_memory_is_host) buf->host_image = host_alloc(buf->npix, "host_image");
    buf->host_spectrum = host_alloc(nspec, "host_spectrum");
    buf->dev_spectrum = device_alloc(nspec, "dev_spectrum");
    buf->dev_display = device_alloc(nspec, "dev_display");
    buf->dev_frame_spectrum = device_alloc(nspec, "dev_frame_spectrum");
    buf->dev_model = device_alloc(nspec, "dev_model");
    buf->dev_frame = device_alloc(buf->npix, "dev_frame");
    buf->dev_image = device_alloc(buf->npix, "dev_image");
    buf->dev_spectrum_raw = device_alloc(nspec, "dev_spectrum_raw");

    // 5. The parameter report shows the fitted box sizes.
    Zenk_put_parameters(argc, argv, para);

    // 6. The all-micrograph STAR file and its head; it may not overwrite an
    // input, and every name it lists must fit a row. A resumed run keeps the
    // rows of the micrographs done before.
    zenk_collect_run_files(para, buf);
    buf->fstar = nullptr;
    buf->star_columns = para->phase_shift_on ? 13 : 12;
    std::vector<KeptStarRow> kept;
    if (para->do_unfinished) zenk_resume_done_micrographs(para, buf->star_columns, buf->done, kept);
    // Every micrograph's outputs are claimed before the first is processed,
    // those kept as done first; one whose outputs collide is not kept.
    zenk_claim_listed_outputs(para, buf);
    std::vector<KeptStarRow> rows;
    for (const KeptStarRow& row : kept)
        if (buf->done.count(row.path) != 0) rows.push_back(row);
    kept.swap(rows);
    if (!is_str_null(para->ctfstar)) {
        open_star(para, buf, kept);
        buf->run_files.add(para->ctfstar, "the all-micrograph STAR file of this run");
    }
    return 0;
}

void zenk_put_star_row(const ZENK_Para* para, PipelineBuffers* buf, const char* path, float U, float V, float A,
                       float P, float fom, float res)
{
    if (buf->fstar == nullptr) return;
    StarRowValues v;
    v.U = U, v.V = V, v.A = A, v.P = P;
    v.kV = para->kV, v.cs = para->cs, v.ac = para->ac, v.dstep = para->dstep;
    v.xmag = star_magnification(para->dstep, para->apix);
    v.fom = fom, v.res = res;
    write_star_row(para, buf->fstar, path, buf->ctfname, v);
    // A run that stops later keeps the rows of the micrographs already done.
    star_written_or_fatal(para->ctfstar, zk_flush_output(buf->fstar));
}

void zenk_close_star(const ZENK_Para* para, PipelineBuffers* buf)
{
    if (buf->fstar == nullptr) return;
    std::fprintf(buf->fstar, "\n");
    const int err = buf->star_whole.in_place() ? buf->star_whole.commit() : zk_finish_output(buf->fstar);
    buf->fstar = nullptr;
    star_written_or_fatal(para->ctfstar, err);
}
