// Configuration checks: keep the run configuration inside the ranges the CTF
// engine can use, and fit the box sizes to the first micrograph.
#pragma once

#include "../ctf/zenk_para.h"
#include "../io/mrc_head.h"

// Tests every setting in a fixed order, warns about values out of range and
// replaces most of them; ends the run when there is nothing to process, when
// an output would destroy an input, or when no usable GPU is found.
int Zenk_check_parameters(int argc, char* argv[], ZENK_Para* para);
// Shrinks the spectrum box, the local radius and the local box to the smaller
// side of the first micrograph (silently); boxes stay even.
int check_boxsizes(const MRC_HEAD* head, int& boxsize, int& convsize, float& local_radius, int& local_boxsize);
// Once the spectrum box is fitted: a diagnostic-image band (--ctfout_resL/H)
// that holds no frequency ring of the box, or a B-factor band (--B_resL/H)
// that holds fewer than two samples of the equiphase average, is replaced,
// with a warning naming the options, by the default band limited to Nyquist;
// when even that B-factor band is empty the warning says the B-factor is not
// estimated (the estimate then reports it so). Returns 0.
int check_resolution_bands(ZENK_Para* para);
