// File-to-file tools on MRC files: spectra, section rearrangements, the
// mass-centre report. Every tool returns 0 when it has written its output
// and ends the run with status 1 on any failure it detects, host memory it
// cannot have included. An output that is one of the tool's inputs (by name
// or by device and inode) is refused, and every input is checked before an
// output is opened, so no refusal destroys an input or empties an earlier
// output. A numeric parameter that is NaN or infinite (a shift, an angle, a
// matrix element, a mask's centre, radius or edge width) is refused before
// anything is written. Written heads state the sizes written, a sampling equal to them, a
// cell that gives the pixel size of the data written, and the statistics of
// the data.
#pragma once

#include "../io/mrc_head.h"
#include "../platform/zk_gpu.h"
#include "transform_matrix.h"

// ---- spectrum tools (argv[1] input, argv[2] output; argc counts argv)
// Complex half spectrum of section 0, scaled by 1/sqrt(nx*ny) and
// conjugated, mode 4.
int mrcf_fft_r2c_2d(int argc, char* argv[]);
// ln |F| of section 0 with its rows centred, mode 2.
int mrcf_fft_r2c_amp_2d(int argc, char* argv[]);
// The sum over all sections of their centred ln |F|, one section.
int mrcf_2ds_fft_r2c_amp_ave(int argc, char* argv[]);
// The stack amplitude spectrum with its log background removed (box 39).
int mrcf_2ds_fft_r2c_amp_ave2(int argc, char* argv[]);
// The tiled amplitude spectrum of section 0: tiles 512, step 256, box 39.
int mrcf_2ds_fft_r2c_amp_ave3(int argc, char* argv[]);

// ---- section tools
// The volume with y and z exchanged.
int mrcf_flipyz(const char* in_path, const char* out_path);
// The sections in reverse order.
int mrcf_upsidedown(const char* in_path, const char* out_path);
// One file per section, named "<prefix>%06d.mrc".
int mrcf_split(const char* in_path, const char* prefix);

// ---- reports
// Prints the intensity-weighted centre of the whole volume.
int get_mrcf_mass_center(const char* path);
// Reads the whole volume (a file shorter than its header ends the run) and
// returns its head (caller frees); computes no centre.
MRC_HEAD* gpu_get_mrcf_mass_center(const char* path);

// ---- GPU geometry tools (section 0 unless said otherwise; float output)
// Section 0 rotated by angle degrees about its centre.
int mrcf_cuda_2d_rotate(const char* in_path, const char* out_path, float angle);
// Section 0 translated by (dx, dy), then rotated about its centre.
int mrcf_cuda_2d_translate_rotate(const char* in_path, const char* out_path, float dx, float dy, float angle);
// Section 0 mean-shrunk by the integer factor f.
int mrcf_cuda_2d_shrink(const char* in_path, const char* out_path, int f);
// Every section rescaled by s.
int mrcf_cuda_2ds_scale(const char* in_path, const char* out_path, float s);
// Section 0 under the affine transform M about its centre (flag as the
// device transform takes it).
int mrcf_cuda_2d_transform(const char* in_path, const char* out_path, RT_Mat2D M, int flag);

// ---- other image tools
// A soft circular mask of radius r and edge width w about (cx, cy).
int mrcf_mask2d_create(const char* out_path, int nx, int ny, float cx, float cy, float r, float w);
// The cross-correlation map of the first sections of two files.
int mrcf_x2d_ccf(const char* a_path, const char* b_path, const char* out_path);
// Section 0 shifted by (dx, dy) pixels in Fourier space.
int mrcf_2d_fourier_shift(const char* in_path, const char* out_path, float dx, float dy);
// Sections shifted by their own (x, y) in Fourier space and averaged; count
// 0 or less means every section; flag 0 writes only the average.
int mrcf_2ds_fourier_shift(const char* in_path, const char* stack_path, const char* ave_path, const float2* shifts,
                           int count, int flag);
// The average of all sections.
int mrcf_2ds_average(const char* in_path, const char* out_path);

// ---- particle tools (particle size from the first box)
// Particles of section 0 into the caller's buffer of n images of w x h.
int mrcf_2d_read_ptcls_to_data_from_boxf(float* out, const char* mrc_path, const char* box_path);
// Particles of section 0 as a stack file.
int mrcf_2d_read_ptcls_to_mrcf_from_boxf(const char* out_path, const char* mrc_path, const char* box_path);
// A new particle stack (caller frees): boxes made size x size when size is
// not 0, every frame of a movie, negated when invert is not 0.
float* get_mrcf_data_ptcls(const char* mrc_path, const char* box_path, int size, int invert);
// The same written to "<name>_particles.mrcs".
int mrcf_x2d_extract_ptcls_from_micrograph(const char* mrc_path, const char* box_path, int size, int invert);
// The micrograph with the particles pasted back, as "<name>_prp.mrc".
int mrcf_x2d_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* box_path);
// The same with every particle matched in level and contrast to the
// micrograph under it.
int mrcf_x2d_norm_cp_ptcls_to_micrograph(const char* mic_path, const char* stack_path, const char* ref_path,
                                         const char* box_path);
