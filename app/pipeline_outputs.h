// The files of a run that no micrograph's output may overwrite: every input
// the run reads and every output it has written (or keeps from a run it
// resumes), known by name and, once they exist, by device and inode.
#pragma once

#include "../ctf/zenk_para.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct RunFiles {
    struct Entry {
        std::string name;
        std::string owner;       // empty for an input; else what wrote it
        std::string micrograph;  // the micrograph whose output it is, if any
    };
    std::vector<Entry> entries;
    std::map<std::string, size_t> by_name;
    std::map<std::pair<dev_t, ino_t>, size_t> by_id;

    // Adds a file (or gives an existing name its device and inode once the
    // file exists). Returns its index.
    size_t add(const std::string& name, const std::string& owner, const std::string& micrograph = "");
    // Index of the entry that names the same file as name, or -1.
    long find(const std::string& name) const;
};

struct PipelineBuffers;

// Makes the file list one of files, not spellings: an entry that names a file
// already listed (another spelling, a hard or symbolic link, the input CTF
// STAR file and the command line) is dropped with one warning naming both
// entries. Where the input CTF STAR file lists the file, its entry, with its
// start values, is the one kept; otherwise the first. Keeps the order of the
// entries kept and the counts of command-line and table entries. Run once,
// after the list is complete.
void zenk_drop_repeated_files(ZENK_Para* para);

// Set-up: records every input of the run (micrographs, the input CTF STAR
// file, the particle coordinate files when local refinement is on) and the
// all-micrograph STAR file. Ends the run when the STAR file would overwrite
// an input, or when a micrograph name cannot be written into a STAR row.
void zenk_collect_run_files(const ZENK_Para* para, PipelineBuffers* buf);

// Refuses (warning, -1) a micrograph with an output name that no name buffer
// or file can hold; else 0.
int zenk_check_output_names(const ZENK_Para* para, const char* path);

// Whether the run loop gets past its access and name tests for a micrograph
// (it exists as a regular file, is readable, and its output names can be
// formed); no message, the loop gives them.
bool zenk_micrograph_reachable(const ZENK_Para* para, const char* path);

// Refuses (warning naming both files, -1) a micrograph whose outputs would
// overwrite each other, an input of the run or an output that another
// micrograph of the list has claimed (see zenk_claim_listed_outputs); else 0.
int zenk_check_micrograph_outputs(const ZENK_Para* para, PipelineBuffers* buf, const char* path);

// Records the outputs of a micrograph as written in this run (again after
// writing, so that they are known by device and inode as well).
void zenk_claim_micrograph_outputs(const ZENK_Para* para, PipelineBuffers* buf, const char* path);

// Set-up, before the first micrograph is processed: claims the outputs of
// every micrograph of the list that the run loop will reach (it exists, is
// readable and its output names can be formed), those kept as done
// (buf->done) first, then the others in list order. A micrograph whose
// outputs would be an input of the run, each other, or outputs claimed
// before it (the same name, or the same file through a link) claims
// nothing: the run loop refuses it with the warning naming both, and one
// kept as done is then no longer done. So no micrograph writes over the
// outputs of another of the list, and a resume never writes over those of a
// micrograph it keeps as done.
void zenk_claim_listed_outputs(const ZENK_Para* para, PipelineBuffers* buf);
