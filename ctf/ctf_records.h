// The three small records that carry CTF values between the driver and the
// CTF engine: one micrograph's fitted CTF, the starting values of one
// file-list entry, and the control record of the 2D refiners.
#pragma once

// The magnification a STAR row states: the detector pixel size dstep (um)
// over the pixel size apix (A), in double precision.
inline float star_magnification(float dstep, float apix)
{
    return static_cast<float>(static_cast<double>(dstep) * 10000.0 / static_cast<double>(apix));
}

// One micrograph's CTF as fitted (also the item of the input CTF STAR reader).
// Units: kV, mm, fraction, degrees, Angstrom, Angstrom^2.
struct CTF_INFO {
    float kV;
    float cs;
    float ac;
    float phase_shift;
    float defocus_U;
    float defocus_V;
    float angle;
    float bfac;
    float res_limit;
    float ccc;
    float phase_shift_err;
    float bfac_err;
    float def_err;
    float angle_err;

    // Stores phase shift, defocus U and V, angle and figure of merit.
    void set_PUVAC(float phase_shift_, float defocus_U_, float defocus_V_, float angle_, float ccc_);
    // Stores phase shift, defocus U and V, angle and B-factor.
    void set_PUVAB(float phase_shift_, float defocus_U_, float defocus_V_, float angle_, float bfac_);
    // Stores defocus U and V, angle and B-factor.
    void set_UVAB(float defocus_U_, float defocus_V_, float angle_, float bfac_);
    // Stores the error estimates; note the B-factor error comes last.
    void set_err(float phase_shift_err_, float def_err_, float angle_err_, float bfac_err_);
    // Copies phase shift, defocus U and V, angle and figure of merit out.
    void get_PUVAC(float& phase_shift_, float& defocus_U_, float& defocus_V_, float& angle_, float& ccc_) const;
};

// Starting CTF values of one file-list entry.
struct CTF_INIT {
    int valid;            // 1 when the entry carries usable starting values
    float kV;
    float cs;
    float ac;
    float phase_shift;
    float defocus_U;
    float defocus_V;
    float angle;
    float bfac;
};

// Tolerances and switches of a 2D refiner; travels by value.
struct CTF_REF_CONTROL {
    float angle_tolerance;        // degrees
    float defocus_tolerance;      // Angstrom
    float phase_shift_tolerance;  // degrees
    int angle_scan;
    int angle_scan_steps;
    int refine_defocus_mean;
    int refine_astigmatism;
    int refine_angle;
    int refine_phase_shift;
    int hres_pass;
    int done_defocus_mean;
    int done_astigmatism;
    int done_angle;
    int done_phase_shift;
    int print_screen;
    int print_log;

    // Sets the phase-shift switch, the high-resolution-pass flag and the two
    // output switches; returns the record itself so calls can be chained.
    CTF_REF_CONTROL& set_PHSL(int P, int H, int S, int L);
};

// A CTF_INFO with the default optics, zero phase shift, defocus and angle,
// and B-factor 150; the remaining fields are left unset.
CTF_INFO ctf2d_default();
// Stores the same eight defaults in place; the other fields stay untouched.
void ctf2d_init(CTF_INFO& ctf);
// Copies the eight CTF values into a CTF_INIT; it is valid when both defocus
// values are non-zero (a NaN counts as present).
CTF_INIT ctf2d_to_ctfinit(CTF_INFO ctf);
// Stores the default tolerances and switches of the 2D refiners.
void ctf_ref_control_init(CTF_REF_CONTROL& ctrl);
