// Per-window defocus refinement of a movie or particle stack: a window of
// aveN consecutive frames slides over the stack one frame at a time, the
// amplitude spectra of its frames are summed into one background-subtracted
// log spectrum, and the fixed-tolerance refiners fit it from the
// whole-micrograph values. Optionally the per-window values are fitted with
// straight lines over the frame number.
#pragma once

#include "ctf_records.h"

#include <cstdio>

// Refines every window of aveN frames of the host stack frames (nz frames of
// nx x ny floats, frame j at j*nx*ny) with tiles box x box stepped by step
// and background box convsize, starting each window from the
// whole-micrograph (U, V, A) with phase shift P held; def_err is the defocus
// half-range of the start-value rule (the refiners get def_err/10).
// refine_astm selects the astigmatism-and-angle refiner before the mean-only
// one. Only ave_type 1 (incoherent) refines; any other value writes the
// banner and header alone. fit 1 lists straight-line fits of the window
// values for every frame. control.refine_phase_shift selects the row layout.
// Tables go to the log and to stdout. A single frame (nz < 2) has no windows
// to slide and is skipped with a message. Returns 0; a failed device
// allocation ends the run with the standard fatal line.
int ctf_movie_stack_refine(float* frames, int nx, int ny, int nz, float apix, int box, int step, int convsize,
                           float P, float kV, float cs, float ac, float U, float V, float A, float CCC, float bfac,
                           float resL, float resH, float def_err, FILE* log, int ave_type, int aveN, int fit,
                           int refine_astm, CTF_REF_CONTROL control);
