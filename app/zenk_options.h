// The run configuration from the command line: defaults, the option parser,
// the file-list capacity and the --ctfstar option.
#pragma once

#include "../ctf/zenk_para.h"

#include <vector>

// A float-valued option: its name and the field it fills.
struct ZenkFloatOption {
    const char* name;
    float ZENK_Para::*field;
};
// The names of all options, in the order the parser tests them.
std::vector<const char*> zenk_option_names();
// Every float-valued option, in the order the parser tests them.
std::vector<ZenkFloatOption> zenk_float_options();
// Whether option (an option word such as "--apix") takes a number: a float,
// int or int-of-float value.
bool zenk_option_takes_number(const char* option);
// Whether the parser takes value as the value word of option (an option word
// such as "--apix"): an option that takes a number (float, int or
// int-of-float) needs the whole word to be one of its kind; any other word,
// or an option that takes no number, is accepted.
bool zenk_option_value_accepted(const char* option, const char* value);

// Stores every default in a fresh record and allocates the file list and the
// starting-value list; reads argv only to size the list. Returns 0.
int Zenk_init_parameters(int argc, char* argv[], ZENK_Para* para);
// Reads the options and micrograph names, appends the rows of an input CTF
// STAR file, derives the phase-shift mode and runs the configuration checks.
// Ends the run on an unknown option, a number option whose value word is not
// a number of its kind, or a bad value. Returns 0.
int Zenk_get_parameters(int argc, char* argv[], ZENK_Para* para);
// Whether any phase-shift option (--phase_shift_L, _H, _S, _T) was given,
// which sets the phase-shift mode and its defaults.
bool zenk_phase_shift_options_given(const ZENK_Para& p);
// Capacity of the file list: argc, plus the data lines of the input CTF STAR
// file named after the first --input_ctfstar, plus one.
int zenk_get_fnumber_max(int argc, char* argv[]);
// The --ctfstar option at argv[i]: stores the output name with a ".star"
// ending, or "NULL" for a null name; i ends at the last word consumed.
int zenk_set_ctfstar(int argc, char* argv[], ZENK_Para* para, int& i);
