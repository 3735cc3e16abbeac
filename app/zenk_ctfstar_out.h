// The all-micrograph STAR file: head and one row per fitted micrograph, with
// RELION column labels.
#pragma once

#include <cstdio>

// The common head: data_, loop_ and the eleven shared labels.
int log_ctfstar_head(FILE* fp);
// The common head, then _rlnFinalResolution.
int log_ctfstar_ex_head(FILE* fp);
// The common head, then _rlnCtfMaxResolution and _rlnPhaseShift.
int log_ctfstar_ex_head_phase_shift(FILE* fp);
// One row of the plain layout.
int log_ctfstar_ex_oneline(FILE* fp, const char* micrograph, const char* ctfimage, float defocus_U, float defocus_V,
                           float angle, float kV, float cs, float ac, float xmag, float dstep, float fom, float res);
// One row of the phase-shift layout; the phase shift (fourth value) goes to
// the last column.
int log_ctfstar_ex_oneline_phase_shift(FILE* fp, const char* micrograph, const char* ctfimage, float defocus_U,
                                       float defocus_V, float angle, float phase_shift, float kV, float cs, float ac,
                                       float xmag, float dstep, float fom, float res);
