// Search-and-refine driver of one micrograph and the choice of start values.
#pragma once

#include "ctf_records.h"
#include "zenk_para.h"

#include <cstdio>

// Fits the CTF of file-list entry i: phase-shift scan, refinement of a given
// phase shift, or the plain road (1D search then 2D refinement), with an
// optional high-resolution pass. half is the host half-spectrum buffer
// (receives a copy of the device spectrum), spectrum the device
// background-subtracted half spectrum, model the device work buffer,
// spectrum_raw the device raw log spectrum. Stores P, U, V, A and CCC in info
// with set_PUVAC. Returns 0.
int zenk_1D_search_2D_refine(CTF_INFO* info, int i, float* half, float* spectrum, float* model,
                             float* spectrum_raw, ZENK_Para* para, FILE* log);

// Start values and half-ranges of the 2D refinement for entry i from the 1D
// search defocus D: the command-line start values, the input STAR row, or
// D -/+ astm/2 with a random angle in [0, 30). Returns 0.
int zenk_set_init_defUVA_for_2D_refine(float& P0, float& U0, float& V0, float& A0, float& B0, float& P_err,
                                       float& def_err, float& angle_err, float& B_err, ZENK_Para* para, int i,
                                       float D);

// The same choice written into a CTF record (angle drawn in [0, 180) in the
// third case, phase half-range ps_err there). Returns 0.
int zenk_set_init_defUVA_for_2D_refine2(CTF_INFO* info, ZENK_Para* para, int i, float D);

// Does entry i have given start values (command line or a valid input STAR
// row), so that the start-value rule does not fall back to the 1D defocus?
bool zenk_has_given_start_values(const ZENK_Para* para, int i);
