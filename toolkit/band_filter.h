// Radial Fourier filters for square real images (n x n floats): a sharp
// band-pass, a band-pass whose high-frequency edge falls off along a
// Gaussian of a given width, a Gaussian-weighted band-pass, and sharp low-
// and high-pass filters, on device images (optionally mirror-padded to
// 2n x 2n first), on host images, and as a filter file tool.
//
// A resolution R (A) is the Fourier radius n * apix / R; a band takes two
// resolutions in either order: r_low = n apix / max(R1, R2) and r_high =
// n apix / min(R1, R2). An element of the half spectrum ((n/2+1) x n, row y
// holding ky = hd_fft_row_freq(y, n)) lies at r = sqrt(kx^2 + ky^2).
//
// Neither transform is normalised and nothing rescales: a filtered image
// comes back multiplied by n^2 (by (2n)^2 = 4n^2 from the mirror-padded
// forms). Whoever wants the input's scale divides by that itself.
#pragma once

#include "../platform/zk_gpu.h"

// ---- device images; the _inplace form is the call with out = in
void hcuda_2d_bandpass_sharp(const float* in, float* out, int n, float apix, float R1, float R2);
void hcuda_2d_bandpass_sharp_inplace(float* image, int n, float apix, float R1, float R2);
// Weight 1 inside [r_low, r_high], guasf(r - r_high, width/3) on
// (r_high, r_high + width], 0 elsewhere; width in Fourier pixels.
void hcuda_2d_bandpass_softR(const float* in, float* out, int n, float apix, float R1, float R2, float width);
void hcuda_2d_bandpass_softR_inplace(float* image, int n, float apix, float R1, float R2, float width);
void hcuda_2d_bandpass_softR_mpad(const float* in, float* out, int n, float apix, float R1, float R2, float width);
void hcuda_2d_bandpass_softR_mpad_inplace(float* image, int n, float apix, float R1, float R2, float width);
// Inside [r_low, r_high]: guasf(r, r_high/3) * guasf(nxh - r, (nxh - r_low)/3)
// with nxh = n/2 + 1; 0 outside.
void hcuda_2d_bandpass_guas(const float* in, float* out, int n, float apix, float R1, float R2);
void hcuda_2d_bandpass_guas_inplace(float* image, int n, float apix, float R1, float R2);
void hcuda_2d_bandpass_guas_mpad(const float* in, float* out, int n, float apix, float R1, float R2);
void hcuda_2d_bandpass_guas_mpad_inplace(float* image, int n, float apix, float R1, float R2);
// 0 beyond r = n apix / R
void hcuda_2d_lowpass_sharp(const float* in, float* out, int n, float apix, float R);
// 0 below r = n apix / R
void hcuda_c2d_highpass_sharp(const float* in, float* out, int n, float apix, float R);

// ---- host images through one device buffer
void gpu_2d_bandpass_sharp_inplace(float* image, int n, float apix, float R1, float R2);
// The sharp band-pass when width < 1.
void gpu_2d_bandpass_softR_inplace(float* image, int n, float apix, float R1, float R2, float width);
void gpu_2d_bandpass_guas_inplace(float* image, int n, float apix, float R1, float R2);
void gpu_2d_bandpass_guas_mpad(float* out, const float* in, int n, float apix, float R1, float R2);
void gpu_2d_bandpass_guas_mpad_inplace(float* image, int n, float apix, float R1, float R2);

// ---- file tool
// Filters the first section of a square MRC file (modes 0, 1, 2, 6) by type:
// 1 Gaussian band-pass, 2 soft-edged band-pass (sharp when width < 1),
// 3 sharp band-pass, 4 mirror-padded Gaussian band-pass, any other type
// nothing; writes every section as floats under the input's header with
// mode 2 and statistics from the data. A file that cannot be read or is not
// square, and for types 1 to 4 a pixel size that is not a finite number
// above 0 or a band limit (for type 2 also the width) that is not finite,
// stop the run (status 1) before the output is opened. Returns 0.
int mrcf_2d_bandpass(const char* in_path, const char* out_path, float apix, float R1, float R2, float width, int type);
