#include "common/startup_checks.h"

#include "common/messages.h"
#include "common/str_utils.h"
#include "platform/zk_gpu.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Can the program run on device d? Its properties must be readable and its
// compute capability one the program carries code for.
bool usable_device(int d, cudaDeviceProp& prop)
{
    return cudaGetDeviceProperties(&prop, d) == cudaSuccess && zk_runs_on(prop.major, prop.minor);
}

} // namespace

int check_and_set_gid(int& gid)
{
    cudaDeviceProp prop;
    if (usable_device(gid, prop)) return 0;

    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
    if (count <= 0) {
        std::printf("Warning: no GPU device found!\n");
        cudaGetLastError(); // the failed queries above are answered here
        return -1;
    }

    int best_major = 0, best_minor = 0;
    for (int d = 0; d < count; ++d) {
        if (!usable_device(d, prop)) continue;
        if (prop.major > best_major || (prop.major == best_major && prop.minor > best_minor)) {
            best_major = prop.major;
            best_minor = prop.minor;
            gid = d;
        }
    }
    const int status = usable_device(gid, prop) ? 0 : -1;
    // A refused property query leaves the runtime's error state set; it has
    // been handled here and must not be taken for a failure of later GPU work.
    cudaGetLastError();
    return status;
}

int get_bool_keyword(int argc, const char* const argv[], int& flag, int& i)
{
    flag = 1;
    if (i >= argc - 1) return 0;
    // A switch takes the next word only when the whole word is a whole
    // number; any other word (a micrograph such as ./a.mrc or 0001.mrc, the
    // next option) stays for the parser.
    const char* next = argv[i + 1];
    if (!is_number_text(next, false)) return 0;
    ++i;
    // On when any digit is not zero: no conversion can overflow.
    flag = std::strpbrk(next, "123456789") != nullptr ? 1 : 0;
    return 0;
}

int is_regular_file(const char* path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

FILE* fopen_regular_read(const char* path)
{
    if (path == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // Opened without blocking, so a FIFO without a writer cannot stall the
    // open; the descriptor itself is then tested, so nothing can be swapped in
    // between the test and the reading.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) close(fd);
    return fp;
}

int check_file_access(const char* path, const char* mode)
{
    for (const char* m = mode; *m; ++m) {
        switch (*m) {
        case 'F':
        case 'f':
            if (access(path, F_OK) != 0 || !is_regular_file(path)) {
                std::printf("\033[43m\033[1m\033[5mWarning in function %s(), file %s on line %d: the file %s does NOT "
                            "exist! Automatically ignored!\033[m\n\n",
                            "check_file_access", "cuda_general", __LINE__, path);
                return -1;
            }
            break;
        case 'R':
        case 'r':
            if (access(path, R_OK) != 0) {
                std::printf("\033[43m\033[1m\033[5mWarning in function %s(), file %s on line %d: the file %s are NOT "
                            "readable! Automatically ignored!\033[m\n\n",
                            "check_file_access", "cuda_general", __LINE__, path);
                return -1;
            }
            break;
        case 'W':
        case 'w':
            if (access(path, W_OK) != 0) {
                std::printf("\033[43m\033[1m\033[5mWarning in function %s(), file %s on line %d: the file %s are NOT "
                            "writable! Automatically ignored!\033[m\n\n",
                            "check_file_access", "cuda_general", __LINE__, path);
                return -1;
            }
            break;
        case 'X':
        case 'x':
            if (access(path, X_OK) != 0) {
                std::printf("\033[43m\033[1m\033[5mWarning in function %s(), file %s on line %d: the file %s are NOT "
                            "executable! Automatically ignored!\033[m\n\n",
                            "check_file_access", "cuda_general", __LINE__, path);
                return -1;
            }
            break;
        default:
            std::printf("\033[43m\033[1m\033[5mError in function %s(), file %s on line %d:  the mode '%c' for checking "
                        "access of file %s are NOT recoganized!\033[m\n\n",
                        "check_file_access", "cuda_general", __LINE__, *m, path);
            return -1;
        }
    }
    return 0;
}

int check_access_openf_1st(const char* const names[], int n, char* name, FILE*& fp)
{
    for (int i = 0; i < n; ++i) {
        const char* candidate = names[i];
        if (access(candidate, F_OK) != 0 || !is_regular_file(candidate)) {
            std::printf("\033[41m\033[1m\033[5mWarning in function %s(), file %s on line %d: the micrograph %s does "
                        "NOT exsit! Automatically ignored!\033[m\n\n",
                        "check_access_openf_1st", "cuda_general", __LINE__, candidate);
            continue;
        }
        if (access(candidate, R_OK) != 0) {
            std::printf("\033[41m\033[1m\033[5mWarning in function %s(), file %s on line %d: the micrograph %s are "
                        "NOT readable! Automatically ignored!\033[m\n\n",
                        "check_access_openf_1st", "cuda_general", __LINE__, candidate);
            continue;
        }
        // The name is kept whole in a 1024-byte buffer: refuse one that does
        // not fit rather than cut it.
        if (std::strlen(candidate) >= (size_t)ZK_TEXT_BUFFER)
            zk_fatal("check_access_openf_1st", "cuda_general", __LINE__,
                     "the micrograph name does not fit a name buffer of 1024 bytes");
        std::printf("Opening %s for initial test and preperation .......\n", candidate);
        fp = fopen_regular_read(candidate);
        if (fp == nullptr) zk_open_read_failed("check_access_openf_1st", "cuda_general", __LINE__, candidate);
        strlcpy(name, candidate);
        return 0;
    }
    return 0;
}

namespace {

// The name under which a file that does not exist yet would be created: its
// folder resolved (links, "." and "..") and its own name after it, a symbolic
// link followed to the name it gives. Empty when the folder does not exist.
std::string name_to_create(const char* path)
{
    std::string p = path;
    for (int links = 0; links < 40; ++links) {
        const size_t slash = p.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        char resolved[PATH_MAX];
        if (realpath(folder.c_str(), resolved) == nullptr) return "";
        const std::string dir = std::strcmp(resolved, "/") == 0 ? "" : resolved;
        const std::string name = dir + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
        char target[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), target, sizeof(target) - 1);
        if (n < 0) return name;
        target[n] = '\0';
        p = target[0] == '/' ? std::string(target) : dir + "/" + target;
    }
    return "";
}

} // namespace

std::string file_identity(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0)
        return "i" + std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    const std::string name = name_to_create(path);
    return name.empty() ? name : "n" + name;
}

bool same_file(const char* a, const char* b)
{
    if (std::strcmp(a, b) == 0) return true;
    const std::string ka = file_identity(a);
    return !ka.empty() && ka == file_identity(b);
}
