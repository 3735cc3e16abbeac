// Output files that report what went wrong: opening one that cannot be
// created, and closing one whose writes did not all reach the file, print a
// warning naming the file with the system's own reason and answer a failure
// instead of ending the run, so the caller can refuse just that micrograph.
// The file tools use the ending forms at the bottom instead.
#pragma once

#include <cstdio>
#include <string>

// Opens path for writing (created, or emptied when it exists). On failure
// prints the warning "Cannot write to file <path>: <reason>" and returns null.
FILE* zk_open_output(const char* path, const char* func, const char* module, int line);

// Flushes and closes an output. Returns 0 when every write and the close
// succeeded; otherwise prints the warning "Writing the file <path> failed:
// <reason>" and returns -1. A null stream is a failure without a warning
// (its opening already warned).
int zk_close_output(FILE* fp, const char* path, const char* func, const char* module, int line);

// Flushes and closes an output without a message: 0 when every write and the
// close succeeded, else the errno value of the failure.
int zk_finish_output(FILE* fp);

// Flushes an output that stays open. Returns 0 when every write so far has
// reached the file, else the errno value of the failure (for a failure of an
// earlier write, the errno value that write left, or EIO). Call it right
// after the writes.
int zk_flush_output(FILE* fp);

// ---- files written whole

// An output that is either the earlier file or the complete new one at every
// moment: the data go to a temporary file in the output's own folder, which
// replaces the output only once it is complete, flushed and closed, so a
// failure or a kill part way leaves the earlier file as it was. An output
// that exists and is not a regular file (a device such as /dev/null, a FIFO)
// is written in place; a symbolic link keeps pointing where it did, and the
// file it names is replaced. A temporary file not yet put in place is removed
// when the output is abandoned, destroyed, or the process exits.
class WholeFile {
public:
    WholeFile() = default;
    ~WholeFile() { abandon(); }
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    // Opens path for writing. Returns the stream, or null with errno set: the
    // output cannot be written (as opening it in place would fail: a missing
    // folder, a read-only file, a directory) or no temporary file can be made.
    FILE* open(const char* path);
    // Flushes and closes the stream, then puts the new file in place. Returns
    // 0, or the errno value of the first failure, in which case the temporary
    // file is gone and the earlier output is as it was.
    int commit();
    // As commit, and the new file reaches the disk: its data are synced
    // before it replaces the output, and its folder after, so a machine that
    // loses power leaves the earlier file or the new one, not an empty one.
    // (For a file that many rows depend on; an output written in place is
    // only flushed and closed, as by commit.)
    int commit_synced();
    // Closes the stream and removes the temporary file (an output written in
    // place is closed as it stands). Safe to call at any time.
    void abandon();

    FILE* stream() const { return fp_; }
    // True when the output is written in place (not a regular file).
    bool in_place() const { return fp_ != nullptr && temp_.empty(); }

private:
    int finish(bool sync);

    FILE* fp_ = nullptr;
    std::string target_;  // the file that the finished output replaces
    std::string temp_;    // the temporary file; empty when written in place
};

// Opens a program output whole (WholeFile::open). On failure prints the
// warning "Cannot write to file <path>: <reason>" and returns null.
FILE* zk_open_whole_output(WholeFile& out, const char* path, const char* func, const char* module, int line);

// Puts a program output in place (WholeFile::commit): 0, or -1 after the
// warning "Writing the file <path> failed: <reason>".
int zk_commit_whole_output(WholeFile& out, const char* path, const char* func, const char* module, int line);

// ---- the file tools: failures end the run

// Ends the run with the standard fatal line when out names the input in, by
// name or by device and inode (a tool that opens its output before it has
// read all of its input would destroy the input).
void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module);

// Flushes and closes an output, ending the run with the standard fatal line
// and the system's reason when any write to it failed (a full disk, an
// unwritable device): no tool reports success for a file that is not whole.
void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module);

// Flushes an output that stays open (to be read back), ending the run the
// same way when any write to it so far failed.
void flush_output_or_die(FILE* fp, const char* path, const char* func, const char* module);

// Opens a tool's output whole (WholeFile::open); when it cannot be written,
// ends the run with the standard open-failure block for writing.
FILE* open_whole_output_or_die(WholeFile& out, const char* path, const char* func, const char* module);

// Puts a tool's output in place (WholeFile::commit), ending the run with the
// standard fatal line and the system's reason when that fails; the earlier
// output is then as it was.
void commit_whole_output_or_die(WholeFile& out, const char* path, const char* func, const char* module);
