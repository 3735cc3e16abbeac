// Input CTF STAR file: micrographs and their starting CTF values, read from a
// STAR table with RELION column labels (typically the all-micrograph STAR
// file of an earlier run).
#pragma once

#include "../ctf/zenk_para.h"

// The CTF values of every accepted data row, in file order, each starting
// from the defaults; the number of rows is stored in *nrows when nrows is not
// null. The caller releases the array with free().
CTF_INFO* get_all_ctfinfo_from_ctfstar(const char* path, int* nrows = nullptr);
// Appends one file-list entry and one set of starting values per accepted row
// at position n onwards, advances n and returns the number appended. The
// micrograph names stay allocated for the rest of the run.
int get_all_initctf_from_ctfstar(ZENK_Para* para, const char* path, CTF_INIT* initctf, char* files[], int& n);
// (defocus U, defocus V, angle) of every accepted row, three floats per row;
// the number of rows is stored in *nrows when nrows is not null. The caller
// releases the array with free().
float* get_all_defocus_from_ctfstar(const char* path, int* nrows = nullptr);
