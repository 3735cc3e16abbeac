// Phase flipping of a micrograph: its Fourier transform is multiplied by the
// sign of the fitted CTF (no amplitude correction), transformed back, and the
// result is written as a float MRC image named after the micrograph with the
// suffix "_pf.mrc".
//
// The flip works on the half spectrum in the layout of the real-to-complex
// transform, (nx/2 + 1) x ny complex values: column kx = x, row ky = y for
// y < (ny + 1)/2 and y - ny above. Spatial frequencies are kx / (nx apix) and
// ky / (ny apix), so non-square and odd-sized micrographs are flipped right.
// On the highest column of an even width the sign is taken at (nx/2, -|ky|),
// so the flipped spectrum stays that of a real image and flipping twice
// gives the micrograph back.
#pragma once

#include "../platform/zk_gpu.h"

// Signed frequency index of row y of an unshifted transform of ny rows.
ZK_HD int hd_phase_flip_ky(int y, int ny)
{
    return y < (ny + 1) / 2 ? y : y - ny;
}

// Flips the half spectrum in (nx/2 + 1 columns, ny rows, transform layout)
// into out: out = in where the CTF (no envelope, no band limit) at that
// frequency is positive, out = -in otherwise (a CTF of exactly 0 negates).
// in and out may be the same array. Launches 16 x 16 threads over
// (nx/2 + 1) x ny and returns the synchronisation status.
int hcuda_2d_half_phase_flip(float2* in, float2* out, float apix, int nx, int ny, float P, float kV, float cs,
                             float ac, float U, float V, float A);

// Phase-flips the device micrograph image (nx x ny, left flipped) with the
// fitted P, U, V, A and the optics kV, cs, ac, and writes it to the
// micrograph name without a final ".mrc"/".mrcs" plus "_pf.mrc", whose cell
// states the pixel size apix. Prints
// "<path> flipping phase ...". A failed allocation, FFT plan or launch ends
// the run with the standard fatal line. Returns 0; an output that cannot be
// created or written completely is reported with the system's reason and
// answers -1.
int ctf_phase_flip_write_mrcf(char* path, float* image, int nx, int ny, float apix, float P, float kV, float cs,
                              float ac, float U, float V, float A);
