// The run configuration: one field per command-line option with its default,
// the derived switches, the micrograph list with its starting CTF values and
// the control record of the 2D refiners. Built once by the driver (app/) and
// read by the CTF engine.
#pragma once

#include "ctf_records.h"

// Size of every text buffer of the run (names, suffixes).
constexpr int ZENK_TEXT_LEN = 1024;

struct ZENK_Para {
    float apix = 1.34f;              // pixel size, A
    float kV = 300.0f;               // accelerating voltage, kV
    float cs = 2.7f;                 // spherical aberration, mm
    float dstep = 14.0f;             // detector pixel size, um
    float ac = 0.1f;                 // amplitude contrast fraction
    float defL = 5000.0f;            // lowest defocus of the 1D search, A
    float defH = 90000.0f;           // highest defocus of the 1D search, A
    float defS = 500.0f;             // defocus step of the 1D search, A
    float astm = 1000.0f;            // expected astigmatism, A
    float bfac = 150.0f;             // envelope B-factor of the simulated CTF, A^2
    float resL = 50.0f;              // low-resolution limit of the fitting band, A
    float resH = 4.0f;               // high-resolution limit of the fitting band, A
    int boxsize = 1024;              // side of the square spectrum tiles, pixels
    float overlap = 0.5f;            // overlap fraction of neighbouring tiles
    int convsize = 85;               // side of the background box, pixels
    int do_basic_rotave = 0;         // diagnostic image shows the basic rotational average
    int do_EPA = 0;                  // diagnostic image shows the equiphase average
    int refine_after_EPA = 0;        // reported only
    float Href_resL = 15.0f;         // low limit of the high-resolution pass, A
    float Href_resH = 4.0f;          // high limit of the high-resolution pass, A
    float Href_bfac = 50.0f;         // B-factor of the high-resolution pass, A^2
    int do_Hres_ref = 0;             // second 2D refinement at high resolution
    int EPA_oversmp = 4;             // oversampling of the 1D equiphase average
    float phase_shift_L = 0.0f;      // start of the phase-shift scan, degrees
    float phase_shift_H = 180.0f;    // end of the phase-shift scan, degrees
    float phase_shift_S = 0.0f;      // step of the phase-shift scan (5 in phase-shift mode)
    int phase_shift_T = 1;           // scan target: 1 correlation, 2 resolution limit
    int estimate_B = 1;              // estimate the micrograph B-factor
    float B_resH = 6.0f;             // high limit of the B-factor estimate, A
    float B_resL = 15.0f;            // low limit of the B-factor estimate, A
    int gid = 0;                     // GPU device number
    int do_mdef_refine = 0;          // per-window refinement of movies and stacks
    int mdef_aveN = 7;               // frames per sliding window
    int mdef_fit = 0;                // linear fit of the per-window values
    int mdef_ave_type = 0;           // 0 coherent frame averaging, otherwise incoherent
    int refine_tilt = 0;             // no effect
    int init_tilt_ang = 0;           // no effect
    int init_tilt_err = 0;           // no effect
    int do_local_refine = 0;         // per-particle local refinement
    int refine_local_astm = 0;       // movie and local refinement also refine astigmatism
    int local_resH = 5;              // high limit of the local refinement, A
    int local_resL = 15;             // low limit of the local refinement, A
    int local_boxsize = 512;         // box side of the local spectra, pixels
    int local_boxtype = 1;           // kind of local boxes
    float local_radius = 1024.0f;    // neighbourhood radius around a particle, pixels
    float local_overlap = 0.5f;      // overlap fraction of the neighbour boxes
    int local_avetype = 0;           // neighbour weighting: 0 equal, 1 distance, 2 distance and frequency
    int do_validation = 0;           // shell-by-shell validation of the fit
    int do_phase_flip = 0;           // write the phase-flipped micrograph
    int refine_input_ctf = 0;        // refine given starting values instead of searching
    float ps_init = 0.0f;            // starting phase shift, degrees
    float defU_init = 20000.0f;      // starting defocus U, A
    float defV_init = 20000.0f;      // starting defocus V, A
    float defA_init = 0.0f;          // starting astigmatism angle, degrees
    float B_init = 200.0f;           // starting B-factor, A^2
    float ps_err = 10.0f;            // expected error of the starting phase shift, degrees
    float defU_err = 500.0f;         // expected error of defocus U, A
    float defV_err = 500.0f;         // expected error of defocus V, A
    float defA_err = 15.0f;          // expected error of the angle, degrees
    float B_err = 50.0f;             // expected error of the B-factor, A^2
    char input_ctfstar[ZENK_TEXT_LEN] = "NULL";  // input CTF STAR file
    float ctfout_resL = 100.0f;      // low limit of the model half of the diagnostic image, A
    float ctfout_resH = 4.0f;        // high limit of the model half (derived after parsing), A
    float ctfout_bfac = 50.0f;       // B-factor of the model half of the diagnostic image, A^2
    int write_local_ctf = 0;         // local refinement also writes its diagnostic image
    int output_time = 0;             // no effect
    int plot_res_ring = 1;           // draw the resolution ring into the diagnostic image
    int skip_check_mrc = 0;          // reported only
    int skip_check_gpu = 0;          // skip the GPU check
    char ctfstar[ZENK_TEXT_LEN] = "micrographs_all_zenk.star";  // all-micrograph STAR output ("NULL": none)
    char logsuffix[ZENK_TEXT_LEN] = "_zenk.log";                // suffix of each micrograph's log
    char boxsuffix[ZENK_TEXT_LEN] = "_ombrel.star";             // suffix of the particle coordinate files
    int do_unfinished = 0;           // skip micrographs whose log shows a completed run

    int nfiles = 0;                  // length of the file list
    char** files = nullptr;          // file list: command line, then input-STAR rows, then a null entry
    CTF_INIT* initctf = nullptr;     // starting CTF values, one per file-list entry
    int nfiles_star = 0;             // entries taken from the input CTF STAR file
    int nfiles_cmd = 0;              // micrographs named on the command line
    char first_name[ZENK_TEXT_LEN] = "";  // first usable micrograph
    CTF_REF_CONTROL ref_control = {0.5f, 2.0f, 0.5f, 0, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};

    int convsize_given = 0;
    int defH_given = 0;
    int defL_given = 0;
    int defS_given = 0;
    int bfac_given = 0;
    int resL_given = 0;
    int phase_shift_on = 0;          // phase-shift mode
    int refine_input_ps = 0;         // the input STAR file's phase shift is refined
    int phase_shift_H_given = 0;
    int phase_shift_L_given = 0;
    int phase_shift_S_given = 0;
    int phase_shift_T_given = 0;
    int boxsize_given = 0;
    int ctfout_resH_given = 0;
    int input_ctfstar_given = 0;
};
