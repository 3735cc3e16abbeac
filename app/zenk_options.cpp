// Option parser of the run configuration.
#include "app/zenk_options.h"

#include "app/zenk_checks.h"
#include "app/zenk_ctfstar_in.h"
#include "app/zenk_help.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/starfile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// How an option's value is read.
enum OptionKind { OPT_FLOAT, OPT_INT, OPT_INT_OF_FLOAT, OPT_TEXT, OPT_BOOL, OPT_BOXSIZE, OPT_CTFSTAR };

// One command-line option: its name, kind, the field it fills and the flag it
// raises when given.
struct OptionSpec {
    // The word each command-line argument is tested against with keywd_cmp; the first row that
    // matches decides how the argument is parsed.
    const char* name;
    // Chooses the branch taken in Zenk_get_parameters, and whether the value word must pass
    // is_number_text (and as a decimal or a whole number).
    OptionKind kind;
    // Written only for OPT_FLOAT rows; null in every other row.
    float ZENK_Para::*f;
    // Target of OPT_INT, OPT_INT_OF_FLOAT and OPT_BOOL rows; the boxsize row also points here, but
    // the parser writes para->boxsize directly.
    int ZENK_Para::*i;
    // Fixed-size text field of OPT_TEXT rows, filled with strlcpy from the value word.
    char (ZENK_Para::*t)[ZENK_TEXT_LEN];
    // Optional flag set to 1 once the option has been parsed, so later defaults can tell a user
    // value from an untouched one; null when the option has no such flag.
    int ZENK_Para::*given;
};

constexpr OptionSpec F(const char* n, float ZENK_Para::*f, int ZENK_Para::*g = nullptr) { return {n, OPT_FLOAT, f, nullptr, nullptr, g}; }
constexpr OptionSpec I(const char* n, int ZENK_Para::*i, int ZENK_Para::*g = nullptr) { return {n, OPT_INT, nullptr, i, nullptr, g}; }
// The value is checked as a decimal number but stored in an int field, truncated by
// int_of_float_value.
constexpr OptionSpec IF(const char* n, int ZENK_Para::*i) { return {n, OPT_INT_OF_FLOAT, nullptr, i, nullptr, nullptr}; }
constexpr OptionSpec B(const char* n, int ZENK_Para::*i) { return {n, OPT_BOOL, nullptr, i, nullptr, nullptr}; }
constexpr OptionSpec T(const char* n, char (ZENK_Para::*t)[ZENK_TEXT_LEN], int ZENK_Para::*g = nullptr) { return {n, OPT_TEXT, nullptr, nullptr, t, g}; }

// The 73 options in the order the parser tests them.
const OptionSpec ZENK_PARSED_OPTIONS[] = {
    F("apix", &ZENK_Para::apix),
    F("kV", &ZENK_Para::kV),
    F("cs", &ZENK_Para::cs),
    F("ac", &ZENK_Para::ac),
    F("phase_shift_L", &ZENK_Para::phase_shift_L, &ZENK_Para::phase_shift_L_given),
    F("phase_shift_H", &ZENK_Para::phase_shift_H, &ZENK_Para::phase_shift_H_given),
    F("phase_shift_S", &ZENK_Para::phase_shift_S, &ZENK_Para::phase_shift_S_given),
    I("phase_shift_T", &ZENK_Para::phase_shift_T, &ZENK_Para::phase_shift_T_given),
    F("dstep", &ZENK_Para::dstep),
    F("bfac", &ZENK_Para::bfac, &ZENK_Para::bfac_given),
    F("defL", &ZENK_Para::defL, &ZENK_Para::defL_given),
    F("defH", &ZENK_Para::defH, &ZENK_Para::defH_given),
    F("defS", &ZENK_Para::defS, &ZENK_Para::defS_given),
    F("astm", &ZENK_Para::astm),
    F("resL", &ZENK_Para::resL, &ZENK_Para::resL_given),
    F("resH", &ZENK_Para::resH),
    {"boxsize", OPT_BOXSIZE, nullptr, &ZENK_Para::boxsize, nullptr, &ZENK_Para::boxsize_given},
    I("convsize", &ZENK_Para::convsize, &ZENK_Para::convsize_given),
    F("overlap", &ZENK_Para::overlap),
    B("do_validation", &ZENK_Para::do_validation),
    F("Href_resL", &ZENK_Para::Href_resL),
    F("Href_resH", &ZENK_Para::Href_resH),
    F("Href_bfac", &ZENK_Para::Href_bfac),
    B("do_Hres_ref", &ZENK_Para::do_Hres_ref),
    B("do_basic_rotave", &ZENK_Para::do_basic_rotave),
    B("do_EPA", &ZENK_Para::do_EPA),
    I("EPA_oversmp", &ZENK_Para::EPA_oversmp),
    I("gid", &ZENK_Para::gid),
    B("refine_after_EPA", &ZENK_Para::refine_after_EPA),
    B("estimate_B", &ZENK_Para::estimate_B),
    F("B_resL", &ZENK_Para::B_resL),
    F("B_resH", &ZENK_Para::B_resH),
    B("do_mdef_refine", &ZENK_Para::do_mdef_refine),
    I("mdef_aveN", &ZENK_Para::mdef_aveN),
    B("mdef_fit", &ZENK_Para::mdef_fit),
    I("mdef_ave_type", &ZENK_Para::mdef_ave_type),
    B("do_local_refine", &ZENK_Para::do_local_refine),
    B("refine_local_astm", &ZENK_Para::refine_local_astm),
    IF("local_resL", &ZENK_Para::local_resL),
    IF("local_resH", &ZENK_Para::local_resH),
    T("boxsuffix", &ZENK_Para::boxsuffix),
    F("local_radius", &ZENK_Para::local_radius),
    I("local_boxsize", &ZENK_Para::local_boxsize),
    F("local_overlap", &ZENK_Para::local_overlap),
    I("local_boxtype", &ZENK_Para::local_boxtype),
    I("local_avetype", &ZENK_Para::local_avetype),
    B("refine_tilt", &ZENK_Para::refine_tilt),
    IF("init_tilt_ang", &ZENK_Para::init_tilt_ang),
    IF("init_tilt_err", &ZENK_Para::init_tilt_err),
    B("refine_input_ctf", &ZENK_Para::refine_input_ctf),
    F("ps_init", &ZENK_Para::ps_init),
    F("defU_init", &ZENK_Para::defU_init),
    F("defV_init", &ZENK_Para::defV_init),
    F("defA_init", &ZENK_Para::defA_init),
    F("B_init", &ZENK_Para::B_init),
    F("ps_err", &ZENK_Para::ps_err),
    F("defU_err", &ZENK_Para::defU_err),
    F("defV_err", &ZENK_Para::defV_err),
    F("defA_err", &ZENK_Para::defA_err),
    F("B_err", &ZENK_Para::B_err),
    T("input_ctfstar", &ZENK_Para::input_ctfstar, &ZENK_Para::input_ctfstar_given),
    F("ctfout_resL", &ZENK_Para::ctfout_resL),
    F("ctfout_resH", &ZENK_Para::ctfout_resH, &ZENK_Para::ctfout_resH_given),
    F("ctfout_bfac", &ZENK_Para::ctfout_bfac),
    {"ctfstar", OPT_CTFSTAR, nullptr, nullptr, nullptr, nullptr},
    T("logsuffix", &ZENK_Para::logsuffix),
    B("write_local_ctf", &ZENK_Para::write_local_ctf),
    B("output_time", &ZENK_Para::output_time),
    B("plot_res_ring", &ZENK_Para::plot_res_ring),
    B("do_phase_flip", &ZENK_Para::do_phase_flip),
    B("do_unfinished", &ZENK_Para::do_unfinished),
    B("skip_check_mrc", &ZENK_Para::skip_check_mrc),
    B("skip_check_gpu", &ZENK_Para::skip_check_gpu),
};
// Pins the table length, so adding or removing a row also needs this count changed.
static_assert(sizeof(ZENK_PARSED_OPTIONS) / sizeof(ZENK_PARSED_OPTIONS[0]) == 73, "73 options");

// Decimal integer value of a word, clamped to the int range (a value beyond
// it must not wrap around into a small or negative size); no digits give 0.
int int_value(const char* word)
{
    // strtoll reads leading decimal digits and saturates at the long long limits; the clamp below
    // then maps, for example, "3000000000" to INT_MAX instead of letting it wrap.
    const long long v = std::strtoll(word, nullptr, 10);
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// A decimal number truncated toward zero to an int, clamped to the int range;
// a value that is not a number gives 0.
int int_of_float_value(const char* word)
{
    const double v = std::atof(word);
    // Only NaN compares unequal to itself; casting NaN to int would be undefined, so it becomes 0.
    if (!(v == v)) return 0;
    // The bounds are compared as doubles before the cast, because converting an out-of-range
    // double to int is undefined; "-7.9" gives -7.
    return v >= 2147483647.0 ? INT_MAX : (v <= -2147483648.0 ? INT_MIN : static_cast<int>(v));
}

// A value option must be followed by its value word; nothing past the end of
// the argument list is read.
void require_value_word(int argc, char* argv[], int i)
{
    // A following word exists when i + 1 < argc; otherwise the option name is reported through
    // zk_fatal.
    if (i + 1 < argc) return;
    // Sized for the option word plus the fixed wording; snprintf truncates a longer option word
    // instead of overflowing.
    char reason[ZENK_TEXT_LEN + 64];
    std::snprintf(reason, sizeof(reason), "Can not get value for option %s! Check input", argv[i]);
    zk_fatal("Zenk_get_parameters", "ctf", __LINE__, reason);
}

// Whether an option of this kind takes a number, and a decimal one.
bool takes_number(OptionKind kind) { return kind == OPT_FLOAT || kind == OPT_INT || kind == OPT_INT_OF_FLOAT || kind == OPT_BOXSIZE; }
// OPT_INT and OPT_BOXSIZE values must be whole numbers, while float and int-of-float values may
// carry a decimal part.
bool takes_decimal(OptionKind kind) { return kind == OPT_FLOAT || kind == OPT_INT_OF_FLOAT; }

// The value word of the number option at argv[i], which i then points to;
// the run ends when there is none or when it is not a number of the option's
// kind, with an error naming the option and the value as given.
const char* number_value_word(int argc, char* argv[], int& i, OptionKind kind)
{
    require_value_word(argc, argv, i);
    const char* option = argv[i];
    // The pre-increment leaves i on the value word, so the caller's loop increment steps past it
    // instead of reading it as a file name.
    const char* word = argv[++i];
    if (!is_number_text(word, takes_decimal(kind))) {
        const std::string reason = std::string("The value \"") + word + "\" of option " + option +
                                   (takes_decimal(kind) ? " is not a number" : " is not a whole number") +
                                   ". Check input";
        zk_fatal("Zenk_get_parameters", "ctf", __LINE__, reason.c_str());
    }
    return word;
}

// The option of the table that a word names, or null.
const OptionSpec* find_option(const char* word)
{
    // Linear scan in table order; the first row keywd_cmp accepts wins.
    for (const OptionSpec& o : ZENK_PARSED_OPTIONS)
        if (keywd_cmp(word, o.name)) return &o;
    return nullptr;
}

// Grows the file list and the starting-value list to hold n entries.
void grow_file_lists(ZENK_Para* para, int n)
{
    // realloc keeps the entries already stored; n counts entries, not bytes.
    char** files = static_cast<char**>(std::realloc(para->files, sizeof(char*) * static_cast<size_t>(n)));
    CTF_INIT* init = static_cast<CTF_INIT*>(std::realloc(para->initctf, sizeof(CTF_INIT) * static_cast<size_t>(n)));
    if (files == nullptr || init == nullptr) zk_fatal("Zenk_get_parameters", "ctf", __LINE__, "Not enough memory for the file list");
    para->files = files;
    para->initctf = init;
}

} // namespace

// Names in table order, one per parsed option.
std::vector<const char*> zenk_option_names()
{
    std::vector<const char*> out;
    for (const OptionSpec& o : ZENK_PARSED_OPTIONS) out.push_back(o.name);
    return out;
}

// True when any of the four phase-shift options appeared; Zenk_get_parameters then switches on
// phase-shift refinement and its defaults.
bool zenk_phase_shift_options_given(const ZENK_Para& p)
{
    return p.phase_shift_L_given || p.phase_shift_H_given || p.phase_shift_S_given || p.phase_shift_T_given;
}

bool zenk_option_takes_number(const char* option)
{
    const OptionSpec* o = find_option(option);
    return o != nullptr && takes_number(o->kind);
}

// Unknown options and options without a number value accept any value; for number options the same
// check as the parser applies, so "boxsize" with "12.5" is tested as a whole number while "apix"
// with "1.3" is tested as a decimal.
bool zenk_option_value_accepted(const char* option, const char* value)
{
    const OptionSpec* o = find_option(option);
    return o == nullptr || !takes_number(o->kind) || is_number_text(value, takes_decimal(o->kind));
}

// Only OPT_FLOAT rows are listed; int-of-float rows are left out although their values may be
// decimal.
std::vector<ZenkFloatOption> zenk_float_options()
{
    std::vector<ZenkFloatOption> out;
    for (const OptionSpec& o : ZENK_PARSED_OPTIONS)
        if (o.kind == OPT_FLOAT) out.push_back({o.name, o.f});
    return out;
}

// Upper bound on file-list entries: every argument may be a file, plus the rows of the first
// input_ctfstar file and one slot for the closing null.
int zenk_get_fnumber_max(int argc, char* argv[])
{
    for (int i = 0; i < argc; i++) {
        if (keywd_cmp(argv[i], "input_ctfstar")) {
            // A trailing --input_ctfstar has no file; the parser reports it.
            if (i + 1 >= argc) return argc;
            // Example: argc 5 and a star file of 20 lines give 26 slots.
            return argc + get_lineN_from_starf(argv[i + 1]) + 1;
        }
    }
    return argc;
}

// Must run before Zenk_get_parameters, which writes into these lists by index. n is raised to at
// least 1 so calloc is never asked for zero entries, and calloc's zeroing leaves each initctf
// entry with valid 0.
int Zenk_init_parameters(int argc, char* argv[], ZENK_Para* para)
{
    *para = ZENK_Para();
    int n = zenk_get_fnumber_max(argc, argv);
    if (n < 1) n = 1;
    para->files = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
    para->initctf = static_cast<CTF_INIT*>(std::calloc(static_cast<size_t>(n), sizeof(CTF_INIT)));
    if (para->files == nullptr || para->initctf == nullptr)
        zk_fatal("Zenk_init_parameters", "ctf", __LINE__, "Not enough memory for the file list");
    ctf_ref_control_init(para->ref_control);
    return 0;
}

// argv[i] is the ctfstar option; on success i is moved onto the file word so the caller skips it.
int zenk_set_ctfstar(int argc, char* argv[], ZENK_Para* para, int& i)
{
    if (i + 1 >= argc) zk_fatal("zenk_set_ctfstar", "ctf", __LINE__, "Can not get file name for ctfstar! Check input!");
    const char* next = argv[i + 1];
    // A following word that starts with '-' is treated as an unknown option: the valid options are
    // printed and the run exits with status 1.
    if (next[0] == '-') {
        std::printf("\033[41m\033[1m\033[5mCRITICAL ERROR: in function %s(), file %s on line %d. Failed to recognize option: %s! Exit now. Check your input or file names please.\033[m\n\n",
                    "zenk_set_ctfstar", "ctf", __LINE__, next);
        zenk_print_valid_options();
        std::fflush(stdout);
        std::exit(1);
    }
    i++;
    // A value that is_str_null accepts stores the literal "NULL" instead of a file name.
    if (is_str_null(next)) {
        strlcpy(para->ctfstar, "NULL");
        return 0;
    }
    replace_file_suffix(para->ctfstar, ".star", next, ".star");
    return 0;
}

int Zenk_get_parameters(int argc, char* argv[], ZENK_Para* para)
{
    para->nfiles = 0;
    // Starts at 1 so the invocation name is never taken as a file.
    for (int i = 1; i < argc; i++) {
        const OptionSpec* opt = find_option(argv[i]);
        if (opt != nullptr) {
            switch (opt->kind) {
            case OPT_FLOAT:
                para->*(opt->f) = static_cast<float>(std::atof(number_value_word(argc, argv, i, opt->kind)));
                break;
            case OPT_INT:
                para->*(opt->i) = int_value(number_value_word(argc, argv, i, opt->kind));
                break;
            case OPT_INT_OF_FLOAT:
                para->*(opt->i) = int_of_float_value(number_value_word(argc, argv, i, opt->kind));
                break;
            case OPT_TEXT:
                require_value_word(argc, argv, i);
                strlcpy(para->*(opt->t), argv[++i]);
                break;
            case OPT_BOOL:
                // The whole argument list and i are passed so get_bool_keyword can handle the
                // option's value word itself.
                get_bool_keyword(argc, argv, para->*(opt->i), i);
                break;
            case OPT_BOXSIZE:
                // The background box derives from the box once the box is
                // checked (Zenk_check_parameters).
                para->boxsize = int_value(number_value_word(argc, argv, i, opt->kind));
                break;
            case OPT_CTFSTAR:
                zenk_set_ctfstar(argc, argv, para, i);
                break;
            }
            // The flag is raised after the value is stored; a repeated option overwrites the
            // earlier value, so the last one wins.
            if (opt->given != nullptr) para->*(opt->given) = 1;
            continue;
        }
        // A word not in the table that starts with '-' stops the run; any other word is kept as a
        // file name.
        if (argv[i][0] == '-') {
            std::printf("\033[41m\033[1m\033[5mCRITICAL ERROR: in function %s(), file %s on line %d. Failed to recognize option: %s! Exit now. Check your input please.\033[m\n\n",
                        "Zenk_get_parameters", "ctf", __LINE__, argv[i]);
            zenk_print_valid_options();
            std::fflush(stdout);
            std::exit(1);
        }
        // argv's own pointer is stored, not a copy. At most argc - 1 words land here, which fits
        // the argc slots sized at init.
        para->files[para->nfiles] = argv[i];
        para->initctf[para->nfiles].valid = 0;
        para->nfiles++;
        para->nfiles_cmd++;
    }

    int phase_shift_line = -1;
    // input_ctfstar holds the last value given, since a repeated text option overwrites it.
    if (para->input_ctfstar_given) {
        // The list must hold every row of the file named last, whatever the
        // first --input_ctfstar sized it for.
        grow_file_lists(para, para->nfiles + get_lineN_from_starf(para->input_ctfstar) + 1);
        para->nfiles_star = get_all_initctf_from_ctfstar(para, para->input_ctfstar, para->initctf, para->files, para->nfiles);
        // Stays -1 when no star file was given; otherwise it is the result of f_Nfind_str_line for
        // the phase-shift column within the first 100 lines.
        phase_shift_line = f_Nfind_str_line(para->input_ctfstar, "_rlnPhaseShift", 100);
    }

    // Defaults are filled only where the user gave no value; "--phase_shift_L 0" alone sets step
    // 5, defocus 1000 to 70000 by 200, resL 15 and boxsize 512.
    if (zenk_phase_shift_options_given(*para)) {
        para->phase_shift_on = 1;
        para->ref_control.refine_phase_shift = 1;
        if (!para->phase_shift_S_given) para->phase_shift_S = 5.0f;
        if (!para->defL_given) para->defL = 1000.0f;
        if (!para->defH_given) para->defH = 70000.0f;
        if (!para->defS_given) para->defS = 200.0f;
        if (!para->resL_given) para->resL = 15.0f;
        if (!para->boxsize_given) para->boxsize = 512;
    }

    // Input-CTF refinement turns phase_shift_on off even when phase-shift options were given;
    // refine_phase_shift keeps its value.
    if (para->refine_input_ctf) {
        para->phase_shift_on = 0;
        if (phase_shift_line >= 1 && phase_shift_line <= 99) para->refine_input_ps = 1;
    }

    // Closes the list with a null entry; the +1 in every sizing reserves this slot.
    para->files[para->nfiles] = nullptr;
    std::printf("\n");
    // Runs last, so the checks see user values and the phase-shift defaults together.
    Zenk_check_parameters(argc, argv, para);
    return 0;
}
