// The list of micrographs holds each file once. Guards of the run's outputs:
// the outputs of every listed micrograph are claimed before the first is
// processed; a micrograph whose outputs would overwrite an input of the run,
// another of its own outputs or outputs claimed by another micrograph of the
// list is refused before anything of it is written; the all-micrograph STAR
// file may not overwrite an input; names that a STAR row cannot carry or that
// no file may have are refused.
#include "app/pipeline_outputs.h"

#include "app/pipeline.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/mrc_head.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// One output of a micrograph: what it is and its name.
struct MicrographOutput {
    const char* what;
    std::string name;
};

// Device and inode of an existing file (links followed).
bool file_id(const std::string& name, std::pair<dev_t, ino_t>& id)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// name without a final ".mrc" or ".mrcs", followed by suffix.
std::string outname(const char* path, const char* suffix)
{
    return std::string(path, std::strlen(path) - static_cast<size_t>(get_micrograph_suffixn(path))) + suffix;
}

// How a message names an entry of the run's files.
std::string describe(const RunFiles::Entry& e)
{
    if (e.owner.empty()) return "the input " + e.name;
    return e.name + ", " + e.owner;
}

// A STAR row is split at white space, and a row whose first word starts a
// comment or a block is not read as a row.
bool star_row_name_ok(const char* name)
{
    if (name[0] == '\0' || name[0] == '#') return false;
    if (std::strncmp(name, "data_", 5) == 0 || std::strncmp(name, "loop_", 5) == 0) return false;
    for (const char* c = name; *c != '\0'; c++)
        if (std::isspace(static_cast<unsigned char>(*c)) || std::iscntrl(static_cast<unsigned char>(*c))) return false;
    return true;
}

// The outputs that a micrograph writes under this configuration: the log,
// the diagnostic image, the equiphase-average table and, when their stages
// are on, the local STAR file, the local diagnostic stack and the
// phase-flipped micrograph.
std::vector<MicrographOutput> micrograph_outputs(const ZENK_Para* para, const char* path)
{
    std::vector<MicrographOutput> out;
    out.push_back({"log", outname(path, para->logsuffix)});
    out.push_back({"diagnostic image", outname(path, ".ctf")});
    const size_t mrc = static_cast<size_t>(get_file_suffixn(path, ".mrc"));
    out.push_back({"equiphase-average table", std::string(path, std::strlen(path) - mrc) + "_EPA.log"});
    if (para->do_local_refine) {
        out.push_back({"local STAR file", outname(path, "_local.star")});
        if (para->write_local_ctf) out.push_back({"local diagnostic stack", outname(path, "_local.ctf")});
    }
    if (para->do_phase_flip) out.push_back({"phase-flipped micrograph", outname(path, "_pf.mrc")});
    return out;
}

// Why a micrograph's output names cannot be formed (a name that no name
// buffer or file can hold), or empty when they can.
std::string output_name_problem(const ZENK_Para* para, const char* path)
{
    std::vector<std::string> names;
    for (const MicrographOutput& o : micrograph_outputs(para, path)) names.push_back(o.name);
    // The coordinate file is read, not written, but its name is formed alike.
    if (para->do_local_refine) names.push_back(outname(path, para->boxsuffix));
    for (size_t k = 0; k < names.size(); k++) {
        if (names[k].size() < static_cast<size_t>(ZENK_TEXT_LEN)) continue;
        return std::string(k + 1 < names.size() || !para->do_local_refine ? "Cannot write to file "
                                                                          : "Cannot open file ") +
               names[k] + ": " + std::strerror(ENAMETOOLONG) + "; micrograph " + path + " skipped";
    }
    return "";
}

// Why a micrograph may not write its outputs: two of them are the same file,
// or one would overwrite a file of the run (an input, or an output that
// another micrograph claimed or wrote); empty when it may.
std::string outputs_conflict(const ZENK_Para* para, const RunFiles& run, const char* path)
{
    const std::vector<MicrographOutput> outs = micrograph_outputs(para, path);
    // Its own outputs, pairwise, by name or (when both exist) by file.
    RunFiles own;
    for (const MicrographOutput& o : outs) {
        const long hit = own.find(o.name);
        if (hit >= 0) {
            const MicrographOutput& first = outs[static_cast<size_t>(hit)];
            return std::string("The ") + first.what + " " + first.name + " and the " + o.what + " " + o.name + " of " +
                   path + " are the same file; micrograph " + path + " skipped";
        }
        own.add(o.name, o.what);
    }
    // The run's inputs and the outputs of other micrographs.
    for (const MicrographOutput& o : outs) {
        const long hit = run.find(o.name);
        if (hit < 0) continue;
        const RunFiles::Entry& e = run.entries[static_cast<size_t>(hit)];
        if (e.micrograph == path) continue;  // claimed by this micrograph itself
        return std::string("The ") + o.what + " " + o.name + " of " + path + " would overwrite " + describe(e) +
               "; micrograph " + path + " skipped";
    }
    return "";
}

// Records the outputs of a micrograph, with what wrote them.
void claim_outputs(const ZENK_Para* para, RunFiles& run, const char* path, const std::string& owner)
{
    for (const MicrographOutput& o : micrograph_outputs(para, path)) run.add(o.name, owner, path);
}

} // namespace

size_t RunFiles::add(const std::string& name, const std::string& owner, const std::string& micrograph)
{
    size_t k;
    auto it = by_name.find(name);
    if (it != by_name.end()) {
        k = it->second;
    } else {
        k = entries.size();
        entries.push_back({name, owner, micrograph});
        by_name[name] = k;
    }
    std::pair<dev_t, ino_t> id;
    if (file_id(name, id)) by_id.emplace(id, k);
    return k;
}

long RunFiles::find(const std::string& name) const
{
    auto it = by_name.find(name);
    if (it != by_name.end()) return static_cast<long>(it->second);
    std::pair<dev_t, ino_t> id;
    if (!file_id(name, id)) return -1;
    auto jt = by_id.find(id);
    return jt == by_id.end() ? -1 : static_cast<long>(jt->second);
}

void zenk_drop_repeated_files(ZENK_Para* para)
{
    const int n = para->nfiles;
    auto where = [para](int k) {
        return "micrograph " + std::string(para->files[k]) +
               (k < para->nfiles_cmd ? std::string(" on the command line")
                                     : " in the input CTF STAR file " + std::string(para->input_ctfstar));
    };
    RunFiles seen;                // every file listed so far
    std::vector<int> entry;       // the list entry kept for each of them
    std::vector<char> keep(static_cast<size_t>(n), 1);
    for (int k = 0; k < n; k++) {
        if (para->files[k][0] == '\0') continue;  // names no file
        const long hit = seen.find(para->files[k]);
        if (hit < 0) {
            seen.add(para->files[k], "");
            entry.push_back(k);
            continue;
        }
        int& first = entry[static_cast<size_t>(hit)];
        std::string reason = "The " + where(k) + " is the same file as the " + where(first);
        if (k >= para->nfiles_cmd && first < para->nfiles_cmd) {
            // The table's entry carries the start values: it is the one kept.
            reason += "; the entry of the input CTF STAR file, with its start values, is kept and the one on the "
                      "command line dropped";
            keep[static_cast<size_t>(first)] = 0;
            first = k;
        } else {
            reason += "; the repeat is dropped";
            keep[static_cast<size_t>(k)] = 0;
        }
        zk_warning("main", "zenk", __LINE__, reason.c_str());
    }
    int m = 0, cmd = 0;
    for (int k = 0; k < n; k++) {
        if (!keep[static_cast<size_t>(k)]) continue;
        if (k < para->nfiles_cmd) cmd++;
        para->files[m] = para->files[k];
        para->initctf[m] = para->initctf[k];
        m++;
    }
    para->nfiles_star = m - cmd;
    para->nfiles_cmd = cmd;
    para->nfiles = m;
    para->files[m] = nullptr;
}

void zenk_collect_run_files(const ZENK_Para* para, PipelineBuffers* buf)
{
    RunFiles& run = buf->run_files;
    const bool star_rows = !is_str_null(para->ctfstar) || para->do_local_refine;
    for (int k = 0; k < para->nfiles; k++) {
        const char* path = para->files[k];
        if (path == nullptr) continue;
        if (star_rows && !star_row_name_ok(path)) {
            const std::string reason = "The micrograph name '" + std::string(path) +
                                       "' cannot be written into a STAR row: it is empty, holds white space or "
                                       "control characters, or begins with #, data_ or loop_. Rename the file";
            zk_fatal("main", "zenk", __LINE__, reason.c_str());
        }
        run.add(path, "");
        if (para->do_local_refine) run.add(outname(path, para->boxsuffix), "");
    }
    if (para->input_ctfstar_given) run.add(para->input_ctfstar, "");
    if (!is_str_null(para->ctfstar)) {
        const long hit = run.find(para->ctfstar);
        if (hit >= 0) {
            const std::string reason = "--ctfstar " + std::string(para->ctfstar) + " would write the STAR file over " +
                                       describe(run.entries[static_cast<size_t>(hit)]) + ". Choose another --ctfstar";
            zk_fatal("main", "zenk", __LINE__, reason.c_str());
        }
        run.add(para->ctfstar, "the all-micrograph STAR file of this run");
    }
}

int zenk_check_output_names(const ZENK_Para* para, const char* path)
{
    const std::string reason = output_name_problem(para, path);
    if (reason.empty()) return 0;
    zk_warning("main", "zenk", __LINE__, reason.c_str());
    return -1;
}

bool zenk_micrograph_reachable(const ZENK_Para* para, const char* path)
{
    if (access(path, F_OK) != 0 || !is_regular_file(path) || access(path, R_OK) != 0) return false;
    return output_name_problem(para, path).empty();
}

int zenk_check_micrograph_outputs(const ZENK_Para* para, PipelineBuffers* buf, const char* path)
{
    const std::string reason = outputs_conflict(para, buf->run_files, path);
    if (reason.empty()) return 0;
    zk_warning("main", "zenk", __LINE__, reason.c_str());
    return -1;
}

void zenk_claim_micrograph_outputs(const ZENK_Para* para, PipelineBuffers* buf, const char* path)
{
    claim_outputs(para, buf->run_files, path, std::string("an output of ") + path + " in this run");
}

void zenk_claim_listed_outputs(const ZENK_Para* para, PipelineBuffers* buf)
{
    std::vector<const char*> order;  // the micrographs the run loop reaches, done ones first
    for (const bool done : {true, false}) {
        for (int k = 0; k < para->nfiles; k++) {
            const char* path = para->files[k];
            if (path == nullptr || (buf->done.count(path) != 0) != done) continue;
            if (zenk_micrograph_reachable(para, path)) order.push_back(path);
        }
    }
    for (const char* path : order) {
        const bool done = buf->done.count(path) != 0;
        if (!outputs_conflict(para, buf->run_files, path).empty()) {
            // The run loop refuses it; it is not kept as done either.
            if (done) buf->done.erase(path);
            continue;
        }
        claim_outputs(para, buf->run_files, path,
                      std::string("an output of ") + path + (done ? ", done before this run" : " in this run"));
    }
}
