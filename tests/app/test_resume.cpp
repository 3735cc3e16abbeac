// Resumed runs (--do_unfinished) never lose the all-micrograph STAR rows of
// micrographs done before: the rows are on disk from the start of the run,
// whether the run is then stopped by a signal or by a fatal error, the STAR
// file is whole whenever the run is killed, and a lost STAR file gets them
// back from the logs. Every row is checked against the row of a normal run
// and against its micrograph's log. Only a micrograph's own complete log
// makes it done, and each file gets one row.
#include "app/zenk.h"
#include "app_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using apptest::read_file;
using apptest::ScratchDir;

namespace {

// The data rows of a STAR text by micrograph name; a name listed twice is
// counted in dup.
std::map<std::string, std::string> rows_by_name(const std::string& text, int* dup = nullptr)
{
    std::map<std::string, std::string> rows;
    for (const std::string& l : apptest::split_lines(text)) {
        if (l.empty() || l[0] == '_' || l.rfind("data_", 0) == 0 || l.rfind("loop_", 0) == 0) continue;
        const std::string name = l.substr(0, l.find(' '));
        if (!rows.emplace(name, l).second && dup) ++*dup;
    }
    return rows;
}

std::map<std::string, std::string> star_rows(const ScratchDir& dir, int* dup = nullptr)
{
    return rows_by_name(read_file(dir / "micrographs_all_zenk.star"), dup);
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The row a micrograph's log stands for, written here from the log's lines:
// the fit's last "Final Values" line before the resolution limit (U, V,
// angle, [phase shift,] figure of merit, as printed there) and the resolution
// limit, with the optics of the runs below (300 kV, Cs 2.7, amplitude
// contrast 0.1, 14 um pixels at 1.34 A).
std::string row_from_log(const std::string& stem, bool phase_shift, const ScratchDir& dir)
{
    std::vector<std::string> fit;
    std::string res;
    for (const std::string& l : apptest::split_lines(read_file(dir / (stem + "_zenk.log")))) {
        if (l.size() > 14 && l.compare(l.size() - 14, 14, "  Final Values") == 0) fit = words(l.substr(0, l.size() - 14));
        const std::string tag = "Resolution limit estimated by EPA: RES_LIMIT ";
        if (l.rfind(tag, 0) == 0) {
            res = words(l.substr(tag.size()))[0];
            break;
        }
    }
    if (fit.size() != (phase_shift ? 5u : 4u) || res.empty()) return "no values in the log of " + stem;
    auto f = [](const std::string& s) { return static_cast<double>(std::strtof(s.c_str(), nullptr)); };
    const double mag = static_cast<float>(14.0 * 10000.0 / static_cast<double>(1.34f));
    char row[512];
    if (phase_shift)
        std::snprintf(row, sizeof row,
                      "%s.mrc %s.ctf:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f",
                      stem.c_str(), stem.c_str(), f(fit[0]), f(fit[1]), f(fit[2]), 300.0, static_cast<double>(2.7f), static_cast<double>(0.1f), mag,
                      14.0, f(fit[4]), f(res), f(fit[3]));
    else
        std::snprintf(row, sizeof row, "%s.mrc %s.ctf:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f",
                      stem.c_str(), stem.c_str(), f(fit[0]), f(fit[1]), f(fit[2]), 300.0, static_cast<double>(2.7f), static_cast<double>(0.1f), mag,
                      14.0, f(fit[3]), f(res));
    return row;
}

// Two rows of one fit, one of them through its log: the same words, the
// fitted numbers within the log's rounding (two decimals for defocus, angle
// and phase shift, six for the figure of merit, three for the resolution)
// plus the float rounding of the logged figure and the row's last digit.
void expect_near_row(const std::string& rebuilt, const std::string& normal)
{
    const std::vector<std::string> a = words(rebuilt), b = words(normal);
    ASSERT_EQ(a.size(), b.size()) << rebuilt << "\n" << normal;
    const bool ps = a.size() == 13;
    for (size_t k = 0; k < a.size(); k++) {
        double tol = 0.0;
        if (k >= 2 && k <= 4) tol = 0.005;   // U, V, angle
        if (k == 10) tol = 5e-7;             // figure of merit
        if (k == 11) tol = 5e-4;             // resolution limit
        if (ps && k == 12) tol = 0.005;      // phase shift
        if (tol == 0.0)
            EXPECT_EQ(a[k], b[k]) << "column " << k + 1 << "\n" << rebuilt << "\n" << normal;
        else
            EXPECT_NEAR(std::stod(a[k]), std::stod(b[k]), tol + 1.2e-7 * std::fabs(std::stod(b[k])) + 1e-6)
                << "column " << k + 1 << "\n" << rebuilt << "\n" << normal;
    }
}

void make_samples(const ScratchDir& dir, const std::vector<std::string>& stems, int n)
{
    for (const std::string& s : stems) ASSERT_TRUE(apptest::make_sample(dir / (s + ".mrc"), n)) << s;
}

bool log_done(const ScratchDir& dir, const std::string& stem)
{
    return read_file(dir / (stem + "_zenk.log")).find("Processing done successfully.\n") != std::string::npos;
}

// Starts the program in dir with its output in dir/out.txt; returns its pid.
// A traced child asks its parent to trace it and stops before it starts the
// program (it ends with status 126 when it may not be traced).
pid_t start_zenk(const ScratchDir& dir, const std::vector<std::string>& args, bool traced = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        const int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (traced) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
            raise(SIGSTOP);
        }
        std::vector<char*> argv{const_cast<char*>(ZENK_BUILD_DIR "/zenk")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A SIGTERM while the first micrograph of a resumed run is being worked on
// leaves the rows of the two done before; the next resume ends with all three.
TEST(Resume, StoppedBySignalKeepsTheRowsOfMicrographsDoneBefore)
{
    ScratchDir dir;
    make_samples(dir, {"a", "b", "c"}, 512);
    ASSERT_EQ(apptest::run_zenk(dir.path, {"--apix", "1.34", "b.mrc", "c.mrc"}).status, 0);
    const std::map<std::string, std::string> normal = star_rows(dir);
    ASSERT_EQ(normal.size(), 2u);

    // Local refinement over many particles keeps the run inside a.mrc long
    // enough to be stopped there; its "_local.star" shows when it got there.
    std::string coords = "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n";
    for (int k = 0; k < 4000; k++) coords += std::to_string(100 + k % 300) + " " + std::to_string(100 + 7 * k % 300) + "\n";
    apptest::write_file(dir / "a_ombrel.star", coords);
    const pid_t pid = start_zenk(dir, {"--apix", "1.34", "--do_unfinished", "--do_local_refine", "--local_boxsize",
                                       "256", "--local_radius", "300", "a.mrc", "b.mrc", "c.mrc"});
    ASSERT_GT(pid, 0);
    for (int k = 0; k < 120000 && !apptest::file_exists(dir / "a_local.star"); k++) usleep(1000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << read_file(dir / "out.txt");
    ASSERT_FALSE(log_done(dir, "a")) << "the run was not stopped inside a.mrc";
    EXPECT_EQ(star_rows(dir), normal);

    const apptest::RunResult r = apptest::run_zenk(dir.path, {"--apix", "1.34", "--do_unfinished", "a.mrc", "b.mrc", "c.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    int dup = 0;
    const std::map<std::string, std::string> rows = star_rows(dir, &dup);
    EXPECT_EQ(dup, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at("b.mrc"), normal.at("b.mrc"));
    EXPECT_EQ(rows.at("c.mrc"), normal.at("c.mrc"));
    expect_near_row(rows.at("a.mrc"), row_from_log("a", false, dir));
}

// A resumed run that ends on a micrograph of another size (status 1) keeps
// the rows of the micrographs done before, and that of the one it finished.
TEST(Resume, StoppedBySizeMismatchKeepsTheRowsOfMicrographsDoneBefore)
{
    ScratchDir dir;
    make_samples(dir, {"b", "c", "d"}, 512);
    make_samples(dir, {"a"}, 384);
    ASSERT_EQ(apptest::run_zenk(dir.path, {"--apix", "1.34", "b.mrc", "c.mrc"}).status, 0);
    const std::map<std::string, std::string> normal = star_rows(dir);
    ASSERT_EQ(normal.size(), 2u);

    const apptest::RunResult r =
        apptest::run_zenk(dir.path, {"--apix", "1.34", "--do_unfinished", "a.mrc", "d.mrc", "b.mrc", "c.mrc"});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(apptest::file_exists(dir / "d_zenk.log"));
    const std::map<std::string, std::string> rows = star_rows(dir);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at("b.mrc"), normal.at("b.mrc"));
    EXPECT_EQ(rows.at("c.mrc"), normal.at("c.mrc"));
    expect_near_row(rows.at("a.mrc"), row_from_log("a", false, dir));
}

// A lost STAR file is rebuilt from the complete logs, in both layouts: each
// row is the one the log stands for and matches the normal run's row within
// the log's rounding.
TEST(Resume, LostStarFileIsRebuiltFromTheLogs)
{
    for (const bool ps : {false, true}) {
        ScratchDir dir;
        make_samples(dir, {"b", "c"}, 512);
        std::vector<std::string> args = {"--apix", "1.34"};
        if (ps) args.insert(args.end(), {"--phase_shift_S", "30"});
        std::vector<std::string> run = args;
        run.insert(run.end(), {"b.mrc", "c.mrc"});
        ASSERT_EQ(apptest::run_zenk(dir.path, run).status, 0);
        const std::map<std::string, std::string> normal = star_rows(dir);
        ASSERT_EQ(normal.size(), 2u);
        ASSERT_EQ(unlink((dir / "micrographs_all_zenk.star").c_str()), 0);

        run.insert(run.begin(), "--do_unfinished");
        const apptest::RunResult r = apptest::run_zenk(dir.path, run);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("All 0 files finished successfully:\n2 files skipped.\n"), std::string::npos) << r.out;
        const std::map<std::string, std::string> rows = star_rows(dir);
        ASSERT_EQ(rows.size(), 2u) << ps;
        for (const char* stem : {"b", "c"}) {
            const std::string name = std::string(stem) + ".mrc";
            EXPECT_EQ(rows.at(name), row_from_log(stem, ps, dir)) << ps;
            expect_near_row(rows.at(name), normal.at(name));
        }
    }
}

// A log that shows a completed run but holds no values to rebuild the row
// from: the micrograph is processed again, after a warning naming the log.
TEST(Resume, CompleteLogWithoutValuesIsProcessedAgain)
{
    ScratchDir dir;
    make_samples(dir, {"b"}, 512);
    apptest::write_file(dir / "b_zenk.log",
                        "Reading file: b.mrc\nProcessing file: b.mrc\nProcessing done successfully.\n");
    const apptest::RunResult r = apptest::run_zenk(dir.path, {"--apix", "1.34", "--do_unfinished", "b.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The log b_zenk.log shows a completed run but not the values of the STAR row of b.mrc; the "
                         "micrograph is processed again!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n"), std::string::npos);
    const std::map<std::string, std::string> rows = star_rows(dir);
    ASSERT_EQ(rows.size(), 1u);
    expect_near_row(rows.at("b.mrc"), row_from_log("b", false, dir));
}

// The log of x.mrc is not the log of x.mrcs, though both are named
// x_zenk.log: a movie x.mrcs resumed after x.mrc is fitted, and its row holds
// the movie's defocus (the sample maker's 20000/19000 A), not x.mrc's
// (12000/11000 A).
TEST(Resume, LogOfAnotherFileWithTheSameStemIsNotDone)
{
    ScratchDir dir;
    make_samples(dir, {"x"}, 512);
    const std::string make = "'" ZENK_BUILD_DIR "/make_sample' --out '" + dir / "x.mrcs" +
                             "' --nx 512 --ny 512 --nz 2 --apix 1.0 --defu 20000 --defv 19000 --angle 30 --seed 3 "
                             "> /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(apptest::run_zenk(dir.path, {"--apix", "1.0", "--ctfstar", "mics.star", "x.mrc"}).status, 0);
    ASSERT_TRUE(log_done(dir, "x"));

    const apptest::RunResult r = apptest::run_zenk(
        dir.path, {"--apix", "1.0", "--mdef_ave_type", "1", "--do_unfinished", "--ctfstar", "movies.star", "x.mrcs"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("already determined"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n"), std::string::npos) << r.out;
    const std::map<std::string, std::string> rows = rows_by_name(read_file(dir / "movies.star"));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows.count("x.mrcs"), 1u);
    const std::vector<std::string> w = words(rows.at("x.mrcs"));
    EXPECT_NEAR(std::stod(w[2]), 20000.0, 300.0) << rows.at("x.mrcs");
    EXPECT_NEAR(std::stod(w[3]), 19000.0, 300.0) << rows.at("x.mrcs");
    EXPECT_NE(read_file(dir / "x_zenk.log").find("Processing file: x.mrcs\n"), std::string::npos);
}

// The parameter block repeats option values: a log suffix that holds the
// completion phrase does not make a log cut short complete.
TEST(Resume, CompletionPhraseInAnOptionValueDoesNotMakeALogComplete)
{
    ScratchDir dir;
    make_samples(dir, {"b"}, 512);
    const std::vector<std::string> run = {"--apix", "1.34", "--logsuffix", "_Processing done successfully.log",
                                          "b.mrc"};
    ASSERT_EQ(apptest::run_zenk(dir.path, run).status, 0);
    const std::string logname = dir / "b_Processing done successfully.log";
    const std::string log = read_file(logname);
    ASSERT_NE(log.find("_Processing done successfully.log\n"), std::string::npos) << "the block shows the suffix";
    // Cut short right after the fit began.
    const size_t cut = log.find("Processing file: b.mrc\n");
    ASSERT_NE(cut, std::string::npos);
    apptest::write_file(logname, log.substr(0, cut + 23));

    std::vector<std::string> resume = run;
    resume.insert(resume.begin(), "--do_unfinished");
    const apptest::RunResult r = apptest::run_zenk(dir.path, resume);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("already determined"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 files finished successfully:\n"), std::string::npos) << r.out;
    const std::string again = read_file(logname);
    EXPECT_EQ(again.substr(again.size() - 30), "Processing done successfully.\n");
    EXPECT_EQ(star_rows(dir).size(), 1u);
}

// One row per file: a second spelling of a done micrograph on the command
// line is dropped, and a row that the STAR file holds under another spelling
// of the file is kept as it stands instead of being added again.
TEST(Resume, EachFileKeepsOneRow)
{
    ScratchDir dir;
    make_samples(dir, {"p1", "p2"}, 512);
    ASSERT_EQ(apptest::run_zenk(dir.path, {"--apix", "1.34", "p1.mrc", "p2.mrc"}).status, 0);
    const std::string normal = read_file(dir / "micrographs_all_zenk.star");
    const std::map<std::string, std::string> rows = rows_by_name(normal);
    ASSERT_EQ(rows.size(), 2u);

    apptest::RunResult r =
        apptest::run_zenk(dir.path, {"--apix", "1.34", "--do_unfinished", "p1.mrc", "./p1.mrc", "p2.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(apptest::count_of(r.out, "Warning in function main(), file zenk"), 1u) << r.out;
    EXPECT_NE(r.out.find("The micrograph ./p1.mrc on the command line is the same file as the micrograph p1.mrc on "
                         "the command line; the repeat is dropped!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "micrographs_all_zenk.star"), normal);

    // The STAR file lists p1 as ./p1.mrc.
    const std::string other = "./" + rows.at("p1.mrc");
    apptest::write_file(dir / "micrographs_all_zenk.star",
                        normal.substr(0, normal.find(rows.at("p1.mrc"))) + other + "\n" + rows.at("p2.mrc") + "\n\n");
    r = apptest::run_zenk(dir.path, {"--apix", "1.34", "--do_unfinished", "p1.mrc", "p2.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    int dup = 0;
    const std::map<std::string, std::string> kept = star_rows(dir, &dup);
    EXPECT_EQ(dup, 0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("./p1.mrc"), other);
    EXPECT_EQ(kept.at("p2.mrc"), rows.at("p2.mrc"));
}

// How a traced run ended.
enum class Traced { Killed, Finished, NotPermitted };

// A zero-terminated text of the traced process.
std::string traced_text(pid_t pid, __uint64_t address)
{
    std::string text;
    for (size_t off = 0; off < 4096; off += sizeof(long)) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + off), nullptr);
        if (errno != 0) break;
        const char* c = reinterpret_cast<const char*>(&word);
        for (size_t k = 0; k < sizeof(long); k++) {
            if (c[k] == '\0') return text;
            text.push_back(c[k]);
        }
    }
    return text;
}

// Runs the program in dir, tracing the system calls of its main thread, and
// kills it (SIGKILL, before the call runs) at the kill_at-th call that
// changes the file named star or a file beside it whose name holds that name
// (its temporary file): an open for writing, a rename or an unlink naming
// it, and a write, truncation or close of a descriptor so opened. *calls
// counts those calls; a kill_at of 0 lets the run finish. When events is
// given, it receives in order "sync file" for a sync (fsync, fdatasync) of
// such a descriptor, "rename" for a rename naming star, and "sync folder"
// for a sync of a descriptor opened as a folder. The run's output goes to
// dir/out.txt.
Traced run_killed_at(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& star,
                     int kill_at, int* calls, std::vector<std::string>* events = nullptr)
{
    *calls = 0;
    const pid_t pid = start_zenk(dir, args, true);
    int status = 0;
    // A child that could not ask to be traced ends at once.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return Traced::NotPermitted;
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options));
    auto names_star = [&](__uint64_t address) { return traced_text(pid, address).find(star) != std::string::npos; };
    std::set<long long> fds;  // descriptors of the STAR file or its temporary file
    std::set<long long> dirs; // descriptors of folders
    bool opening = false;     // the call under way opens one of them
    bool opening_dir = false; // the call under way opens a folder
    bool checked = false;     // the kernel tells the calls apart
    int sig = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) != 0) break;
        sig = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return Traced::Finished;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // An exec event goes on quietly; a signal is passed on.
            if (WSTOPSIG(status) != SIGTRAP && (status >> 16) == 0) sig = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info = {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
            if (!checked) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return Traced::NotPermitted;
            }
            continue;
        }
        checked = true;
        if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if (opening && info.exit.rval >= 0) fds.insert(info.exit.rval);
            if (opening_dir && info.exit.rval >= 0) dirs.insert(info.exit.rval);
            opening = opening_dir = false;
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        const long long nr = static_cast<long long>(info.entry.nr);
        const __uint64_t* a = info.entry.args;
        const __uint64_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
        bool changes = false;
        if (nr == SYS_openat && (a[2] & writing) != 0) changes = opening = names_star(a[1]);
#ifdef SYS_open
        if (nr == SYS_open && (a[1] & writing) != 0) changes = opening = names_star(a[0]);
        if (nr == SYS_creat) changes = opening = names_star(a[0]);
        if (nr == SYS_rename) changes = names_star(a[0]) || names_star(a[1]);
        if (nr == SYS_unlink || nr == SYS_truncate) changes = names_star(a[0]);
#endif
        if (nr == SYS_renameat || nr == SYS_renameat2) changes = names_star(a[1]) || names_star(a[3]);
        if (nr == SYS_unlinkat) changes = names_star(a[1]);
        if (nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev || nr == SYS_ftruncate ||
            nr == SYS_close) {
            changes = fds.count(static_cast<long long>(a[0])) != 0;
            if (nr == SYS_close) {
                fds.erase(static_cast<long long>(a[0]));
                dirs.erase(static_cast<long long>(a[0]));
            }
        }
        if (events != nullptr) {
            if (nr == SYS_openat && (a[2] & O_DIRECTORY) != 0) opening_dir = true;
            bool renames = nr == SYS_renameat || nr == SYS_renameat2;
#ifdef SYS_rename
            renames = renames || nr == SYS_rename;
#endif
            if (renames && changes) events->push_back("rename");
            if (nr == SYS_fsync || nr == SYS_fdatasync) {
                const long long fd = static_cast<long long>(a[0]);
                if (fds.count(fd) != 0) events->push_back("sync file");
                if (dirs.count(fd) != 0) events->push_back("sync folder");
            }
        }
        if (changes && ++*calls == kill_at) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) == pid && !WIFSIGNALED(status) && !WIFEXITED(status)) {}
            return Traced::Killed;
        }
    }
    return Traced::Finished;
}

// A resumed run killed (SIGKILL) at any call that changes the STAR file,
// from its first write on, leaves it whole: the head and the rows of the
// micrographs done before, each once, as the complete run wrote them.
TEST(Resume, StarFileIsWholeWhereverTheRunIsKilled)
{
    ScratchDir dir;
    make_samples(dir, {"p1", "p2", "p3"}, 256);
    const std::vector<std::string> files = {"p1.mrc", "p2.mrc", "p3.mrc"};
    std::vector<std::string> args = {"--apix", "1.34", "--boxsize", "128"};
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(apptest::run_zenk(dir.path, args).status, 0);
    const std::string complete = read_file(dir / "micrographs_all_zenk.star");
    const std::map<std::string, std::string> rows = rows_by_name(complete);
    ASSERT_EQ(rows.size(), 3u);
    const std::string head = complete.substr(0, complete.find(rows.at("p1.mrc")));

    args.insert(args.begin(), "--do_unfinished");
    int calls = 0, kill_at = 1;
    for (; kill_at < 100; kill_at++) {
        const Traced t = run_killed_at(dir, args, "micrographs_all_zenk.star", kill_at, &calls);
        if (t == Traced::NotPermitted) GTEST_SKIP() << "this system does not let a test trace its child";
        const std::string star = read_file(dir / "micrographs_all_zenk.star");
        int dup = 0;
        EXPECT_EQ(star.substr(0, head.size()), head) << "killed at call " << kill_at << "\n" << star;
        EXPECT_EQ(rows_by_name(star, &dup), rows) << "killed at call " << kill_at << "\n" << star;
        EXPECT_EQ(dup, 0);
        if (t == Traced::Finished) break;
    }
    EXPECT_GE(kill_at, 4) << "the STAR file is written in a few calls: " << calls;
    EXPECT_LT(kill_at, 100);
    EXPECT_EQ(read_file(dir / "micrographs_all_zenk.star"), complete);
}

// The STAR file reaches the disk: the temporary file holding its head and
// kept rows is synced before it is renamed over the STAR file, and the
// folder after, in a normal run and in a resumed one.
TEST(Resume, StarFileIsSyncedBeforeAndItsFolderAfterItReplacesTheEarlierOne)
{
    ScratchDir dir;
    apptest::write_mrc(dir / "p1.mrc", 64, 64);
    apptest::write_mrc(dir / "p2.mrc", 64, 64);
    for (const bool resume : {false, true}) {
        std::vector<std::string> args = {"--apix", "1.34", "p1.mrc", "p2.mrc"};
        if (resume) args.insert(args.begin(), "--do_unfinished");
        int calls = 0;
        std::vector<std::string> events;
        const Traced t = run_killed_at(dir, args, "micrographs_all_zenk.star", 0, &calls, &events);
        if (t == Traced::NotPermitted) GTEST_SKIP() << "this system does not let a test trace its child";
        ASSERT_EQ(t, Traced::Finished);
        std::string seen;
        for (const std::string& e : events) seen += e + "; ";
        const auto rename = std::find(events.begin(), events.end(), "rename");
        ASSERT_NE(rename, events.end()) << resume << ": " << seen;
        EXPECT_EQ(std::count(events.begin(), events.end(), "rename"), 1) << resume << ": " << seen;
        EXPECT_NE(std::find(events.begin(), rename, "sync file"), rename) << resume << ": " << seen;
        EXPECT_NE(std::find(rename, events.end(), "sync folder"), events.end()) << resume << ": " << seen;
        EXPECT_EQ(apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star")),
                  (std::vector<std::string>{"p1.mrc", "p2.mrc"}))
            << resume;
    }
}

// A resume never writes over the outputs of a micrograph it keeps as done:
// the outputs of every listed micrograph are claimed before the first is
// processed, the done ones first, so one whose outputs are a done one's (the
// same name, or the same file through a link) is refused with a warning
// naming both, whatever the order of the list, and the status is 1.
TEST(Resume, OutputsOfDoneMicrographsAreClaimedBeforeAnyIsProcessed)
{
    struct Case {
        const char* name;
        std::vector<std::string> done;      // the earlier run's micrographs
        const char* link;                   // a log made a link to b_zenk.log first
        std::vector<std::string> resume;    // the resumed run's micrographs
        std::string warning;                // after "Warning in function main(), file zenk on line N: "
        std::vector<std::string> kept;      // the done micrograph's outputs, unchanged
    } cases[] = {
        {"x.mrc before the done x.mrcs", {"x.mrcs"}, nullptr, {"x.mrc", "x.mrcs"},
         "The log x_zenk.log of x.mrc would overwrite x_zenk.log, an output of x.mrcs, done before this run; "
         "micrograph x.mrc skipped!\n",
         {"x_zenk.log", "x.ctf", "x.mrcs_EPA.log"}},
        {"x.mrcs before the done x.mrc", {"x.mrc"}, nullptr, {"x.mrcs", "x.mrc"},
         "The log x_zenk.log of x.mrcs would overwrite x_zenk.log, an output of x.mrc, done before this run; "
         "micrograph x.mrcs skipped!\n",
         {"x_zenk.log", "x.ctf", "x_EPA.log"}},
        {"a log that is a link to a done log", {"b.mrc"}, "a_zenk.log", {"a.mrc", "b.mrc"},
         "The log a_zenk.log of a.mrc would overwrite b_zenk.log, an output of b.mrc, done before this run; "
         "micrograph a.mrc skipped!\n",
         {"b_zenk.log", "b.ctf", "b_EPA.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const char* m : {"x.mrc", "x.mrcs", "a.mrc", "b.mrc"}) apptest::write_mrc(dir / m, 64, 64);
        std::vector<std::string> args = {"--apix", "1.0"};
        args.insert(args.end(), c.done.begin(), c.done.end());
        ASSERT_EQ(apptest::run_zenk(dir.path, args).status, 0);
        if (c.link != nullptr) {
            ASSERT_EQ(symlink("b_zenk.log", (dir / c.link).c_str()), 0);
        }
        std::vector<std::string> before;
        for (const std::string& f : c.kept) before.push_back(read_file(dir / f));
        const std::string star = read_file(dir / "micrographs_all_zenk.star");

        args = {"--apix", "1.0", "--do_unfinished"};
        args.insert(args.end(), c.resume.begin(), c.resume.end());
        const apptest::RunResult r = apptest::run_zenk(dir.path, args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Warning in function main(), file zenk on line "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("CTF parameter of \033[42m" + c.done[0] + "\033[m already determined."),
                  std::string::npos)
            << r.out;
        for (size_t k = 0; k < c.kept.size(); k++) EXPECT_TRUE(read_file(dir / c.kept[k]) == before[k]) << c.kept[k];
        EXPECT_EQ(read_file(dir / "micrographs_all_zenk.star"), star);
    }
}

// A resume from another folder keeps what is done: the logs' relative
// "Processing file:" names, written from the project folder, name no file
// from the micrographs' folder, and their last component is the
// micrograph's.
TEST(Resume, ResumeFromAnotherFolderKeepsWhatIsDone)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "Micrographs").c_str(), 0755), 0);
    for (const char* m : {"Micrographs/a.mrc", "Micrographs/b.mrc"}) apptest::write_mrc(dir / m, 64, 64);
    ASSERT_EQ(apptest::run_zenk(dir.path, {"--apix", "1.0", "Micrographs/a.mrc", "Micrographs/b.mrc"}).status, 0);
    const std::string log_a = read_file(dir / "Micrographs/a_zenk.log");
    const std::string log_b = read_file(dir / "Micrographs/b_zenk.log");
    ASSERT_NE(log_a.find("Processing file: Micrographs/a.mrc\n"), std::string::npos);

    const apptest::RunResult r = apptest::run_zenk(
        dir / "Micrographs", {"--apix", "1.0", "--do_unfinished", "--ctfstar", "../micrographs_all_zenk.star", "a.mrc", "b.mrc"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* m : {"a.mrc", "b.mrc"})
        EXPECT_NE(r.out.find(std::string("CTF parameter of \033[42m") + m + "\033[m already determined."),
                  std::string::npos)
            << m << "\n" << r.out;
    EXPECT_EQ(read_file(dir / "Micrographs/a_zenk.log"), log_a);
    EXPECT_EQ(read_file(dir / "Micrographs/b_zenk.log"), log_b);
    // Each keeps its row, under the name this run knows it by.
    std::vector<std::string> names = apptest::star_row_names(read_file(dir / "micrographs_all_zenk.star"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.mrc", "b.mrc"}));
}

// A log of any size is read line by line, keeping only the beginnings of its
// lines: a 1 GiB line of zero bytes (a sparse file) is passed over under an
// address-space cap of 256 MiB above what the process maps, and the lines
// after it are still read.
TEST(Resume, HugeLogIsReadInBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the cap allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the cap allows";
#endif
#endif
    ScratchDir dir;
    const std::string mic = dir / "m.mrc", log = dir / "m_zenk.log";
    apptest::write_mrc(mic, 16, 16);
    const std::string head = "Reading file: " + mic + "\nProcessing file: " + mic + "\n";
    apptest::write_file(log, head);
    ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(head.size()) + (off_t(1) << 30)), 0);
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "\nfit\nProcessing done successfully.\n";
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) _exit(100);
        std::fclose(f);
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit r = {cap, cap};
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(101);
        // The child never returns into the test framework.
        try {
            _exit(is_file_ctf_done(log.c_str(), mic.c_str()));
        } catch (...) {
            _exit(102);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the test ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(WEXITSTATUS(status), 102) << "memory ran out";
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
