// Resuming an unfinished run (--do_unfinished): which micrographs of the list
// are already done, and the all-micrograph STAR rows they keep, taken from
// the earlier run's STAR file or rebuilt from their complete logs.
#pragma once

#include "../ctf/zenk_para.h"

#include <set>
#include <string>
#include <vector>

// The numbers of one all-micrograph STAR row: defocus U and V, angle, phase
// shift (shown in the phase-shift layout only), voltage, Cs, amplitude
// contrast, magnification, detector pixel size, figure of merit and
// resolution limit.
struct StarRowValues {
    float U = 0, V = 0, A = 0, P = 0;
    float kV = 0, cs = 0, ac = 0, xmag = 0, dstep = 0;
    float fom = 0, res = 0;
};

// The row of a micrograph skipped as done: the earlier STAR file's line as it
// was (text), or, when text is empty, the values rebuilt from its log.
struct KeptStarRow {
    std::string path;
    std::string text;
    StarRowValues values;
};

// Reads back from a micrograph's complete log the values of its STAR row:
// the fit's final values (the last "Final Values" line before the resolution
// limit), the resolution limit, and the optics and pixel sizes of its
// parameter report, whose rounded figures give way to the run's own value
// where that prints the same. Returns 0, or -1 when the log lacks one of
// them or holds no usable fit (a value that is not finite, or a defocus that
// is not positive).
int zenk_star_values_from_log(const char* logname, const ZENK_Para* para, StarRowValues& v);

// The micrographs of the list that the run will skip as done: each exists,
// is readable and has a log that shows a completed run of it. When the STAR
// file is on, each also needs its row: the earlier STAR file's row of
// star_columns words for that file (under its own name, else under another
// name of the same file) when it has one, else the row rebuilt from the log;
// a micrograph whose log yields no row is processed again, after a warning
// naming the log. Fills done with their paths and, when the STAR file is on,
// rows with their rows (in list order, once each).
void zenk_resume_done_micrographs(const ZENK_Para* para, int star_columns, std::set<std::string>& done,
                                  std::vector<KeptStarRow>& rows);
