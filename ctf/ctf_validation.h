// Validation of a fitted CTF: in five resolution shells, restart the
// refinement from displaced defoci and score how closely it returns.
#pragma once

#include <cstdio>

// Runs the validation shells on the device half spectrum (nx = box, ny rows)
// with the fitted P, U, V, A, prints the table and one word per shell to
// stdout and writes the rows and VALIDATION_SCORE lines to the log. A shell
// that holds no frequency ring of the box is not refined: a warning, a row of
// zeros with the word "NOT VALIDATED" and, in the log, a NOT_VALIDATED line
// instead of a score. model is the device work buffer (overwritten). CCC,
// resL and resH are not used. Returns 0.
int ctf_validation(float* spectrum, float* model, float apix, int nx, int ny, float P, float kV, float cs, float ac,
                   float U, float V, float A, float CCC, float bfac, float resL, float resH, FILE* log);

// Score 5 (best) to 1 of a shell whose convergence measure is m (A) for the
// displacement t (A); 0 when no threshold holds (m not a number).
int ctf_validation_grade(double m, float t);

// Convergence measure m (A) of a shell from the differences dU, dV, dA of the
// refined values to the fit and the refined U', V'.
double ctf_validation_measure(float dU, float dV, float dA, float Ur, float Vr);
