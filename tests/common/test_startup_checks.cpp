// Start-up checks: GPU choice through the host layer's device list, boolean
// option values, access tests by letters, and the first usable micrograph.
#include "common/startup_checks.h"

#include "platform/zk_gpu.h"

#include "../test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Output with the reporting line number replaced by N.
std::string without_line_numbers(const std::string& s)
{
    std::string out;
    const std::string key = "on line ";
    size_t at = 0;
    for (size_t hit; (hit = s.find(key, at)) != std::string::npos;) {
        size_t end = hit + key.size();
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        // The N is written only when at least one digit followed the key (end moved past it), so
        // the count of replaced numbers matches the text.
        out += s.substr(at, hit - at) + key + (end > hit + key.size() ? "N" : "");
        at = end;
    }
    // Whatever follows the last key, or the whole string when there is none, is appended
    // unchanged.
    return out + s.substr(at);
}

// A scratch directory that everyone may enter, removed afterwards.
struct ScratchDir {
    // Path from make_temp_dir; the constructor throws rather than keep it empty, since an empty
    // dir would make make() write to "/leaf".
    std::string dir;
    ScratchDir() : dir(test_files::make_temp_dir("startup"))
    {
        if (dir.empty()) throw std::runtime_error("cannot make a scratch directory");
        // Opened to other users so that a child which has dropped root, as the death tests do, can
        // still reach the files inside.
        chmod(dir.c_str(), 0755);
    }
    // Writes content first and sets mode only after the file is closed, so files meant to end as
    // 0000 or 0444 still get their content.
    std::string make(const std::string& leaf, mode_t mode, const std::string& content = "data")
    {
        const std::string path = dir + "/" + leaf;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        return path;
    }
    // Removes the directory together with every file the test put in it, including the locked
    // ones.
    ~ScratchDir() { test_files::remove_tree(dir); }
};

// Runs fn with the process's stdout captured.
template <class F> std::string capture(F fn)
{
    testing::internal::CaptureStdout();
    fn();
    // Flushes stdio's buffer before capture ends; output still buffered would otherwise be missing
    // from the returned text.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// In a death-test child: give up root, so permission bits are enforced.
void become_nobody()
{
    // Pending output is flushed to the old stdout before stdout is pointed at stderr, which is the
    // stream EXPECT_EXIT matches its pattern against.
    std::fflush(stdout);
    dup2(2, 1);
    // The group is dropped before the user, since once the uid is no longer root the process may
    // not change its gid; a failed drop exits with 3, which fails the death test's exit-code
    // check.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
}

// Can a child process give up root here (or are we not root anyway), and
// still reach the scratch directory dir (its parents, $TMPDIR among them,
// may bar other users)?
bool permissions_can_bind(const std::string& dir)
{
    // A process that is not root is already bound by permission bits, so there is nothing to
    // probe.
    if (getuid() != 0) return true;
    const pid_t pid = fork();
    // The child repeats become_nobody's drop and then tests search permission on dir; _Exit skips
    // exit handlers and the flush of stdio buffers copied from the parent.
    if (pid == 0) std::_Exit(setgid(65534) == 0 && setuid(65534) == 0 && access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a child that exited normally with 0 counts, so a failed drop or a barred directory both
    // make the death tests skip.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Expected check_file_access messages as printf formats: %s takes the path, and the line number is
// already N, as without_line_numbers leaves it.
const char* const kWarnExist = "\033[43m\033[1m\033[5mWarning in function check_file_access(), file cuda_general on "
                               "line N: the file %s does NOT exist! Automatically ignored!\033[m\n\n";
const char* const kWarnExec = "\033[43m\033[1m\033[5mWarning in function check_file_access(), file cuda_general on "
                              "line N: the file %s are NOT executable! Automatically ignored!\033[m\n\n";
// This format takes the refused letter first, then the path, matching the second fmt overload.
const char* const kErrMode = "\033[43m\033[1m\033[5mError in function check_file_access(), file cuda_general on line "
                             "N:  the mode '%c' for checking access of file %s are NOT recoganized!\033[m\n\n";

// Fills the format into a 4096-byte buffer; snprintf cuts longer results rather than overrun it.
std::string fmt(const char* f, const std::string& path)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, f, path.c_str());
    return buf;
}
std::string fmt(const char* f, char c, const std::string& path)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, f, c, path.c_str());
    return buf;
}

// Restores the host device list at scope exit, even when an ASSERT returns early, so later tests
// see the default list.
struct HostDevicesGuard {
    ~HostDevicesGuard() { zk::reset_host_devices(); }
};

} // namespace

// ---------------------------------------------------------------- GPU choice

TEST(StartupChecks, DeviceChoice)
{
    HostDevicesGuard guard;
    using D = zk::HostDevice;
    // Each device is three values the case names treat as major, minor and readable; gid is the
    // configured number going in, want_gid what it must become, want_rc the return value.
    struct Case {
        const char* what;
        std::vector<D> devices;
        int gid, want_gid, want_rc;
        const char* want_out;
    } cases[] = {
        {"usable configured device is kept", {{7, 5, true}, {8, 6, true}, {8, 6, true}}, 0, 0, 0, ""},
        {"highest capability, lowest number", {{7, 5, true}, {8, 6, true}, {8, 6, true}}, 7, 1, 0, ""},
        {"minor decides on equal major", {{8, 9, true}, {8, 6, true}}, -1, 0, 0, ""},
        {"greater major with smaller minor", {{8, 9, true}, {9, 0, true}, {8, 6, true}}, 3, 1, 0, ""},
        {"greater minor on equal major", {{8, 0, true}, {8, 9, true}, {8, 6, true}}, 9, 1, 0, ""},
        {"configured device cannot be read", {{8, 6, false}, {7, 5, true}, {8, 0, true}}, 0, 2, 0, ""},
        {"unreadable devices are skipped", {{9, 0, false}, {7, 5, true}, {9, 9, false}}, 5, 1, 0, ""},
        {"no device readable", {{7, 5, false}, {8, 0, false}}, 4, 4, -1, ""},
        {"no device at all", {}, 0, 0, -1, "Warning: no GPU device found!\n"},
        {"single default device", {{7, 5, true}}, 0, 0, 0, ""},
        // Devices older than the code the program carries (Volta, Pascal,
        // Maxwell) are never chosen.
        {"older configured device beside a usable one", {{6, 1, true}, {8, 6, true}}, 0, 1, 0, ""},
        {"older device alone", {{6, 1, true}}, 0, 0, -1, ""},
        {"older devices only", {{7, 0, true}, {6, 1, true}, {5, 2, true}}, 1, 1, -1, ""},
        {"older devices do not outrank a usable one", {{6, 1, true}, {7, 2, true}, {7, 5, true}, {5, 0, true}}, 3, 2, 0, ""},
    };
    for (const Case& c : cases) {
        // Replaces the device list before each case, so no case depends on the one before it.
        zk::set_host_devices(c.devices.data(), (int)c.devices.size());
        // gid starts as the configured number and is rewritten in place by check_and_set_gid; e.g.
        // devices 7.5, 8.6, 8.6 with gid 7 must end at 1, the lower-numbered of the tied 8.6
        // devices.
        int gid = c.gid, rc = 99;
        // Output is captured because only the empty list may print, its warning text given in
        // want_out.
        const std::string out = capture([&] { rc = check_and_set_gid(gid); });
        EXPECT_EQ(rc, c.want_rc) << c.what;
        EXPECT_EQ(gid, c.want_gid) << c.what;
        EXPECT_EQ(out, c.want_out) << c.what;
        // The refused queries are handled here, not left for later GPU work.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
}

// ---------------------------------------------------------------- boolean options

TEST(StartupChecks, BooleanOptionValue)
{
    // The next word is the value only when the whole word is a whole number
    // (optional sign, digits only); any other word stays for the parser.
    struct Case { std::vector<const char*> words; int want_flag, want_i; } cases[] = {
        {{"zenk", "--opt", "0"}, 0, 2},
        {{"zenk", "--opt", "5"}, 1, 2},
        {{"zenk", "--opt", "+1"}, 1, 2},
        {{"zenk", "--opt", "+0"}, 0, 2},
        {{"zenk", "--opt", "-1"}, 1, 2},
        {{"zenk", "--opt", "-0"}, 0, 2},
        {{"zenk", "--opt", "0000"}, 0, 2},
        {{"zenk", "--opt", "99999999999999999999"}, 1, 2},
        {{"zenk", "--opt", "--next", "1"}, 1, 1},
        {{"zenk", "--opt", "mic.mrc"}, 1, 1},
        {{"zenk", "--opt", "Zmic.mrc"}, 1, 1},
        {{"zenk", "--opt"}, 1, 1},                // last word
        {{"zenk", "--opt", "/data/mic.mrc"}, 1, 1},
        {{"zenk", "--opt", "./mic.mrc"}, 1, 1},
        {{"zenk", "--opt", "../mics/mic.mrc"}, 1, 1},
        {{"zenk", "--opt", "_mic.mrc"}, 1, 1},
        {{"zenk", "--opt", "0001.mrc"}, 1, 1},
        {{"zenk", "--opt", "00.mrc"}, 1, 1},
        {{"zenk", "--opt", "12abc"}, 1, 1},
        {{"zenk", "--opt", "1.0"}, 1, 1},
        {{"zenk", "--opt", "1e3"}, 1, 1},
        {{"zenk", "--opt", "0x10"}, 1, 1},
        {{"zenk", "--opt", ".5"}, 1, 1},
        {{"zenk", "--opt", "+"}, 1, 1},
        {{"zenk", "--opt", ""}, 1, 1},
        {{"zenk", "--opt", " 3"}, 1, 1},
        {{"zenk", "--opt", "3 "}, 1, 1},
    };
    // flag starts at 7, neither 0 nor 1, so a call that leaves it alone is caught; i is 1, the
    // index of "--opt".
    for (const Case& c : cases) {
        int flag = 7, i = 1;
        // Every case returns 0; consuming "+0" sets flag 0 and moves i to 2, while "0001.mrc" sets
        // flag 1 and leaves i at 1 for the parser.
        EXPECT_EQ(get_bool_keyword((int)c.words.size(), c.words.data(), flag, i), 0);
        // The third word, or "(end)" when the option is last, labels a failing case.
        const std::string next = c.words.size() > 2 ? c.words[2] : "(end)";
        EXPECT_EQ(flag, c.want_flag) << next;
        EXPECT_EQ(i, c.want_i) << next;
    }
    // An option in the middle of the line reads the word after it.
    const char* words[] = {"zenk", "a.mrc", "--opt", "0", "b.mrc"};
    // i points at "--opt" in the middle; afterwards i must be 3, at the consumed "0", so "b.mrc"
    // stays for the caller.
    int flag = 1, i = 2;
    get_bool_keyword(5, words, flag, i);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(i, 3);
}

// ---------------------------------------------------------------- access by letters

TEST(StartupChecks, AccessTestByLetters)
{
    ScratchDir s;
    // plain is readable but not executable, tool is executable, and missing is never made.
    const std::string plain = s.make("plain.mrc", 0644);
    const std::string tool = s.make("tool.sh", 0755);
    const std::string missing = s.dir + "/missing.mrc";
    // Mode letters are tested left to right in either case; an unknown letter, a space among them,
    // gives the error format with that letter, and an empty mode passes.
    struct Case { std::string path; const char* mode; int want_rc; std::string want_out; } cases[] = {
        {plain, "FR", 0, ""},
        {plain, "fr", 0, ""},
        {plain, "", 0, ""},
        {tool, "FRWX", 0, ""},
        {tool, "x", 0, ""},
        {missing, "FR", -1, fmt(kWarnExist, missing)},
        {missing, "f", -1, fmt(kWarnExist, missing)},
        {plain, "FQ", -1, fmt(kErrMode, 'Q', plain)},
        {missing, "QF", -1, fmt(kErrMode, 'Q', missing)},  // fails at Q before testing existence
        {plain, "RX", -1, fmt(kWarnExec, plain)},
        {plain, "XQ", -1, fmt(kWarnExec, plain)},          // the first failure ends the test
        {plain, "r ", -1, fmt(kErrMode, ' ', plain)},
    };
    for (const Case& c : cases) {
        int rc = 99;
        const std::string out = capture([&] { rc = check_file_access(c.path.c_str(), c.mode); });
        EXPECT_EQ(rc, c.want_rc) << c.path << " " << c.mode;
        // Line numbers are normalised before comparing, so only the wording, path and escape
        // sequences must match exactly.
        EXPECT_EQ(without_line_numbers(out), c.want_out) << c.path << " " << c.mode;
    }
}

TEST(StartupChecks, OnlyRegularFilesPassTheExistenceTest)
{
    // A directory, a FIFO or a device given as an input gets the missing-file
    // warning, and the first-micrograph search passes over them without
    // opening (and so without waiting on) any of them.
    ScratchDir s;
    // Both carry the .mrc ending, so only their file type sets them apart from a micrograph.
    const std::string dir = s.dir + "/dir.mrc", fifo = s.dir + "/fifo.mrc";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string good = s.make("good.mrc", 0644, "good");
    // /dev/zero is a character device that exists and can be read, yet must still fail the
    // existence test.
    for (const std::string& p : {dir, fifo, std::string("/dev/zero")}) {
        int rc = 99;
        const std::string out = capture([&] { rc = check_file_access(p.c_str(), "FR"); });
        EXPECT_EQ(rc, -1) << p;
        EXPECT_EQ(without_line_numbers(out), fmt(kWarnExist, p)) << p;
    }
    // The regular file comes last, so the search has to pass over all three others to reach it.
    const char* names[] = {dir.c_str(), fifo.c_str(), "/dev/zero", good.c_str()};
    char name[1024];
    FILE* fp = nullptr;
    const std::string out = capture([&] { check_access_openf_1st(names, 4, name, fp); });
    EXPECT_NE(out.find(dir + " does NOT exsit!"), std::string::npos) << out;
    EXPECT_NE(out.find(fifo + " does NOT exsit!"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/zero does NOT exsit!"), std::string::npos) << out;
    // name receives the path of the file that was opened.
    EXPECT_EQ(std::string(name), good);
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
}

// Two names are one file when they reach the same device and inode; before
// the file exists, when they name it in the same folder once the folders are
// resolved ("." and "..", linked folders, a link that names the other). The
// identity keys of two different names agree exactly then.
TEST(StartupChecks, SameFileByInodeOrByTheNameItWouldBeCreatedUnder)
{
    ScratchDir s;
    const std::string d = s.dir, a = s.make("a.mrc", 0644), b = s.make("b.mrc", 0644);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    // A hard link shares a's inode, so it must compare equal by device and inode.
    ASSERT_EQ(link(a.c_str(), (d + "/hard.mrc").c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), (d + "/soft.mrc").c_str()), 0);
    // A link to the scratch directory itself, so d/linked/x.mrc names d/x.mrc once folders are
    // resolved.
    ASSERT_EQ(symlink(d.c_str(), (d + "/linked").c_str()), 0);
    // The relative target resolves in the link's own folder, so the dangling link names d/x.mrc
    // before it exists.
    ASSERT_EQ(symlink("x.mrc", (d + "/dangling.mrc").c_str()), 0);   // names x.mrc, not there yet
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        // Files that exist: the same answers as ever.
        {a, a, true},
        {a, d + "/./a.mrc", true},
        {a, d + "/hard.mrc", true},
        {a, d + "/soft.mrc", true},
        {a, b, false},
        {a, d + "/x.mrc", false},
        // Files to be made.
        {d + "/x.mrc", d + "/./x.mrc", true},
        {d + "/x.mrc", d + "/sub/../x.mrc", true},
        {d + "/x.mrc", d + "/linked/x.mrc", true},
        {d + "/x.mrc", d + "/dangling.mrc", true},
        {d + "/x.mrc", d + "/y.mrc", false},
        {d + "/x.mrc", d + "/sub/x.mrc", false},
        {"/nonexistent_dir_zenk/x.mrc", "/nonexistent_dir_zenk/./x.mrc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_file(c.first.c_str(), c.second.c_str()), c.same) << c.first << " " << c.second;
        // Both orders are checked, so same_file must be symmetric.
        EXPECT_EQ(same_file(c.second.c_str(), c.first.c_str()), c.same) << c.second << " " << c.first;
        // Identical strings give identical keys trivially, so only distinct names test
        // file_identity.
        if (c.first == c.second) continue;
        const std::string ka = file_identity(c.first.c_str()), kb = file_identity(c.second.c_str());
        // An empty key means no identity could be formed; two empty keys, as for the names under a
        // folder that does not exist, must not count as a match.
        EXPECT_EQ(!ka.empty() && ka == kb, c.same) << c.first << " " << c.second;
    }
}

TEST(StartupChecksDeathTest, ReadAndWritePermissionsOfTheRealUser)
{
    ScratchDir s;
    // locked can be read by nobody but root; readonly can be read but not written.
    const std::string locked = s.make("locked.mrc", 0000);
    const std::string readonly = s.make("readonly.mrc", 0444);
    // Permission bits bind only a user who is not root: run as nobody.
    if (!permissions_can_bind(s.dir)) GTEST_SKIP() << "cannot give up root here, or reach the scratch directory without it";
    auto body = [&] {
        become_nobody();
        const bool ok = check_file_access(locked.c_str(), "FR") == -1 && check_file_access(readonly.c_str(), "R") == 0 &&
                        check_file_access(readonly.c_str(), "W") == -1;
        std::fflush(stdout);
        // Exits 0 only when all three results came out as expected, else 2.
        std::_Exit(ok ? 0 : 2);
    };
    // The child's stdout now goes to stderr, so the pattern requires the unreadable warning
    // followed by the unwritable one.
    EXPECT_EXIT(body(), testing::ExitedWithCode(0),
                "the file .*locked\\.mrc are NOT readable! Automatically ignored!.*\n\n.*"
                "the file .*readonly\\.mrc are NOT writable! Automatically ignored!");
}

// ---------------------------------------------------------------- first usable micrograph

TEST(StartupChecks, FirstUsableMicrographIsOpened)
{
    ScratchDir s;
    const std::string good1 = s.make("good1.mrc", 0644, "first good");
    const std::string good2 = s.make("good2.mrc", 0644, "second good");
    const std::string missing1 = s.dir + "/missing1.mrc", missing2 = s.dir + "/missing2.mrc";
    const char* names[] = {missing1.c_str(), missing2.c_str(), good1.c_str(), good2.c_str()};
    char name[1024];
    // Filling name with 'x' lets the later loop prove the bytes after the path were zeroed, not
    // just terminated.
    std::memset(name, 'x', sizeof name);
    FILE* fp = nullptr;
    int rc = 99;
    const std::string out = capture([&] { rc = check_access_openf_1st(names, 4, name, fp); });
    EXPECT_EQ(rc, 0);
    const std::string red = "\033[41m\033[1m\033[5mWarning in function check_access_openf_1st(), file cuda_general on "
                            "line N: the micrograph ";
    // Both missing names warn in order and the search stops at good1, so good2 never appears.
    EXPECT_EQ(without_line_numbers(out),
              red + missing1 + " does NOT exsit! Automatically ignored!\033[m\n\n" + red + missing2 +
                  " does NOT exsit! Automatically ignored!\033[m\n\n" + "Opening " + good1 +
                  " for initial test and preperation .......\n");
    EXPECT_EQ(std::string(name), good1);
    for (size_t k = good1.size(); k < sizeof name; ++k) ASSERT_EQ(name[k], 0);
    ASSERT_NE(fp, nullptr);
    // The handle must be at the start of the file, not advanced by any test read.
    EXPECT_EQ(std::ftell(fp), 0);
    char content[64] = {};
    // "first good" is 10 bytes, so the read stops at end of file after 10 of the 63 allowed.
    EXPECT_EQ(std::fread(content, 1, sizeof content - 1, fp), 10u);
    EXPECT_STREQ(content, "first good");
    std::fclose(fp);
}

TEST(StartupChecks, NoUsableMicrographLeavesHandleAndNameUnset)
{
    const char* names[] = {"/nonexistent/zk/a.mrc"};
    char name[1024] = "untouched";
    FILE* fp = nullptr;
    int rc = 99;
    const std::string out = capture([&] { rc = check_access_openf_1st(names, 1, name, fp); });
    // The return value is 0 even when no file could be opened; the caller must check fp.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fp, nullptr);
    EXPECT_STREQ(name, "untouched");
    EXPECT_NE(out.find("/nonexistent/zk/a.mrc does NOT exsit!"), std::string::npos);
    // With no names there is nothing to try and nothing is printed.
    EXPECT_EQ(capture([&] { rc = check_access_openf_1st(names, 0, name, fp); }), "");
}

TEST(StartupChecksDeathTest, UnreadableMicrographIsSkipped)
{
    ScratchDir s;
    const std::string locked = s.make("locked.mrc", 0000);
    const std::string good = s.make("good.mrc", 0644);
    if (!permissions_can_bind(s.dir)) GTEST_SKIP() << "cannot give up root here, or reach the scratch directory without it";
    auto body = [&] {
        become_nobody();
        const char* names[] = {locked.c_str(), good.c_str()};
        char name[1024];
        FILE* fp = nullptr;
        check_access_openf_1st(names, 2, name, fp);
        std::fflush(stdout);
        // good == name compares the path with the buffer's text, so the exit code reports both the
        // handle and the chosen name.
        std::_Exit(fp != nullptr && good == name ? 0 : 2);
    };
    // Brackets, parentheses and dots are escaped, and the line number is matched by [0-9]+ rather
    // than normalised.
    EXPECT_EXIT(body(), testing::ExitedWithCode(0),
                "\033\\[41m\033\\[1m\033\\[5mWarning in function check_access_openf_1st\\(\\), file cuda_general on line "
                "[0-9]+: the micrograph .*locked\\.mrc are NOT readable! Automatically ignored!\033\\[m\n\n"
                "Opening .*good\\.mrc for initial test and preperation \\.\\.\\.\\.\\.\\.\\.\n");
}

TEST(StartupChecksDeathTest, MicrographNameLongerThanItsBufferIsRefused)
{
    ScratchDir s;
    const std::string good = s.make("good.mrc", 0644);
    // The same file, reached through a path of more than 1023 characters.
    std::string long_path = s.dir + "/";
    while (long_path.size() < 1100) long_path += "./";
    // Over 1100 characters, well past what the 1024-byte name buffer can hold with its terminator.
    long_path += "good.mrc";
    // Confirms the system resolves the long path, so a refusal can only come from its length.
    ASSERT_EQ(access(long_path.c_str(), R_OK), 0);
    auto body = [&] {
        std::fflush(stdout);
        dup2(2, 1);
        const char* names[] = {long_path.c_str()};
        static char name[1024];
        FILE* fp = nullptr;
        // Expected to exit with code 1 from inside the call, so the body never returns.
        check_access_openf_1st(names, 1, name, fp);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1),
                "Error in function check_access_openf_1st\\(\\), file cuda_general on line [0-9]+: .*1024.*! Exit now!\n");

    // Up to 1023 characters the name is kept whole.
    std::string fits = s.dir + "/";
    while (fits.size() < 1023 - 8 - 1) fits += "./";
    // The loop stops at 1014 or 1015 characters depending on s.dir's length; a single "/" brings
    // 1014 up to 1015, and adding "good.mrc" gives exactly 1023.
    if (fits.size() < 1023 - 8) fits += "/";
    fits += "good.mrc";
    // 1023 characters plus the terminator exactly fill the 1024-byte buffer.
    ASSERT_EQ(fits.size(), 1023u);
    const char* names[] = {fits.c_str()};
    char name[1024];
    FILE* fp = nullptr;
    capture([&] { check_access_openf_1st(names, 1, name, fp); });
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(std::string(name), fits);
    std::fclose(fp);
}
