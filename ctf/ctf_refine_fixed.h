// Lean relatives of the stochastic 2D refiner for re-fitting a CTF many times
// from an already good start (per movie window, per particle box, and in
// validation): fixed tolerances (angle 0.5 deg, defocus 1 A), the phase shift
// held fixed, no control record and no log table.
#pragma once

#include <cstdio>

// Refines mean defocus, astigmatism and angle from (U0, V0, A0) with
// half-ranges def_err and angle_err; phase shift P is held. Re-seeds the
// process-wide generator from the clock. Returns U, V, A (folded into
// [-90, 90) when converged) and the normalised CCC, and leaves |CTF| E of the
// result in work. box is the side of the square spectrum (nxh = box/2 + 1),
// ny its rows. Returns 0.
int hcuda_ctfrefine_half2d_local(const float* spectrum, float* work, float& U, float& V, float& A, float& CCC,
                                 float apix, int box, int ny, float P, float kV, float Cs, float ac, float U0,
                                 float V0, float A0, float def_err, float angle_err, float B, float resL,
                                 float resH, FILE* log);

// Refines the mean defocus alone (astigmatism and angle A0 held), drawing from
// the process-wide generator without re-seeding it. Returns U, V and the
// normalised CCC, and leaves |CTF| E of the result in work. Returns 0.
int hcuda_ctfrefine_half2d_only_defave(const float* spectrum, float* work, float& U, float& V, float& CCC,
                                       float apix, int box, int ny, float P, float kV, float Cs, float ac,
                                       float U0, float V0, float A0, float def_err, float B, float resL,
                                       float resH, FILE* log);

// The local refiner followed by a final step that makes the result comparable
// with its start: a negative angle is raised by 90 with U and V exchanged, then
// U and V are exchanged (and the angle turned by 90) when the exchanged pair
// lies closer to (U0, V0). work holds nothing usable on return. Returns 0.
int hcuda_ctfvalidate_half2d(const float* spectrum, float* work, float& U, float& V, float& A, float& CCC,
                             float apix, int box, int ny, float P, float kV, float Cs, float ac, float U0, float V0,
                             float A0, float def_err, float angle_err, float B, float resL, float resH, FILE* log);
