// The particle box filter: cleans a list of particle picks on a grid whose
// cell size follows from the particle diameter (one pick per cell, neighbour
// suppression by score, a score threshold, the micrograph edge and an
// optional exclusion file) and writes the survivors, scaled and shifted, as a
// ".box" file or a coordinate STAR file. Messages name the module boxfile.
#pragma once

#include "../platform/zk_gpu.h"

// Filters the picks of `in` (lines x y w h score class angle, input pixels of
// an nx x ny frame) for particles of diameter d and writes them to `out`:
// type 1 a coordinate STAR file (X, Y, psi, class, figure of merit), any
// other type a ".box" file of bw x bh boxes. Output coordinates are
// (int)(centre * s) + offset. `exclusion` names a coordinate file whose boxes
// remove the picks near them, or a null name ("NULL", "NONE", empty).
// Returns 0. A frame under one pixel, a diameter too small for a grid cell of
// one pixel, a scale that is not positive and finite (or scales the frame
// beyond 2^31 pixels), or an output that names an input ends the run with
// status 1 before anything is written; so does an unopenable input or output.
int box_filter(int nx, int ny, float d, float threshold, float s, int bw, int bh, int2 offset, const char* in,
               const char* exclusion, const char* out, int type);
