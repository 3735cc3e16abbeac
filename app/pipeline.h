// The per-micrograph pipeline: the once-per-run set-up (first usable
// micrograph, box fitting, run-long buffers, parameter report, STAR head) and
// the per-micrograph body that the run loop calls for every micrograph.
#pragma once

#include "pipeline_outputs.h"
#include "../common/output_file.h"
#include "../ctf/zenk_para.h"
#include "../io/mrc_head.h"

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

// Everything that lives from the set-up to the end of the run: sizes fixed by
// the first usable micrograph, its header, the host and device buffers that
// every micrograph reuses, and the all-micrograph STAR file.
struct PipelineBuffers {
    MRC_HEAD* current_head = nullptr;  // re-read for every micrograph
    MRC_HEAD* first_head = nullptr;    // the first usable micrograph's header
    int nx = 0, ny = 0, nz = 0;        // the first micrograph's dimensions
    int box = 0;                       // fitted spectrum box
    int nxh = 0;                       // box / 2 + 1: columns of a half spectrum
    int step = 0;                      // distance between neighbouring tiles
    size_t npix = 0;                   // nx * ny

    // host buffers
    float* host_frames = nullptr;      // nx * ny * nz: all frames of a movie or stack
    float* host_image = nullptr;       // npix: a single-frame micrograph
    float* host_spectrum = nullptr;    // nxh * box: spectrum handed to the fit and the diagnostic image

    // device buffers
    float* dev_spectrum = nullptr;        // nxh * box: background-subtracted log-amplitude half spectrum
    float* dev_display = nullptr;         // nxh * box: display form for the diagnostic image
    float* dev_frame_spectrum = nullptr;  // nxh * box: one frame's tile amplitude sum
    float* dev_model = nullptr;           // nxh * box: work buffer of the fit and validation
    float* dev_frame = nullptr;           // npix: one uploaded frame
    float* dev_image = nullptr;           // npix: the micrograph, or the sum of a movie's frames
    float* dev_spectrum_raw = nullptr;    // nxh * box: log-amplitude half spectrum before background subtraction

    FILE* fstar = nullptr;                // all-micrograph STAR file; null when turned off
    WholeFile star_whole;                 // its head and kept rows, written whole
    int star_columns = 0;                 // columns of its rows (12 plain, 13 with phase shift)
    char* ctfname = nullptr;              // name buffer (1024 bytes) of the diagnostic image
    RunFiles run_files;                   // inputs and outputs no micrograph may overwrite
    // With --do_unfinished: the micrographs skipped as done. Their rows are
    // in the STAR file from the set-up on.
    std::set<std::string> done;
};

// How the body left a micrograph.
enum ZenkBodyResult {
    ZENK_BODY_DONE = 0,     // completed: log ends with the completion line
    ZENK_BODY_SKIPPED = 1,  // refused after a warning, nothing of it written
    ZENK_BODY_FAILED = 2,   // not done after a warning: an output could not be
                            // written completely, or the fit is unusable
                            // (no completion line, no STAR row)
};

// Once per run: opens the first usable micrograph, reads its header, fits the
// box sizes, allocates the run-long buffers, prints the parameter report and
// opens the all-micrograph STAR file with its head. With --do_unfinished it
// finds the micrographs done before (buf->done), whose rows the STAR file
// holds right after its head, taken from the earlier STAR file or rebuilt
// from their logs, so that a run stopped at any later point keeps them. Ends
// the run when no micrograph is usable. buf->ctfname must point to a
// 1024-byte buffer.
int zenk_pipeline_setup(int argc, char* argv[], ZENK_Para* para, PipelineBuffers* buf);

// The body for micrograph i of the file list (path, and its log name formed
// by the run loop). Returns a ZenkBodyResult, or ends the run. The STAR row
// is appended after every output of the micrograph is written.
int zenk_pipeline_body(ZENK_Para* para, PipelineBuffers* buf, int i, const char* path, const char* logname);

// Appends the STAR row of one fitted micrograph (plain or phase-shift layout
// by the run's mode) when the all-micrograph STAR file is open; the
// diagnostic-image name is the one in buf->ctfname. A row that does not reach
// the file ends the run with an error naming it.
void zenk_put_star_row(const ZENK_Para* para, PipelineBuffers* buf, const char* path, float U, float V, float A,
                       float P, float fom, float res);

// Ends the all-micrograph STAR file (one newline) and closes it; a write or
// close that fails ends the run with an error naming the file.
void zenk_close_star(const ZENK_Para* para, PipelineBuffers* buf);
