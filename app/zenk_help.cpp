// The program's user-facing texts: banner, valid-option list, short, long
// and full help, the usage tips and the closing random tip.
#include "app/zenk_help.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// Shown on the Version line of zenk_put_info after the program path; neither string is parsed
// anywhere in this file.
const char* const ZENK_VERSION = "v1.06";
const char* const ZENK_DATE = "2016-05-22";

// Option names without their leading dashes, printed by zenk_print_valid_options in this order.
// That loop reads every slot up to ZENK_NUM_OPTIONS, so the constant and this list, which holds 66
// names as written, must agree. The help texts below are written by hand and never read this list,
// so an added option must also be added there to be documented.
const char* const ZENK_OPTIONS[ZENK_NUM_OPTIONS] = {
    "apix",
    "kV",
    "cs",
    "ac",
    "phase_shift_L",
    "phase_shift_H",
    "phase_shift_S",
    "phase_shift_T",
    "dstep",
    "defL",
    "defH",
    "defS",
    "astm",
    "bfac",
    "resL",
    "resH",
    "overlap",
    "boxsize",
    "convsize",
    "do_EPA",
    "EPA_oversmp",
    "do_Hres_ref",
    "Href_resL",
    "Href_resH",
    "Href_bfac",
    "B_resL",
    "B_resH",
    "do_mdef_refine",
    "mdef_aveN",
    "mdef_fit",
    "mdef_ave_type",
    "do_local_refine",
    "refine_local_astm",
    "local_radius",
    "local_avetype",
    "local_boxsize",
    "local_overlap",
    "local_resL",
    "local_resH",
    "do_phase_flip",
    "do_validation",
    "refine_input_ctf",
    "input_ctfstar",
    "defU_init",
    "defV_init",
    "defA_init",
    "ps_init",
    "B_init",
    "defU_err",
    "defV_err",
    "defA_err",
    "B_err",
    "ps_err",
    "ctfout_resL",
    "ctfout_resH",
    "ctfout_bfac",
    "boxsuffix",
    "ctfstar",
    "logsuffix",
    "write_local_ctf",
    "do_unfinished",
    "skip_check_mrc",
    "skip_check_gpu",
    "plot_res_ring",
    "gid",
    "help"
};

// Each tip is a whole line opening with a bold Tips label: on an ANSI terminal \033[1m turns bold
// on and \033[m resets it. The index comments are the numbers zenk_put_one_random_tip draws, and
// zenk_put_all_tips prints the entries in this order. Entries 19 to 22 are built from adjacent
// string literals, which the language joins into one string, so each still fills one slot; the
// list as written holds 23 entries, and the loops read ZENK_NUM_TIPS of them.
const char* const ZENK_ALL_TIPS[ZENK_NUM_TIPS] = {
    /*  0 */ "\033[1m Tips\033[m: Better to run it outside the Micrographs/ directory to match typical Relion style.\n",
    /*  1 */ "\033[1m Tips\033[m: Try  \033[1m'--do_EPA' \033[m to get better diagnosis files\n",
    /*  2 */ "\033[1m Tips\033[m: Try  \033[1m'--do_local_refine'\033[m to refine CTF of each particles\n",
    /*  3 */ "\033[1m Tips\033[m: Try  \033[1m'--do_phase_flip' \033[m to flip the phases of micrographs\n",
    /*  4 */ "\033[1m Tips\033[m: Try  \033[1m'--do_validation' \033[m to  validate if the CTF determination itself is reliable\n",
    /*  5 */ "\033[1m Tips\033[m: Try  \033[1m'--refine_input_ctf' \033[m and \033[1m'--input_ctfstar' \033[m to refine user provided CTF parameters\n",
    /*  6 */ "\033[1m Tips\033[m: It's better to judge the quality of micrographs by combination of several factors, e.g. EPA, resolution limit, CTF figure of merit and EYES.\n",
    /*  7 */ "\033[1m Tips\033[m: It's more efficient to do CTF determination on whole micrographs and continue to process; then you can run local CTF and replace (defocus_U, V, angle) by script.\n",
    /*  8 */ "\033[1m Tips\033[m: Try \033[1m  --ctfstar \033[m, for multiple GPUs, nodes et al, split the whole datasets into several sets, use different --ctfstar, run them in parallel. \n",
    /*  9 */ "\033[1m Tips\033[m: try  \033[1m'--do_Hres_ref' \033[m if the micrographs are strongly biased in low frequency.\n",
    /* 10 */ "\033[1m Tips\033[m: For micrographs from \033[1m'Cs corrector'\033[m ,you can set the parameter --Cs to be 0 or near 0, e.g. 0.01.It does not affect the CTF results too much if you use 0 or 0.1.\n",
    /* 11 */ "\033[1m Tips\033[m: About big astigatism: increase the value of --astm if the you believe the astigatism in your data is so big that the initial estimation is not accurate enough.\nIf this still does not help, try combination of --bfac --do_Hres_ref  --Href_bfac ",
    /* 12 */ "\033[1m Tips\033[m: Do not be confused with the  white ring in .ctf file.It is the estimated resolution by EPA. Try \033[1m --plot_res_ring 0\033[m to get rid of that.\n",
    /* 13 */ "\033[1m Tips\033[m: About movie option \033[1m'--mdef_ave_type'\033[m :   It's better to use incoherent(1) average for particles stack from the same micrograph because you only need amplitude information to fit the CTF parameter and coherent average will end up with zero power spectra. \nHowever, coherent average(0) is much better for aligned movie frames, because it reduces the noise (Central Limit Theorem) while incoherence average magnify the noise.\nFor unaligned movie frames, it is normally better to use incoherent average because the signal attenuation by drift.\nIf you want to linearly fit the movie CTF, run Zenk like this:\n   Zenk Falcon_movie_Frames_30.mrcs --do_mdef_refine --mdef_fit 1 --mdef_ave_type 1  --apix 1.08 \n\n",
    /* 14 */ "\033[1m Tips\033[m: Do you know?  Zenk options are not casesensitive, so --Apix = --apix or --APIX.And, --apix = -apix as well, both will work. And, '--do_EPA 1 = --do_EPA', '--do_phase_flip 1 = do_phase_flip' etc.\n",
    /* 15 */ "\033[1m Tips\033[m: Open micrographs_all_zenk.star using the following parameters by relion_display: sigma contrast 3~5, column=2 for boxsize=1024\n",
    /* 16 */ "\033[1m Tips\033[m: Try the accurate and extremely fast \033[1m 'Ombrel' \033[m to automatically pick the particles.  A 4096X4096 micrograph with 15 templates takes only 1~2 second and the accuracy is comparable to results generated by eyes in general case.  Ice contamination, carbon edge and aggregation are automatically detected and rejected during picking.\n",
    /* 17 */ "\033[1m Tips\033[m: About Bfactor estimation: Do not get confused with the option '--bfac' and 'estimated Bfactor'. The --bfac is mainly designed to downweight high frequency noise. It is fixed value during CTF determination. This value will not affect the estimated micrograph Bfactor that we use to define the decease of amplitude against frequency. \n\n",
    /* 18 */ "\033[1m Tips\033[m: For micrographs from \033[1m'Phase-plate'\033[m , \nTwo ways: (1) still use traditional CTF model: you can set the amplitude contrast --ac to be near 1.0 for CTF determination. \nThat approximate phase shift at 90 degree. However, this is not possible to refine the phase shift and could not do CTF determination with a phase shift bigger than 90 degree.\nBy default, Zenk will set the --ac 0 if any phase shift search option is specified.Don't worry about this, --ac is compensated by ~5 degree phase shift automatically.\n           (2) use the new CTF model plus a user defined phase shift (the option '--phase_shift_L/H') and search step (the option '--phase_shift_S'.\nThe 2nd approach is suggested. \nAnother minor point is that you can reset the amplitude  contrast (--ac) to ~0 in phase plate data, so that you only need to see how the phase shift affects the CTF instead of considering both --ac and --phase_shift.\nAlso, use smaller --resL (e.g. 15) and smaller --convsize (e.g. 50 for 1024 boxsize) might be better.\nTry to constrain the search of phase shift and defocus in a smaller and approximately correct range will greatly help.\n However, you should try different parameters to see which works best in practice.\nThese parameters may include --resL/H, --defL/H, --phase_shift_L/H/S/T, --convsize.\nSometimes, in a certain dataset,--phase_shift_T 2 works better than 1, but normally they are the same and --phase_shift_T 1 is faster.\n\n",
    /* 19 */ "\033[1m Tips\033[m: Only want to \033[1m make star file?\033[m Try this script: \n       "
        "the notes on STAR files in README.md of the zenk project" "\n",
    /* 20 */ "\033[1m Tips\033[m: Trouble with GPU programs? Try to check your system setup: \n       "
        "the notes on GPUs in README.md of the zenk project" "\n",
    /* 21 */ "\033[1m Tips\033[m: These scripts might be helpful, which contains star/box processing, CTF/particle picking pipelines etc. \n       "
        "the scripts described in README.md of the zenk project" "\n",
    /* 22 */ "\033[1m Tips\033[m: For real-time data processing script on auto drift correction, CTF determination, particle picking etc. Please contact the author "
        "via the zenk issue tracker" " or " "the zenk maintainers (see README.md)" " \n"
};

// Contact and citation texts of the closing block: they point to the
// project's own README only.
const char* const ZENK_ADVERTISEMENT[2] = {
    "Contact:   questions and problem reports: see README.md of the zenk project.\n",
    "Citation:  if zenk helps your work, please cite the zenk project as described in README.md.\n",
};

// Prints a rule of n copies of c followed by a newline.
void zenk_put_rule(char c, int n)
{
    // The rule and its newline are built as one string and written with a single fputs, so a rule
    // always ends its own line; n = 0 prints just the newline.
    std::fputs((std::string(static_cast<size_t>(n), c) + "\n").c_str(), stdout);
}

// Banner framed by two 99-star rules. argv0 is printed as passed, so the Version line shows the
// path the program was started with, for example ./zenk rather than zenk.
int zenk_put_info(const char* argv0)
{
    zenk_put_rule('*', 99);
    std::printf("Version:       %s %s, updated on %s\n", argv0, ZENK_VERSION, ZENK_DATE);
    std::printf("Program:       zenk, GPU accelerated CTF determination for cryo-EM\n");
    std::printf("Project:       the zenk project (see README.md)\n");
    std::printf("Author:        the zenk developers\n");
    std::printf("Contact:       see README.md for how to report problems\n");
    std::fputs("Description:   This is a GPU accelerated program for Real-Time CTF determination, refinement, evaluation and correction.\n", stdout);
    // The closing rule goes through printf instead of zenk_put_rule, so the function returns the
    // character count of that line: 99 stars plus the newline make 100, or a negative value if the
    // write fails.
    return std::printf("%s\n", std::string(99, '*').c_str());
}

// Lists every entry of ZENK_OPTIONS between two dash rules and returns 0.
int zenk_print_valid_options()
{
    zenk_put_rule('-', 130);
    std::fputs("All valid options:\n", stdout);
    // Each stored name gets its two dashes here and is followed by a tab, with no newline inside
    // the loop, so the whole list prints as one long line that the terminal wraps; the single
    // newline comes after the loop.
    for (int i = 0; i < ZENK_NUM_OPTIONS; i++) std::printf("--%s\t ", ZENK_OPTIONS[i]);
    std::printf("\n");
    zenk_put_rule('-', 128);
    return 0;
}

// Short help: the usage line, the three normal options and a few additional ones, then command
// examples with argv0 in place of the program name. The defaults shown are literal text in these
// strings and are not read from any setting. Returns 0; the full help prints the long form instead
// of this one.
int zenk_search_refine_defocus_help(const char* argv0)
{
    std::printf("\n\033[1m Usage:\033[m ");
    std::printf("         %s [options] <micrographs>  \n\n", argv0);
    std::fputs(" Normal options,        default values         and description:  " "\n", stdout);
    std::fputs("         --apix              1.34              Pixel size" "\n", stdout);
    std::fputs("         --kV                300               High tension in Kilovolt, typically 300, 200 or 120" "\n", stdout);
    std::fputs("         --cs                2.7               Spherical aberration, in  millimeter" "\n", stdout);
    std::fputs(" Additional options:  " "\n", stdout);
    std::fputs("         --do_EPA            0                 1: Do Equiphase average(EPA); 0: Don't do EPA(default);  only for nice output, will NOT be used for CTF determination." "\n", stdout);
    std::fputs("         --do_local_refine   0                 0: do not refine local defocus(default); 1: refine local defocus; need .box or .star coordinate files ('--boxsuffix' option). " "\n", stdout);
    std::fputs("         --do_phase_flip     0                 Whether to do phase flip and write a new micrograph." "\n", stdout);
    std::fputs("         --do_validation     0                 Whether to validate the CTF determination." "\n", stdout);
    std::fputs("         --do_unfinished     0                 Specify this option to continue processing the unfinished, otherwise it will overwrite everything. " "\n", stdout);
    std::fputs("         --do_local_refine   0                 0: do not refine local defocus; 1: refine local defocus" "\n", stdout);
    std::fputs("         --boxsuffix         _ombrel.star   Together with '--do_local_refine' option; Input .box/.star in EMAN/Relion box format, used for local refinement" "\n", stdout);
    // The logsuffix entry runs over two printed lines: the embedded newline and spaces place the
    // bold _ctffind3.log note under the description column.
    std::fputs("         --logsuffix         _zenk.log         Output suffix to be used for log files. \n                                               ### NOTE: use\033[1m '_ctffind3.log'\033[m  for old Relion(version 1.4 or earlier) because it needs this for particle extraction!" "\n", stdout);
    std::fputs("         --gid               0                 GPU id, normally it's 0, use devscan to get information of all available GPUs." "\n", stdout);
    std::fputs("         -h, or --help                         Print all options and the help information" "\n", stdout);
    // The examples spell some options in mixed case (--Cs, --kv, --AC, --Do_phase_flip), the form
    // tip 14 describes; the third example combines --do_EPA, --do_local_refine with a .box suffix,
    // and phase flipping.
    std::printf("\033[1m Example:\033[m \n         %s --apix 1.07  Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s --apix 1.07  --kV 300 --Cs 2.7 --ac 0.1  Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s   Micrographs/Falcon*.mrc --do_EPA  --do_local_refine --boxsuffix   _ombrel.box  --Do_phase_flip  \n", argv0);
    std::printf("         %s --apix 1.34  --kv 300 --cs 2.2 --AC 0.07 --defL 10000 --defH 50000 --defS 100 --astm 500 --bfac 50 --resL 100 --resH 6 --boxsize 512 --convsize 21  Micrographs/Falcon*.mrc \n", argv0);
    std::fputs("\nPhase plate examples:" "\n", stdout);
    // The phase-plate examples pair --ac 0 or a small --ac with a phase shift range; the second
    // searches 0 to 180 degrees with target 2, which the long help names the resolution limit.
    std::printf("         %s --apix 1.35   --ac 0  --phase_shift_L 0   Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s --apix 1.07  --kV 300 --Cs 2.7 --ac 0.1 --phase_shift_L 0 --phase_shift_H 180 --phase_shift_T  2  Micrographs/Falcon*.mrc \n\n", argv0);
    return 0;
}

// Long help: every option with its printed default, grouped by purpose, then the short-help
// examples plus one phase-plate example. It is the first part printed by
// zenk_search_refine_defocus_help_full and returns 0.
int zenk_search_refine_defocus_help_more(const char* argv0)
{
    std::fputs("\033[1m Usage:\033[m " "\n", stdout);
    std::printf("         %s [options] <micrographs>  \n\n", argv0);
    std::fputs("\033[1m Options:\033[m " "\n", stdout);
    std::fputs("Normal options(should specify), default values and description:  " "\n", stdout);
    std::fputs("         --apix              1.34              Pixel size" "\n", stdout);
    std::fputs("         --kV                300               High tension in Kilovolt, typically 300, 200 or 120" "\n", stdout);
    std::fputs("         --cs                2.7               Spherical aberration, in  millimeter" "\n", stdout);
    std::fputs("         --ac                0.1               Amplitude contrast; normal range 0.04~0.1; pure ice 0.04, carbon 0.1; but doesn't matter too much if using wrong value" "\n", stdout);
    // The four phase-plate options form one search: range L to H, step S and target T; tip 18
    // explains how they relate to --ac.
    std::fputs("Phase plate options:  " "\n", stdout);
    std::fputs("         --phase_shift_L     0.0               User defined phase shift, lowest phase shift,  in degree; typically, ~90.0 for micrographs using phase plate " "\n", stdout);
    std::fputs("         --phase_shift_H     180.0             User defined phase shift, highest phase shift, final range will be (phase_shift_L, phase_shift_H)  " "\n", stdout);
    std::fputs("         --phase_shift_S     10.0              User defined phase shift search step; don't worry about the accuracy; this is just the search step, Zenk will refine the phase shift anyway." "\n", stdout);
    std::fputs("         --phase_shift_T     1                 Phase shift target in the search; 1: CCC; 2: resolution limit; " "\n", stdout);
    std::fputs("Additional options(not suggested, only try to optimize in difficult cases), default values and description:  " "\n", stdout);
    std::fputs("         --dstep             14.0              Detector size in micrometer; don't worry if unknown; just use default." "\n", stdout);
    std::fputs("         --defL              5000              Lowest defocus value to search, in angstrom" "\n", stdout);
    std::fputs("         --defH              90000             Highest defocus value to search, in angstrom" "\n", stdout);
    // With the printed defaults, defocus runs from 5000 to 90000 A in 500 A steps, so the range
    // spans 85000 / 500 = 170 steps.
    std::fputs("         --defS              500               Step of defocus value used to search, in angstrom" "\n", stdout);
    std::fputs("         --astm              1000              Estimated astigmation in angstrom, don't need to be accurate, within 0.1~10 times is OK" "\n", stdout);
    std::fputs("         --bfac              150               Bfactor used to decrease high resolution amplitude,A^2; NOT the estimated micrograph Bfactor! suggested range 50~300 except using 'REBS method'." "\n", stdout);
    std::fputs("         --resL              50                Lowest Resolution to be used for search, in angstrom" "\n", stdout);
    // Resolution in these options is in angstrom, so the low limit is the larger number: --resL 50
    // down to --resH 4. With the default --apix 1.34, Nyquist is 2 x 1.34 = 2.68 A, so the 4 A
    // limit lies inside it.
    std::fputs("         --resH              4                 Highest Resolution to be used for search, in angstrom" "\n", stdout);
    std::fputs("         --boxsize           1024              Boxsize in pixel to be used for FFT, 512 or 1024 highly recommended" "\n", stdout);
    std::fputs("Advanced additional options:  " "\n", stdout);
    std::fputs("         --do_EPA            0                 1: Do Equiphase average; 0: Don't do;  only for nice output, will NOT be used for CTF determination." "\n", stdout);
    std::fputs("         --EPA_oversmp       4                 Over-sampling factor for EPA." "\n", stdout);
    // Worked case of the overlap text: for --boxsize 1024, 0.5 gives 512 pixels of overlap, so
    // neighbouring boxes start 512 pixels apart.
    std::fputs("         --overlap           0.5               Overlapping factor for grid boxes sampling, for boxsize=512, 0.5 means 256 pixeles overlapping" "\n", stdout);
    // The suggested 1/10 to 1/20 of the box gives 51 to 102 for boxsize 1024 and 26 to 51 for 512;
    // the printed default 85 fits the 1024 box.
    std::fputs("         --convsize          85                Boxsize to be used for smoothing, suggested 1/10 ~ 1/20 of boxsize in pixel, e.g. 40 for 512 boxsize" "\n", stdout);
    std::fputs("High resolution refinement options:  " "\n", stdout);
    std::fputs("         --do_Hres_ref       0                 Whether to do High-resolution refinement or not, very useful for selecting high quality micrographs" "\n", stdout);
    std::fputs("         --Href_resL         15.0              Lowest Resolution  to be used for High-resolution refinement, in angstrom" "\n", stdout);
    std::fputs("         --Href_resH         4.0               Highest Resolution  to be used for High-resolution refinement, in angstrom" "\n", stdout);
    std::fputs("         --Href_bfac         50                Bfactor to be used for High-resolution refinement,A^2 NOT the estimated micrograph Bfactor!" "\n", stdout);
    std::fputs("Bfactor estimation options:  " "\n", stdout);
    // check_resolution_bands, as declared in zenk_checks.h, replaces a B-factor band holding fewer
    // than two equiphase-average samples with the default band limited to Nyquist, so these
    // printed limits can be changed at run time.
    std::fputs("         --B_resL            15.0              Lowest resolution for Bfactor estimation; This output Bfactor is the real estimation of the micrograph" "\n", stdout);
    std::fputs("         --B_resH            6.0               Highest resolution for Bfactor estimation" "\n", stdout);
    std::fputs("Movie options to calculate defocuses of each frame:  " "\n", stdout);
    std::fputs("         --do_mdef_refine    0                 Whether to do CTF refinement of each frames, by default it will do averaged frames. Not quite useful at the moment, but maybe in future." "\n", stdout);
    std::fputs("         --mdef_aveN         1                 Average number of movie frames for movie or particle stack CTF refinement" "\n", stdout);
    std::fputs("         --mdef_fit          0                 0: no fitting; 1: linear fitting defocus changes in Z-direction" "\n", stdout);
    std::fputs("         --mdef_ave_type     0                 0: coherent average, average FFT with phase information(suggested for movies); 1:incoherent average, only average amplitude(suggested for particle stack); " "\n", stdout);
    std::fputs("Local refinement options to calculate defocuses of each particles:  " "\n", stdout);
    std::fputs("         --do_local_refine   0                 0: do not refine local defocus(default); 1: refine local defocus, need .box or .star coordinate files ('--boxsuffix' option). " "\n", stdout);
    // check_boxsizes shrinks --local_radius and --local_boxsize, like --boxsize, to the smaller
    // side of the first micrograph and keeps boxes even, so these printed defaults act as upper
    // values.
    std::fputs("         --local_radius      1024              Radius for local refinement, no weighting if the distance is larger than that" "\n", stdout);
    std::fputs("         --local_avetype     2                 0: equal weights for all local areas, neither distance nor frequency is weighted; 1: single weight for each local area, only distance is weighted; 2: Guassian weighting for both distance and frequency." "\n", stdout);
    std::fputs("         --local_boxsize     512               Boxsize for local refinement " "\n", stdout);
    std::fputs("         --local_overlap     0.5               Overlapping factor for grid boxes sampling " "\n", stdout);
    std::fputs("         --local_resL        15                Lowest Resolution to be used for local CTF, in angstrom" "\n", stdout);
    std::fputs("         --local_resH        5                 Highest Resolution to be used for local CTF, in angstrom" "\n", stdout);
    std::fputs("         --refine_local_astm 0                 0: only refine Z-height changes in local area(suggested); 1: refine local astigmatism(not suggested unless SNR is very good.)" "\n", stdout);
    std::fputs("CTF refinement options(to refine user provided CTF parameters):  " "\n", stdout);
    std::fputs("         --refine_input_ctf  0                 1: to refine user provided CTF; 0: By default Zenk wil NOT refine user-provided CTF parameters but do ab initial determination, even if the '--input_ctfstar' is provided;" "\n", stdout);
    std::fputs("         --defU_init         20000.0           User input initial defocus_U, only for single micrograph, use '--input_ctfstar' for multiple micrographs." "\n", stdout);
    std::fputs("         --defV_init         20000.0           User input initial defocus_V, only for single micrograph, use '--input_ctfstar' for multiple micrographs." "\n", stdout);
    std::fputs("         --defA_init         0.0               User input initial defocus_Angle, only for single micrograph, use '--input_ctfstar' for multiple micrographs." "\n", stdout);
    std::fputs("         --B_init            200.0             User input initial Bfactor, only for single micrograph, use '--input_ctfstar' for multiple micrographs." "\n", stdout);
    // As the text says, the _init values serve one micrograph and the _err values all micrographs;
    // for many micrographs the start values come from the rows of --input_ctfstar instead.
    std::fputs("         --defU_err          500.0             Estimated error of user input initial defocus_U, unlike defU_init, this will be effective for all micrographs." "\n", stdout);
    std::fputs("         --defV_err          500.0             Estimated error of user input initial defocus_V, unlike defV_init, this will be effective for all micrographs." "\n", stdout);
    std::fputs("         --defA_err          15.0              Estimated error of user input initial defocus_Angle,  unlike defA_init, this will be effective for all micrographs." "\n", stdout);
    std::fputs("         --B_err             50.0              Estimated error of user input initial Bfactor, unlike B_init, this will be effective for all micrographs." "\n", stdout);
    std::fputs("Correction options:  " "\n", stdout);
    std::fputs("         --do_phase_flip     0                 Whether to do phase flip and write a new micrograph\n" "\n", stdout);
    std::fputs("Validation options:  " "\n", stdout);
    std::fputs("         --do_validation     0                 Whether to validate the CTF determination.\n" "\n", stdout);
    std::fputs("CTF output file options:  " "\n", stdout);
    std::fputs("         --ctfout_resL       100.0             Lowest resolution for CTF diagnosis file. NOTE this only affects the final output of .ctf file, nothing related to CTF determination." "\n", stdout);
    // Nyquist is twice the pixel size: with the default --apix 1.34 it is 2.68 A, which is why the
    // printed default 2.8 is described as about Nyquist.
    std::fputs("         --ctfout_resH       2.8               Highest resolution for CTF diagnosis file, ~Nyqiust by default." "\n", stdout);
    std::fputs("         --ctfout_bfac       50                Bfactor for CTF diagnosis file. NOTE this only affects the final output of .ctf file, nothing related to CTF determination." "\n", stdout);
    std::fputs("I/O options:  " "\n", stdout);
    std::fputs("         --input_ctfstar     micrographs_input_ctf.star     Input star file (must be star file) containing the raw micrographs and CTF information for further refinement." "\n", stdout);
    std::fputs("         --boxsuffix         _ombrel.star                Input .box/.star in EMAN/Relion box format, used for local refinement" "\n", stdout);
    std::fputs("         --ctfstar           micrographs_all_zenk.star      Output star files to record all CTF parameters. Use 'NULL' or 'NONE' to skip writing out the CTF star file." "\n", stdout);
    std::fputs("         --logsuffix         _zenk.log                      Output suffix to be used for log files. \n                                                            ### NOTE: use '_ctffind3.log' for old version of Relion( before 1.4), because it needs this suffix for particle extraction! \n                                                            Otherwise, you can change the suffix of CTF log files by 'rename _zenk.log _ctffind3.log *_zenk.log' and then extract your particles." "\n", stdout);
    std::fputs("         --write_local_ctf   0                              Whether to write out a diagnosis power spectrum file for each particle." "\n", stdout);
    std::fputs("         --plot_res_ring     1                              Whether to plot an estimated resolution ring on the final .ctf diagnosis file " "\n", stdout);
    std::fputs("         --do_unfinished                                    Specify this option to continue processing the unfinished, otherwise it will overwrite everything. " "\n", stdout);
    // The embedded newline and tab continue the skip_check_mrc description on a second, indented
    // line.
    std::fputs("         --skip_check_mrc                                   Specify this option to skip checking the MRC file format. Sometimes, there are special MRC that the file size does not match head information.\n\t                                                        To force Zenk run on such micrograph, specify this option might help to solve the problem." "\n", stdout);
    std::fputs("         --skip_check_gpu                                   Specify this option to skip checking the GPUs." "\n", stdout);
    std::fputs("         --gid               0                              GPU id, normally it's 0, use devscan to get information of all available GPUs." "\n", stdout);
    std::fputs("         -h, or --help                          get all the help information" "\n", stdout);
    // These examples repeat the short help's, with only the last phase-plate one, so an example
    // changed in one help text must be changed in the other.
    std::printf("\033[1m Example:\033[m \n         %s --apix 1.07  Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s --apix 1.07  --kV 300 --Cs 2.7 --ac 0.1  Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s   Micrographs/Falcon*.mrc --do_EPA  --do_local_refine --boxsuffix   _ombrel.box  --Do_phase_flip  \n", argv0);
    std::printf("         %s --apix 1.34  --kv 300 --cs 2.2 --AC 0.07 --defL 10000 --defH 50000 --defS 100 --astm 500 --bfac 50 --resL 100 --resH 6 --boxsize 512 --convsize 21  Micrographs/Falcon*.mrc \n", argv0);
    std::printf("         %s --apix 1.07  --kV 300 --Cs 2.7 --ac 0.1 --phase_shift_L 0 --phase_shift_H 180 --phase_shift_T  2  Micrographs/Falcon*.mrc \n\n", argv0);
    return 0;
}

// Contact and citation lines between two 127-dash rules; the loop bound 2 is the fixed size of
// ZENK_ADVERTISEMENT. Returns 0.
int zenk_put_ad()
{
    zenk_put_rule('-', 127);
    for (int i = 0; i < 2; i++) std::printf("%s", ZENK_ADVERTISEMENT[i]);
    zenk_put_rule('-', 127);
    return 0;
}

// All tips in index order between dash rules, then the contact block, so each listing of all tips
// ends with the contact and citation lines.
int zenk_put_all_tips()
{
    zenk_put_rule('-', 127);
    for (int i = 0; i < ZENK_NUM_TIPS; i++) std::printf("%s", ZENK_ALL_TIPS[i]);
    zenk_put_rule('-', 127);
    zenk_put_ad();
    return 0;
}

// Prints two dash rules with nothing between them and returns 0.
int zenk_put_all_notification()
{
    zenk_put_rule('-', 127);
    zenk_put_rule('-', 127);
    return 0;
}

// Full help in a fixed order: long help, every tip followed by the contact block, the two empty
// rules of zenk_put_all_notification, and the banner of zenk_put_info last; the banner's character
// count is dropped and 0 is returned.
int zenk_search_refine_defocus_help_full(const char* argv0)
{
    zenk_search_refine_defocus_help_more(argv0);
    zenk_put_all_tips();
    zenk_put_all_notification();
    zenk_put_info(argv0);
    return 0;
}

// Prints one tip chosen by rand() between two dash rules and returns 0.
int zenk_put_one_random_tip()
{
    // Reseeded from the clock in whole seconds on every call, so two calls within the same second
    // draw the same sequence and print the same tip.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The remainder keeps k in 0 to ZENK_NUM_TIPS - 1; taking the 23 entries listed above as the
    // count, a draw of 47 gives 47 % 23 = 1, the --do_EPA tip.
    const int k = std::rand() % ZENK_NUM_TIPS;
    zenk_put_rule('-', 127);
    std::printf("%s", ZENK_ALL_TIPS[k]);
    zenk_put_rule('-', 127);
    return 0;
}
