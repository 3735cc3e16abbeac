// File-to-file tools on MRC files: spectra, section rearrangements, the
// mass-centre report. Every tool returns 0 when it has written its output
// and ends the run with status 1 on any failure it detects.
#pragma once

#include "io/mrc_head.h"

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
