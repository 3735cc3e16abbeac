// Banner, valid-option list, help texts and usage tips. Everything prints to
// standard output; argv0 is the program's invocation name.
#pragma once

constexpr int ZENK_NUM_OPTIONS = 66;
constexpr int ZENK_NUM_TIPS = 23;

extern const char* const ZENK_VERSION;                    // "v1.06"
extern const char* const ZENK_DATE;                       // "2016-05-22"
extern const char* const ZENK_OPTIONS[ZENK_NUM_OPTIONS];  // names shown by the valid-option list
extern const char* const ZENK_ALL_TIPS[ZENK_NUM_TIPS];    // the usage tips, printed as stored
extern const char* const ZENK_ADVERTISEMENT[2];           // contact and citation texts

// Prints a line of n copies of c.
void zenk_put_rule(char c, int n);
// The banner printed at the start of every run.
int zenk_put_info(const char* argv0);
// The list of valid option names, printed after a command-line error.
int zenk_print_valid_options();
// The short help (no arguments, or no files).
int zenk_search_refine_defocus_help(const char* argv0);
// The long help with every option, its shown default and description.
int zenk_search_refine_defocus_help_more(const char* argv0);
// Long help, all tips, the notices and the banner again.
int zenk_search_refine_defocus_help_full(const char* argv0);
// All tips between two rules, then the contact block.
int zenk_put_all_tips();
// The contact and citation block.
int zenk_put_ad();
// The (empty) list of notices between two rules.
int zenk_put_all_notification();
// One tip chosen at random (seeded with the current time) between two rules.
int zenk_put_one_random_tip();
