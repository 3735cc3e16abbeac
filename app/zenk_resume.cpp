// Resuming an unfinished run: the micrographs skipped as done and the STAR
// rows they keep.
#include "app/zenk_resume.h"

#include "app/pipeline_outputs.h"
#include "app/zenk.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/mrc_head.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// A log's lines are kept up to this many bytes, more than any line the
// resume looks at holds (a "Processing file:" line with a name of a name
// buffer, a parameter or a fit line); longer lines are passed over.
constexpr size_t kLogLineKeep = 4 * static_cast<size_t>(ZENK_TEXT_LEN);

// The next line of a log without its line ending, kept up to kLogLineKeep
// bytes; cut is set for a line that was longer.
bool next_log_line(FILE* fp, std::string& line, bool& cut)
{
    if (!read_line_head(fp, line, kLogLineKeep, cut)) return false;
    while (!cut && !line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Opens a log for reading line by line, with a buffer that reads a large
// log in few system calls; null as fopen_regular_read.
FILE* open_log(const char* path)
{
    FILE* fp = fopen_regular_read(path);
    if (fp != nullptr) std::setvbuf(fp, nullptr, _IOFBF, size_t(1) << 16);
    return fp;
}

// The last component of a path.
std::string last_component(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Does the name on a log's "Processing file:" line stand for the micrograph?
// The same file does. So does a relative name that names no file from the
// current folder (the run that wrote it was started in another folder) and
// ends in the micrograph's own name: a log lies beside its micrograph, its
// name being the micrograph's with another ending.
bool names_micrograph(const std::string& recorded, const char* micrograph)
{
    if (same_file(recorded.c_str(), micrograph)) return true;
    struct stat st;
    if (recorded.empty() || recorded[0] == '/' || stat(recorded.c_str(), &st) == 0) return false;
    return last_component(recorded) == last_component(micrograph);
}

// A log that exists but cannot be read: not done, with a warning naming it.
int log_not_readable(const char* path, const char* micrograph, const std::string& why)
{
    const std::string reason = "The log " + std::string(path) + " cannot be read (" + why + "); the micrograph " +
                               micrograph + " is not taken as done";
    zk_warning("is_file_ctf_done", "ctf", __LINE__, reason.c_str());
    return 0;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A whole word that is a finite number.
bool finite_number(const std::string& word, float& v)
{
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtof(word.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(v);
}

// The value of an option as the log's parameter report shows it (printed
// with format): the run's own value when it prints the same, else the
// logged figure.
bool logged_value(const std::string& logged, float run, const char* format, float& v)
{
    char own[64];
    std::snprintf(own, sizeof own, format, static_cast<double>(run));
    if (logged == own) {
        v = run;
        return true;
    }
    return finite_number(logged, v);
}

// The data rows of an earlier all-micrograph STAR file that have the given
// number of words, by the file they name: files indexes the names (by name
// and, where the file exists, by device and inode), texts holds each one's
// first row.
void read_earlier_rows(const char* path, int columns, RunFiles& files, std::vector<std::string>& texts)
{
    if (access(path, F_OK) != 0) return;
    FILE* fp = fopen_regular_read(path);
    if (fp == nullptr) return;
    for (std::string l; read_full_line(fp, l);) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        const std::vector<std::string> words = words_of(l);
        if (words.empty()) continue;
        const std::string& first = words[0];
        if (first[0] == '_' || first[0] == '#' || first.compare(0, 5, "data_") == 0 || first.compare(0, 5, "loop_") == 0) continue;
        if (static_cast<int>(words.size()) != columns) continue;
        if (files.add(first, "") == texts.size()) texts.push_back(l);
    }
    std::fclose(fp);
}

} // namespace

int is_file_ctf_done(const char* path, const char* micrograph)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        // No log yet (or a link to nothing): not done. A log that is there
        // but out of reach is not readable.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return log_not_readable(path, micrograph, std::strerror(errno));
    }
    // Only a regular file can hold a finished log; a FIFO is never waited on.
    FILE* fp = S_ISREG(st.st_mode) ? open_log(path) : nullptr;
    if (fp == nullptr) {
        const int err = errno;
        if (S_ISDIR(st.st_mode)) return log_not_readable(path, micrograph, std::strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) return log_not_readable(path, micrograph, "not a regular file");
        return log_not_readable(path, micrograph, std::strerror(err));
    }
    // Two micrographs may share a log name (x.mrc and x.mrcs), and the
    // parameter block repeats option values, completion phrase included: the
    // log must name this micrograph as the file it processed, and end with
    // the completion line itself.
    const std::string processing = "Processing file: ";
    bool names_it = false, names_another = false;
    bool ends_done = false;  // the last line that is not blank is the completion line
    std::string line;
    bool cut = false;
    while (next_log_line(fp, line, cut)) {
        if (line.compare(0, processing.size(), processing) == 0) {
            if (!cut && names_micrograph(line.substr(processing.size()), micrograph))
                names_it = true;
            else
                names_another = true;
        }
        if (cut || line.find_first_not_of(" \t\v\f") != std::string::npos)
            ends_done = !cut && line == "Processing done successfully.";
    }
    const bool failed = std::ferror(fp) != 0;
    const int err = errno;
    std::fclose(fp);
    if (failed) return log_not_readable(path, micrograph, std::strerror(err));
    return names_it && !names_another && ends_done ? 1 : 0;
}

int zenk_star_values_from_log(const char* logname, const ZENK_Para* para, StarRowValues& v)
{
    FILE* fp = open_log(logname);
    if (fp == nullptr) return -1;
    // The parameter report's optics and pixel sizes, as printed there.
    float apix = 0.0f;
    const struct {
        const char* option;
        const char* format;
        float run;
        float* value;
    } options[] = {{"--apix", "%.3f", para->apix, &apix}, {"--dstep", "%.3f", para->dstep, &v.dstep},
                   {"--kv", "%.2f", para->kV, &v.kV},       {"--cs", "%.2f", para->cs, &v.cs},
                   {"--ac", "%.2f", para->ac, &v.ac}};
    constexpr int kOptions = sizeof(options) / sizeof(options[0]);
    std::string logged[kOptions];
    std::vector<std::string> fit;  // numbers of the last "Final Values" line
    bool have_res = false;
    const std::string final_tag = "  Final Values";
    const std::string res_tag = "Resolution limit estimated by EPA: RES_LIMIT ";
    std::string line;
    bool cut = false;
    while (!have_res && next_log_line(fp, line, cut)) {
        if (cut) continue;
        if (line.rfind("        --", 0) == 0) {
            const std::vector<std::string> w = words_of(line);
            for (int k = 0; k < kOptions; k++)
                if (w.size() == 2 && logged[k].empty() && w[0] == options[k].option) logged[k] = w[1];
        } else if (line.size() > final_tag.size() &&
                   line.compare(line.size() - final_tag.size(), final_tag.size(), final_tag) == 0) {
            fit = words_of(line.substr(0, line.size() - final_tag.size()));
        } else if (line.rfind(res_tag, 0) == 0) {
            const std::vector<std::string> w = words_of(line.substr(res_tag.size()));
            have_res = w.size() == 1 && finite_number(w[0], v.res);
        }
    }
    std::fclose(fp);
    if (!have_res || (fit.size() != 4 && fit.size() != 5)) return -1;
    // U, V, angle, [phase shift,] figure of merit; a fit without a phase
    // shift column had none.
    float* const targets[5] = {&v.U, &v.V, &v.A, fit.size() == 5 ? &v.P : &v.fom, &v.fom};
    v.P = 0.0f;
    for (size_t k = 0; k < fit.size(); k++)
        if (!finite_number(fit[k], *targets[k])) return -1;
    for (int k = 0; k < kOptions; k++)
        if (!logged_value(logged[k], options[k].run, options[k].format, *options[k].value)) return -1;
    if (!(apix > 0.0f) || !(v.U > 0.0f) || !(v.V > 0.0f)) return -1;
    v.xmag = star_magnification(v.dstep, apix);
    return std::isfinite(v.xmag) ? 0 : -1;
}

void zenk_resume_done_micrographs(const ZENK_Para* para, int star_columns, std::set<std::string>& done,
                                  std::vector<KeptStarRow>& rows)
{
    const bool star = !is_str_null(para->ctfstar);
    // A row listed under another spelling of the file is its row too.
    RunFiles earlier;
    std::vector<std::string> earlier_rows;
    if (star) read_earlier_rows(para->ctfstar, star_columns, earlier, earlier_rows);
    for (int i = 0; i < para->nfiles; i++) {
        const char* path = para->files[i];
        if (path == nullptr) continue;
        // Only a micrograph that the run loop gets to can be kept as done.
        if (!zenk_micrograph_reachable(para, path)) continue;
        char logname[ZENK_TEXT_LEN];
        set_outname_by_suffix(logname, path, para->logsuffix);
        if (is_file_ctf_done(logname, path) != 1) continue;
        if (star) {
            KeptStarRow row;
            row.path = path;
            const long hit = earlier.find(path);
            if (hit >= 0) {
                row.text = earlier_rows[static_cast<size_t>(hit)];
            } else if (zenk_star_values_from_log(logname, para, row.values) != 0) {
                const std::string reason = "The log " + std::string(logname) + " shows a completed run but not the values of the " +
                                           "STAR row of " + path + "; the micrograph is processed again";
                zk_warning("main", "zenk", __LINE__, reason.c_str());
                continue;
            }
            rows.push_back(row);
        }
        done.insert(path);
    }
}
