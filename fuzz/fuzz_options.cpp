// The option parser and the configuration checks: any command line built from
// known option words and arbitrary values must leave a configuration whose
// loop counts, tables and allocations are bounded and whose values are finite.
#include "fuzz_common.h"

#include "app/zenk_options.h"
#include "common/str_utils.h"
#include "ctf/ctf_local.h"
#include "io/boxfile.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_option(const std::string& w, const char* name) { return keywd_cmp(w.c_str(), name) != 0; }

// The words of one command line: the input split at newlines. Words that
// would end the run by design (an unknown option, --ctfstar before a dash
// word, an input STAR file that does not exist, a log suffix that names the
// micrograph) are left out, a number option takes the next line as its value
// when that is a number of its kind and 1 otherwise, a text option takes the
// next line whatever it holds, and two micrograph names that begin with a dot
// end the line: every value option has its word, and since a switch takes
// only a whole number as its value, both names stay in the list.
std::vector<std::string> command_words(const uint8_t* data, size_t size)
{
    static const std::vector<const char*> names = zenk_option_names();
    std::vector<std::string> raw, words;
    std::string cur;
    for (size_t i = 0; i < size && raw.size() < 64; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            raw.push_back(cur);
            cur.clear();
        } else if (c != '\0' && cur.size() < 200) {
            cur.push_back(c);
        }
    }
    raw.push_back(cur);
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& w = raw[i];
        if (w.empty()) continue;
        if (w[0] == '-') {
            bool known = false;
            for (const char* n : names) known = known || is_option(w, n);
            if (!known || is_option(w, "input_ctfstar") || is_option(w, "logsuffix")) {
                if (known) ++i;  // its value goes too
                continue;
            }
            words.push_back(w);
            if (is_option(w, "ctfstar")) words.push_back("out");
            // A text value is any next word, a dash word too: it goes with its option.
            if (is_option(w, "boxsuffix")) words.push_back(i + 1 < raw.size() ? raw[++i] : std::string("_b.star"));
            if (zenk_option_takes_number(w.c_str())) {
                const std::string v = i + 1 < raw.size() ? raw[++i] : std::string("1");
                words.push_back(zenk_option_value_accepted(w.c_str(), v.c_str()) ? v : std::string("1"));
            }
            continue;
        }
        words.push_back(w);
    }
    words.push_back("./m.mrc");
    words.push_back("./m.mrc");
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words = command_words(data, size);
    words.insert(words.begin(), "zenk");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ZENK_Para* p = new ZENK_Para;
    Zenk_init_parameters(argc, argv.data(), p);
    Zenk_get_parameters(argc, argv.data(), p);

    for (const ZenkFloatOption& o : zenk_float_options()) zkfuzz::require(std::isfinite(p->*(o.field)));
    zkfuzz::require(p->nfiles >= 2);
    zkfuzz::require(std::strcmp(p->files[p->nfiles - 1], "./m.mrc") == 0 &&
                    std::strcmp(p->files[p->nfiles - 2], "./m.mrc") == 0);
    zkfuzz::require(p->boxsize >= 128 && p->boxsize <= 2048 && p->boxsize % 2 == 0);
    zkfuzz::require(p->convsize >= 2 && p->convsize <= p->boxsize / 2);
    zkfuzz::require(p->defS > 0.0f && (p->defH - p->defL) / p->defS <= 10000.0f);
    zkfuzz::require(!p->phase_shift_on || (p->phase_shift_S > 0.0f &&
                                           (p->phase_shift_H - p->phase_shift_L) / p->phase_shift_S <= 360.0f));
    zkfuzz::require(p->EPA_oversmp >= 1 && p->EPA_oversmp <= 16);
    zkfuzz::require(p->mdef_aveN >= 1);
    zkfuzz::require(p->local_boxsize >= 128 && p->local_boxsize <= 2048 && p->local_boxsize % 2 == 0);
    zkfuzz::require(p->local_radius > 0.0f && p->local_resH >= 1 && p->local_resL >= p->local_resH);
    const int step = ctf_local_grid_step(p->local_boxsize, p->local_overlap);
    zkfuzz::require(step >= 1 && count_neighbor_boxes(p->local_radius, step, MAX_PTCL_BOXES) <= MAX_PTCL_BOXES);

    std::free(p->files);
    std::free(p->initctf);
    delete p;
    return 0;
}
