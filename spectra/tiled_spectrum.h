// The tiled amplitude spectrum of a device micrograph and its log and
// box-mean background.
//
// The centred log-amplitude half spectrum of a micrograph nx x ny with tiles
// bx x by stepped by step pixels is a device array of (bx/2+1) columns by by
// rows, pixel (x, r) at r*(bx/2+1) + x, column x holding kx = x and row r
// holding ky = r - by/2 (zero frequency at column 0, row by/2):
//   raw form: ln of the sum over all tiles of the amplitudes |F_tile| of the
//     unnormalised transforms of the raw tiles (no division by the number of
//     tiles, no mean removal, no window);
//   background-subtracted form: the raw form minus the mean over a conv x
//     conv box (clipped at the edges) of its centred full-plane expansion.
// Tiles are laid on the grid (j*step, i*step) for j < (nx-bx)/step + 1 and
// i < (ny-by)/step + 1; a remainder of fewer than step pixels on the right
// and bottom takes part in no tile. Callers guarantee bx <= nx, by <= ny,
// step >= 1, even bx and by, and conv >= 2.
#pragma once

// Both forms: spec_raw receives the raw form, spec_bgsub the background-
// subtracted form, each (bx/2+1)*by floats owned by the caller.
void hcuda_2d_gridfft_r2c_amp_ave_log_subbg2(const float* mic, float* spec_bgsub, float* spec_raw, int nx, int ny,
                                             int bx, int by, int step, int conv);
// The background-subtracted form only, in spec.
void hcuda_2d_gridfft_r2c_amp_ave_log_subbg(const float* mic, float* spec, int nx, int ny, int bx, int by, int step,
                                            int conv);
// The centred sum of amplitudes only (no logarithm, no background); conv is
// accepted and not used.
void hcuda_2d_gridfft_r2c_amp_ave(const float* mic, float* spec, int nx, int ny, int bx, int by, int step, int conv);
// Logarithm and background in place on an existing centred amplitude sum of
// (nx/2+1)*ny floats; nx x ny is the tile size.
void hcuda_2d_fft_amp_log_subbg_inplace(float* spec, int nx, int ny, int conv);
// Background alone (no logarithm) from the half spectrum in into out, both
// (nx/2+1)*ny floats; in and out may be the same array.
void hcuda_2d_fft_amp_subbg(float* out, const float* in, int nx, int ny, int conv);
void hcuda_2d_fft_amp_subbg_inplace(float* spec, int nx, int ny, int conv);
