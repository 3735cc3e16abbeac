// 1D defocus search: the radial profile of the measured half spectrum
// against simulated 1D |CTF| curves for a ladder of trial defoci.
#pragma once

#include "zenk_para.h"

#include <cstdio>

// Searches defL, defL + defS, ... (n = (defH - defL)/defS trials) at the given
// phase shift (degrees) and returns the best-scoring trial in defocus. Sets
// the half spectrum's origin pixel (row boxsize/2, column 0) to 0 and writes
// the score table ("%8d %10.3f %10.6f") to the log.
void zenk_1D_search2(float* half, float& defocus, float phase_shift, ZENK_Para* para, FILE* log);

// Also chooses the phase shift: in phase-shift mode each trial phase shift
// from phase_shift_L (below phase_shift_H, step phase_shift_S) is scored and
// the one with the highest best score is kept (its table is written each time
// it improves); otherwise phase shift 0 is scored and phase_shift stays
// phase_shift_L. The kept table is written once more at the end.
void zenk_1D_search1(float* half, float& defocus, float& phase_shift, ZENK_Para* para, FILE* log);

// Like zenk_1D_search2, but returns the defoci of the k best peaks of the
// score curve (peak_indices) in defoci[0 .. k-1].
void zenk_1D_search2_more_peaks(float* half, float* defoci, int k, float phase_shift, ZENK_Para* para, FILE* log);

// Number of trial defoci of the ladder: (int)((defH - defL)/defS), at least 1.
int zenk_1D_trial_count(const ZENK_Para* para);
