// Parameter reports to the console and to each micrograph's log.
#include "app/zenk_report.h"

#include "app/zenk_help.h"
#include "common/str_utils.h"

#include <cstdlib>
#include <string>

namespace {

// Start of an option line: 8 spaces, then "--name" padded to width
// characters (21 but for a few specified lines).
void opt_head(FILE* fp, const char* name, int width = 21)
{
    // Prefixes the name with "--" and left-justifies it in width columns, so the value always
    // starts in the same column. For example "apix" becomes "--apix" (6 characters) plus 15 spaces
    // at width 21. A name longer than width is printed whole with no padding, and its value
    // follows it directly.
    std::fprintf(fp, "        %-*s", width, (std::string("--") + name).c_str());
}
// Two decimals, used for most float settings; a kv of 300 prints as "300.00".
void opt_f(FILE* fp, const char* name, float v)
{
    opt_head(fp, name);
    std::fprintf(fp, "%.2f\n", static_cast<double>(v));
}
// Three decimals, used only for apix and dstep so that small pixel sizes keep their precision; an
// apix of 1.06 prints as "1.060".
void opt_f3(FILE* fp, const char* name, float v)
{
    opt_head(fp, name);
    std::fprintf(fp, "%.3f\n", static_cast<double>(v));
}
// width is passed through to opt_head; only the switch echo and its 22-wide skip_check lines
// change it.
void opt_d(FILE* fp, const char* name, int v, int width = 21)
{
    opt_head(fp, name, width);
    std::fprintf(fp, "%d\n", v);
}
void opt_s(FILE* fp, const char* name, const char* v)
{
    opt_head(fp, name);
    std::fprintf(fp, "%s\n", v);
}

// How the console echo shows a value option's next word.
enum EchoKind { ECHO_FLOAT, ECHO_FLOAT3, ECHO_INT, ECHO_TEXT };
// Pairs an option name as keywd_cmp is given it with how the word after it is shown in the echo.
struct EchoValue {
    const char* name;
    EchoKind kind;
};
// Scanned in order for each command-line word, and the first match wins; each name appears once,
// so order matters only for speed. The echo reads value words with atof or atoi, as written and
// not as the parser checked them: "--kv 300" echoes "300.00", and a word that is not a number
// would echo as 0.
const EchoValue ECHO_VALUES[] = {
    {"apix", ECHO_FLOAT3}, {"dstep", ECHO_FLOAT}, {"kv", ECHO_FLOAT},
    {"cs", ECHO_FLOAT}, {"ac", ECHO_FLOAT},
    {"phase_shift_L", ECHO_FLOAT}, {"phase_shift_H", ECHO_FLOAT},
    {"phase_shift_S", ECHO_FLOAT}, {"phase_shift_T", ECHO_INT},
    {"bfac", ECHO_FLOAT}, {"defL", ECHO_FLOAT}, {"defH", ECHO_FLOAT},
    {"defS", ECHO_FLOAT}, {"astm", ECHO_FLOAT}, {"resL", ECHO_FLOAT},
    {"resH", ECHO_FLOAT}, {"boxsize", ECHO_INT}, {"overlap", ECHO_FLOAT},
    {"convsize", ECHO_INT}, {"Href_resL", ECHO_FLOAT},
    {"Href_resH", ECHO_FLOAT}, {"Href_bfac", ECHO_FLOAT},
    {"B_resL", ECHO_FLOAT}, {"B_resH", ECHO_FLOAT},
    {"mdef_aveN", ECHO_INT}, {"mdef_fit", ECHO_INT},
    {"mdef_ave_type", ECHO_INT}, {"local_resL", ECHO_FLOAT},
    {"local_resH", ECHO_FLOAT}, {"boxsuffix", ECHO_TEXT},
    {"local_radius", ECHO_FLOAT}, {"local_boxsize", ECHO_INT},
    {"local_overlap", ECHO_FLOAT}, {"local_avetype", ECHO_INT},
    {"ps_init", ECHO_FLOAT}, {"defU_init", ECHO_FLOAT},
    {"defV_init", ECHO_FLOAT}, {"defA_init", ECHO_FLOAT},
    {"B_init", ECHO_FLOAT}, {"ps_err", ECHO_FLOAT},
    {"defU_err", ECHO_FLOAT}, {"defV_err", ECHO_FLOAT},
    {"defA_err", ECHO_FLOAT}, {"B_err", ECHO_FLOAT},
    {"input_ctfstar", ECHO_TEXT}, {"ctfout_resL", ECHO_FLOAT},
    {"ctfout_resH", ECHO_FLOAT}, {"ctfout_bfac", ECHO_FLOAT},
    {"gid", ECHO_INT}, {"ctfstar", ECHO_TEXT}, {"logsuffix", ECHO_TEXT},
};

// Switches the echo shows with their final value from the record.
struct EchoSwitch {
    // Switches carry no value word, so the echo reads their value through field from the record,
    // showing what the run will use.
    const char* name;
    int ZENK_Para::*field;
    int width = 21;  // the two skip_check lines pad to 22
};
// These options are tested only after no entry of ECHO_VALUES matched the word.
const EchoSwitch ECHO_SWITCHES[] = {
    {"do_validation", &ZENK_Para::do_validation}, {"do_EPA", &ZENK_Para::do_EPA},
    {"do_Hres_ref", &ZENK_Para::do_Hres_ref}, {"refine_after_EPA", &ZENK_Para::refine_after_EPA},
    {"estimate_B", &ZENK_Para::estimate_B}, {"do_mdef_refine", &ZENK_Para::do_mdef_refine},
    {"do_local_refine", &ZENK_Para::do_local_refine}, {"refine_local_astm", &ZENK_Para::refine_local_astm},
    {"do_phase_flip", &ZENK_Para::do_phase_flip}, {"refine_input_ctf", &ZENK_Para::refine_input_ctf},
    {"write_local_ctf", &ZENK_Para::write_local_ctf}, {"plot_res_ring", &ZENK_Para::plot_res_ring},
    {"do_unfinished", &ZENK_Para::do_unfinished}, {"skip_check_mrc", &ZENK_Para::skip_check_mrc, 22},
    {"skip_check_gpu", &ZENK_Para::skip_check_gpu, 22},
};

// Echo of the command line: value options show the word after them, switches
// their final value; everything else prints nothing.
void echo_command_line(int argc, char* argv[], const ZENK_Para& p)
{
    // Starts at 1 to pass over the program name in argv[0].
    int i = 1;
    while (i < argc) {
        bool done = false;
        for (const EchoValue& e : ECHO_VALUES) {
            if (!keywd_cmp(argv[i], e.name)) continue;
            // Leaves done false, so a value option at the very end of argv is then tried against
            // the switch table and steps on by one word.
            if (i + 1 >= argc) break;  // no value word: nothing to show
            const char* v = argv[i + 1];
            switch (e.kind) {
            case ECHO_FLOAT: opt_f(stdout, e.name, static_cast<float>(std::atof(v))); break;
            case ECHO_FLOAT3: opt_f3(stdout, e.name, static_cast<float>(std::atof(v))); break;
            case ECHO_INT: opt_d(stdout, e.name, std::atoi(v)); break;
            case ECHO_TEXT: opt_s(stdout, e.name, v); break;
            }
            // Steps over the value word as well, so a value such as a suffix or file name is never
            // itself tested as an option.
            i += 2;
            done = true;
            break;
        }
        // Skips the one-word step below, which would otherwise pass over the word after the value.
        if (done) continue;
        for (const EchoSwitch& s : ECHO_SWITCHES) {
            if (!keywd_cmp(argv[i], s.name)) continue;
            opt_d(stdout, s.name, p.*(s.field), s.width);
            done = true;
            break;
        }
        // Reached after a switch and after any word no table names, such as a micrograph name;
        // each takes one step.
        i += 1;
    }
}

// The input-parameter lines shared by the console and the log.
void put_init_values(FILE* fp, const ZENK_Para& p)
{
    // Starting values and error ranges, all with two decimals, so the console and the log print
    // them identically.
    opt_f(fp, "ps_init", p.ps_init);
    opt_f(fp, "defU_init", p.defU_init);
    opt_f(fp, "defV_init", p.defV_init);
    opt_f(fp, "defA_init", p.defA_init);
    opt_f(fp, "B_init", p.B_init);
    opt_f(fp, "ps_err", p.ps_err);
    opt_f(fp, "defU_err", p.defU_err);
    opt_f(fp, "defV_err", p.defV_err);
    opt_f(fp, "defA_err", p.defA_err);
    opt_f(fp, "B_err", p.B_err);
}

} // namespace

// Prints three parts in this order: the echo of argv, every setting from the record grouped under
// headings, and the file list. It only reads the record and always returns 0.
int Zenk_put_parameters(int argc, char* argv[], ZENK_Para* para)
{
    const ZENK_Para& p = *para;
    FILE* fp = stdout;
    zenk_put_rule('*', 99);
    std::printf("User input parameters:\n");
    echo_command_line(argc, argv, p);

    std::printf("\n");
    std::printf("All parameters to be used:\n");
    std::printf("General options:\n");
    // apix and dstep use three decimals here, as they do in the log.
    opt_f3(fp, "apix", p.apix);
    opt_f3(fp, "dstep", p.dstep);
    opt_f(fp, "kv", p.kV);
    opt_f(fp, "cs", p.cs);
    opt_f(fp, "ac", p.ac);
    // The ON/OFF state shares the heading line; the four phase-shift values print whether the mode
    // is on or not.
    std::printf("Phase shift options: %s\n", p.phase_shift_on ? "ON" : "OFF");
    opt_f(fp, "phase_shift_L", p.phase_shift_L);
    opt_f(fp, "phase_shift_H", p.phase_shift_H);
    opt_f(fp, "phase_shift_S", p.phase_shift_S);
    opt_d(fp, "phase_shift_T", p.phase_shift_T);
    std::printf("Advanced options:\n");
    opt_f(fp, "bfac", p.bfac);
    opt_f(fp, "defL", p.defL);
    opt_f(fp, "defH", p.defH);
    opt_f(fp, "defS", p.defS);
    opt_f(fp, "astm", p.astm);
    opt_f(fp, "resL", p.resL);
    opt_f(fp, "resH", p.resH);
    opt_d(fp, "boxsize", p.boxsize);
    opt_f(fp, "overlap", p.overlap);
    opt_d(fp, "convsize", p.convsize);
    opt_d(fp, "do_validation", p.do_validation);
    opt_d(fp, "do_EPA", p.do_EPA);
    opt_d(fp, "do_Hres_ref", p.do_Hres_ref);
    opt_f(fp, "Href_resL", p.Href_resL);
    opt_f(fp, "Href_resH", p.Href_resH);
    opt_f(fp, "Href_bfac", p.Href_bfac);
    opt_d(fp, "refine_after_EPA", p.refine_after_EPA);
    std::printf("Bfactor estimation options:\n");
    opt_d(fp, "estimate_B", p.estimate_B);
    opt_f(fp, "B_resL", p.B_resL);
    opt_f(fp, "B_resH", p.B_resH);
    std::printf("Movie options:\n");
    opt_d(fp, "do_mdef_refine", p.do_mdef_refine);
    opt_d(fp, "mdef_ave_type", p.mdef_ave_type);
    opt_d(fp, "mdef_aveN", p.mdef_aveN);
    opt_d(fp, "mdef_fit", p.mdef_fit);
    std::printf("Local refinement options:\n");
    opt_d(fp, "do_local_refine", p.do_local_refine);
    opt_f(fp, "local_radius", p.local_radius);
    opt_d(fp, "local_boxsize", p.local_boxsize);
    opt_f(fp, "local_overlap", p.local_overlap);
    opt_d(fp, "local_avetype", p.local_avetype);
    std::printf("Correction options:  \n");
    // The correction and validation lines use a fixed layout with 9 leading spaces instead of
    // opt_head's 8 and the padding to 21.
    std::printf("         --do_phase_flip     %d\n", p.do_phase_flip);
    std::printf("Validation options:  \n");
    std::printf("         --do_validation     %d\n", p.do_validation);
    std::printf("Input CTF parameters for refinement:\n");
    opt_d(fp, "refine_input_ctf", p.refine_input_ctf);
    put_init_values(fp, p);
    opt_s(fp, "input_ctfstar", p.input_ctfstar);
    std::printf("Diagnosis CTF output options:\n");
    opt_f(fp, "ctfout_resL", p.ctfout_resL);
    opt_f(fp, "ctfout_resH", p.ctfout_resH);
    opt_f(fp, "ctfout_bfac", p.ctfout_bfac);
    std::printf("I/O options:\n");
    opt_s(fp, "ctfstar", p.ctfstar);
    opt_s(fp, "logsuffix", p.logsuffix);
    opt_s(fp, "boxsuffix", p.boxsuffix);
    opt_d(fp, "write_local_ctf", p.write_local_ctf);
    opt_d(fp, "plot_res_ring", p.plot_res_ring);
    opt_d(fp, "skip_check_mrc", p.skip_check_mrc);
    opt_d(fp, "skip_check_gpu", p.skip_check_gpu);
    opt_d(fp, "gid", p.gid);
    opt_d(fp, "do_unfinished", p.do_unfinished);

    std::printf("\n\n");
    // files holds the command-line micrographs first, nfiles_cmd of them, and then nfiles_star
    // names read from the input STAR file, which are printed as a second group.
    std::printf("All %d files to be searched and refined:\n", p.nfiles_cmd);
    for (int i = 0; i < p.nfiles_cmd; i++) std::printf("        %s\n", p.files[i]);
    // When no STAR rows were appended, the second heading is left out entirely.
    if (p.nfiles_star != 0) {
        std::printf("All %d files to be refined:\n", p.nfiles_star);
        // Indexes continue from nfiles_cmd. For example, with 3 command-line files and 2 STAR
        // rows, entries 3 and 4 are printed.
        for (int i = p.nfiles_cmd; i < p.nfiles_cmd + p.nfiles_star; i++) std::printf("        %s\n", p.files[i]);
    }
    return 0;
}

// Writes the settings block that opens each micrograph's log. It starts with the version line and
// omits the argv echo and the file list. Its order differs from the console report: it prints
// local_boxtype but not defS, and puts do_validation under its own heading. Always returns 0.
int Zenk_fput_parameters(FILE* log, ZENK_Para* para)
{
    const ZENK_Para& p = *para;
    // ZENK_VERSION and ZENK_DATE are text macros taken from the included headers.
    std::fprintf(log, "\nZENK , %s %s\n", ZENK_VERSION, ZENK_DATE);
    std::fprintf(log, "All parameters to be used:\n");
    std::fprintf(log, "General options:\n");
    opt_f3(log, "apix", p.apix);
    opt_f3(log, "dstep", p.dstep);
    opt_f(log, "kv", p.kV);
    opt_f(log, "cs", p.cs);
    opt_f(log, "ac", p.ac);
    std::fprintf(log, "Phase shift options:\n");
    // Unlike the console report, the ON/OFF state is printed on its own line below the heading.
    std::fprintf(log, "%s\n", p.phase_shift_on ? "ON" : "OFF");
    opt_f(log, "phase_shift_L", p.phase_shift_L);
    opt_f(log, "phase_shift_H", p.phase_shift_H);
    opt_f(log, "phase_shift_S", p.phase_shift_S);
    opt_d(log, "phase_shift_T", p.phase_shift_T);
    std::fprintf(log, "Advanced options:\n");
    opt_f(log, "bfac", p.bfac);
    opt_f(log, "defL", p.defL);
    opt_f(log, "defH", p.defH);
    opt_f(log, "astm", p.astm);
    opt_f(log, "resL", p.resL);
    opt_f(log, "resH", p.resH);
    opt_d(log, "boxsize", p.boxsize);
    opt_f(log, "overlap", p.overlap);
    opt_d(log, "convsize", p.convsize);
    opt_d(log, "do_EPA", p.do_EPA);
    opt_d(log, "refine_after_EPA", p.refine_after_EPA);
    opt_d(log, "do_Hres_ref", p.do_Hres_ref);
    opt_f(log, "Href_resL", p.Href_resL);
    opt_f(log, "Href_resH", p.Href_resH);
    opt_f(log, "Href_bfac", p.Href_bfac);
    std::fprintf(log, "Bfactor estimation options:\n");
    opt_d(log, "estimate_B", p.estimate_B);
    opt_f(log, "B_resL", p.B_resL);
    opt_f(log, "B_resH", p.B_resH);
    std::fprintf(log, "Movie options:\n");
    opt_d(log, "do_mdef_refine", p.do_mdef_refine);
    opt_d(log, "mdef_ave_type", p.mdef_ave_type);
    opt_d(log, "mdef_aveN", p.mdef_aveN);
    opt_d(log, "mdef_fit", p.mdef_fit);
    std::fprintf(log, "Local refinement options:\n");
    opt_d(log, "do_local_refine", p.do_local_refine);
    opt_f(log, "local_radius", p.local_radius);
    opt_d(log, "local_boxsize", p.local_boxsize);
    opt_f(log, "local_overlap", p.local_overlap);
    opt_d(log, "local_boxtype", p.local_boxtype);
    opt_d(log, "local_avetype", p.local_avetype);
    std::fprintf(log, "Correction options:  \n");
    std::fprintf(log, "         --do_phase_flip     %d\n", p.do_phase_flip);
    std::fprintf(log, "CTF input parameters for refinement:\n");
    opt_d(log, "refine_input_ctf", p.refine_input_ctf);
    put_init_values(log, p);
    opt_s(log, "input_ctfstar", p.input_ctfstar);
    std::fprintf(log, "Validation options:  \n");
    opt_d(log, "do_validation", p.do_validation);
    std::fprintf(log, "Diagnosis CTF output options:\n");
    opt_f(log, "ctfout_resL", p.ctfout_resL);
    opt_f(log, "ctfout_resH", p.ctfout_resH);
    opt_f(log, "ctfout_bfac", p.ctfout_bfac);
    std::fprintf(log, "I/O options:\n");
    opt_s(log, "ctfstar", p.ctfstar);
    opt_s(log, "logsuffix", p.logsuffix);
    opt_s(log, "boxsuffix", p.boxsuffix);
    opt_d(log, "write_local_ctf", p.write_local_ctf);
    opt_d(log, "skip_check_mrc", p.skip_check_mrc);
    opt_d(log, "skip_check_gpu", p.skip_check_gpu);
    opt_d(log, "plot_res_ring", p.plot_res_ring);
    opt_d(log, "do_unfinished", p.do_unfinished);
    opt_d(log, "gid", p.gid);
    return 0;
}

// Appends a ctffind3-style block after the usual settings; the micrograph index i is accepted but
// not read.
int Zenk_fput_parameters_ctffind3(FILE* log, ZENK_Para* para, int i)
{
    (void)i;
    const ZENK_Para& p = *para;
    // The full settings block comes first, so this log holds everything Zenk_fput_parameters
    // writes, followed by the RELION block.
    Zenk_fput_parameters(log, para);
    // Magnification from detector pixel size in micrometres and sampling in Ångström, with 1 µm =
    // 10000 Å. For example, dstep 14.0 and apix 1.4 give 10000 × 14.0 / 1.4 = 100000.0.
    const float xmag = 10000.0f * p.dstep / p.apix;
    std::fprintf(log, "********************************  parameter format for RELION: *********************************************\n\n");
    std::fprintf(log, " CS[mm], HT[kV], AmpCnst, XMAG, DStep[um]\n");
    // Cs with one decimal, kV with one, amplitude contrast with two, XMAG with one and DStep with
    // three, in the column order of the header line above.
    std::fprintf(log, "  %.1f    %.1f    %.2f  %.1f   %.3f\n\n", static_cast<double>(p.cs), static_cast<double>(p.kV),
                 static_cast<double>(p.ac), static_cast<double>(xmag), static_cast<double>(p.dstep));
    std::fprintf(log, " Positive defocus values for underfocus\n");
    std::fprintf(log, " Box, ResMin[A], ResMax[A], dFMin[A], dFMax[A], FStep[A], dAst[A]\n");
    // Only the box size and the two resolution limits come from the record; dFMin, dFMax, FStep
    // and dAst are fixed figures. A resL of 30 and a resH of 5 print as "30.0" and "5.0".
    std::fprintf(log, " %d       %.1f        %.1f   10000.0   70000.0  500.0    0.0\n", p.boxsize,
                 static_cast<double>(p.resL), static_cast<double>(p.resH));
    std::fprintf(log, "********************************* end of parameter format for RELION: *************************************\n\n");
    // Always 0, like the other reports.
    return 0;
}
