// Reports of the run configuration: the console report (options as typed,
// settings in effect, file list) and the parameter block of each log.
#pragma once

#include "../ctf/zenk_para.h"

#include <cstdio>

// Options as typed, all settings in effect and the file list, to standard output.
int Zenk_put_parameters(int argc, char* argv[], ZENK_Para* para);
// The settings in effect, into a micrograph's log.
int Zenk_fput_parameters(FILE* log, ZENK_Para* para);
// The settings, then the ctffind3-style block that RELION reads from the log;
// i is the micrograph's index in the file list.
int Zenk_fput_parameters_ctffind3(FILE* log, ZENK_Para* para, int i);
