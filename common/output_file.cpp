#include "common/output_file.h"

#include "common/messages.h"
#include "common/startup_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

FILE* zk_open_output(const char* path, const char* func, const char* module, int line)
{
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        const std::string reason = std::string("Cannot write to file ") + path + ": " + std::strerror(errno);
        zk_warning(func, module, line, reason.c_str());
    }
    return fp;
}

int zk_flush_output(FILE* fp)
{
    // A write that failed earlier left its reason in errno, unless a later
    // call failed too; the stream itself keeps only the fact.
    const int earlier = errno;
    errno = 0;
    if (std::fflush(fp) != 0) return errno != 0 ? errno : EIO;
    if (!std::ferror(fp)) return 0;
    return earlier != 0 ? earlier : EIO;
}

int zk_finish_output(FILE* fp)
{
    int err = zk_flush_output(fp);
    errno = 0;
    if (std::fclose(fp) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    return err;
}

namespace {

// The warning, and the fatal line, of an output whose writes failed.
int warn_writing_failed(const char* path, int err, const char* func, const char* module, int line)
{
    const std::string reason = std::string("Writing the file ") + path + " failed: " + std::strerror(err);
    zk_warning(func, module, line, reason.c_str());
    return -1;
}

[[noreturn]] void die_writing_failed(const char* path, int err, const char* func, const char* module, int line)
{
    const std::string reason = std::string("writing file ") + path + " failed: " + std::strerror(err);
    zk_fatal(func, module, line, reason.c_str());
}

} // namespace

int zk_close_output(FILE* fp, const char* path, const char* func, const char* module, int line)
{
    if (fp == nullptr) return -1;
    const int err = zk_finish_output(fp);
    return err == 0 ? 0 : warn_writing_failed(path, err, func, module, line);
}

void refuse_output_over_input(const char* in, const char* out, const char* func, const char* module)
{
    if (!same_file(in, out)) return;
    const std::string reason =
        std::string("output file ") + out + " is the input file " + in + "; writing it would destroy the input";
    zk_fatal(func, module, __LINE__, reason.c_str());
}

void close_output_or_die(FILE* fp, const char* path, const char* func, const char* module)
{
    const int err = zk_finish_output(fp);
    if (err != 0) die_writing_failed(path, err, func, module, __LINE__);
}

void flush_output_or_die(FILE* fp, const char* path, const char* func, const char* module)
{
    const int err = zk_flush_output(fp);
    if (err != 0) die_writing_failed(path, err, func, module, __LINE__);
}

// ---- files written whole

namespace {

// Temporary files of this process not yet put in place, removed at exit so
// that a run ended by a fatal error leaves none behind. Each carries the
// process that made it: a forked child that exits removes none of its
// parent's.
struct PendingTemps {
    std::mutex lock;
    std::vector<std::pair<pid_t, std::string>> names;
};

PendingTemps& pending_temps()
{
    static PendingTemps* pending = new PendingTemps;  // outlives every exit handler
    return *pending;
}

extern "C" void remove_pending_temps()
{
    PendingTemps& p = pending_temps();
    std::lock_guard<std::mutex> hold(p.lock);
    const pid_t self = getpid();
    for (const auto& t : p.names)
        if (t.first == self) unlink(t.second.c_str());
    p.names.clear();
}

void remember_temp(const std::string& name)
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(remove_pending_temps); });
    PendingTemps& p = pending_temps();
    std::lock_guard<std::mutex> hold(p.lock);
    p.names.emplace_back(getpid(), name);
}

void forget_temp(const std::string& name)
{
    PendingTemps& p = pending_temps();
    std::lock_guard<std::mutex> hold(p.lock);
    for (size_t k = 0; k < p.names.size(); ++k)
        if (p.names[k].second == name) {
            p.names.erase(p.names.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
}

// A word of 8 letters and digits that differs between calls and processes;
// the process-wide pseudo-random generator, which the fit draws from, is
// left alone.
std::string unique_word()
{
    static std::atomic<unsigned long long> calls{0};
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long h = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(ts.tv_sec) << 30) ^
                           (static_cast<unsigned long long>(getpid()) << 17) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string w(8, 'a');
    for (char& c : w) {
        c = digits[h % 36];
        h /= 36;
    }
    return w;
}

// Creates a new temporary file beside target, named after it and hidden,
// with the permissions a newly created output would get (0666 less the
// umask); returns its descriptor and name, or -1 with errno set.
int create_temp_beside(const std::string& target, std::string& name)
{
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);  // the name must stay within NAME_MAX
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = dir + "." + base + ".zk-" + unique_word();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Syncs the folder that holds path, so that a rename into it reaches the
// disk. A folder that cannot be synced (some file systems refuse) leaves the
// file in place all the same.
void sync_folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

} // namespace

FILE* WholeFile::open(const char* path)
{
    abandon();
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    struct stat st;
    bool exists = false;
    mode_t mode = 0;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {  // a device or FIFO: written in place, as ever
            fp_ = std::fopen(path, "w+");
            return fp_;
        }
        // An output that could not be opened for writing stays refused.
        if (access(path, W_OK) != 0) return nullptr;
        exists = true;
        mode = st.st_mode & 07777;
        char resolved[PATH_MAX];
        target_ = realpath(path, resolved) != nullptr ? std::string(resolved) : std::string(path);
    } else {
        struct stat lst;
        if (errno != ENOENT || lstat(path, &lst) == 0) {  // a dangling link, a path through a file
            fp_ = std::fopen(path, "w+");
            return fp_;
        }
        target_ = path;
    }

    std::string temp;
    const int fd = create_temp_beside(target_, temp);
    if (fd < 0) {
        // A writable output in a folder that takes no new file is written in
        // place, as before.
        if (exists && (errno == EACCES || errno == EPERM)) {
            target_.clear();
            fp_ = std::fopen(path, "w+");
            return fp_;
        }
        target_.clear();
        return nullptr;
    }
    remember_temp(temp);
    if (exists) (void)fchmod(fd, mode);  // the output keeps its permissions
    fp_ = fdopen(fd, "w+");
    if (fp_ == nullptr) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        forget_temp(temp);
        target_.clear();
        errno = err;
        return nullptr;
    }
    temp_ = temp;
    return fp_;
}

int WholeFile::commit() { return finish(false); }

int WholeFile::commit_synced() { return finish(true); }

int WholeFile::finish(bool sync)
{
    if (fp_ == nullptr) return EBADF;
    int err = 0;
    if (sync && !temp_.empty()) {
        err = zk_flush_output(fp_);
        if (err == 0 && fsync(fileno(fp_)) != 0) err = errno;
    }
    const int closed = zk_finish_output(fp_);
    if (err == 0) err = closed;
    fp_ = nullptr;
    if (temp_.empty()) return err;
    if (err == 0 && rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp_.c_str());
    if (err == 0 && sync) sync_folder_of(target_);
    forget_temp(temp_);
    temp_.clear();
    target_.clear();
    return err;
}

void WholeFile::abandon()
{
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        forget_temp(temp_);
    }
    temp_.clear();
    target_.clear();
}

FILE* zk_open_whole_output(WholeFile& out, const char* path, const char* func, const char* module, int line)
{
    FILE* fp = out.open(path);
    if (fp == nullptr) {
        const std::string reason = std::string("Cannot write to file ") + path + ": " + std::strerror(errno);
        zk_warning(func, module, line, reason.c_str());
    }
    return fp;
}

int zk_commit_whole_output(WholeFile& out, const char* path, const char* func, const char* module, int line)
{
    const int err = out.commit();
    return err == 0 ? 0 : warn_writing_failed(path, err, func, module, line);
}

FILE* open_whole_output_or_die(WholeFile& out, const char* path, const char* func, const char* module)
{
    FILE* fp = out.open(path);
    if (fp == nullptr) zk_open_write_failed(func, module, __LINE__, path);
    return fp;
}

void commit_whole_output_or_die(WholeFile& out, const char* path, const char* func, const char* module)
{
    const int err = out.commit();
    if (err != 0) die_writing_failed(path, err, func, module, __LINE__);
}
