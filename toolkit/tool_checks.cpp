// Input checks of the MRC file tools.
#include "toolkit/tool_checks.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/statistics.h"
#include "io/mrc_data.h"

void tool_require_readable_input(FILE* fp, const MRC_HEAD* head, const char* path, const char* func,
                                 const char* module)
{
    // A zero result from the file check lets the caller go on; anything else ends the run with a
    // reason naming the path.
    if (mrc_check_input_file(fp, head, path, 1) == 0) return;
    const std::string reason = std::string("cannot use MRC file ") + path;
    zk_fatal(func, module, __LINE__, reason.c_str());
}

void tool_read_heads(FILE* fp, MRC_HEAD& head, MRC_HEAD& head_out, const char* path, const char* func,
                     const char* module)
{
    mrc_init_head(&head);
    // The input's head is initialised before it is read; head_out is filled by a second read from
    // fp, and only head is checked.
    mrc_read_head(fp, &head);
    mrc_read_head(fp, &head_out);
    tool_require_readable_input(fp, &head, path, func, module);
}

void toolf_require_readable_input(const char* path, const char* func, const char* module)
{
    FILE* fp = fopen_regular_read(path);
    // A file that cannot be opened is reported through the open-failure message before any head is
    // read.
    if (!fp) zk_open_read_failed(func, module, __LINE__, path);
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    tool_require_readable_input(fp, &head, path, func, module);
    std::fclose(fp);
}

void tool_require_written(int status, const char* path, const char* func, const char* module)
{
    if (status == 0) return;
    // errno is read here, so the reason shown is the one left by the writer's last failing call.
    const std::string reason = std::string("writing file ") + path + " failed: " + std::strerror(errno);
    zk_fatal(func, module, __LINE__, reason.c_str());
}

float* tool_read_whole(const char* path, MRC_HEAD*& head, const char* func, const char* module)
{
    // The input check runs first so the head and data reads see a file already known readable; a
    // null data pointer ends the run as a memory failure, then mrc_require_read judges the read
    // count against the path.
    toolf_require_readable_input(path, func, module);
    head = get_mrcf_head(path);
    int read = 0;
    float* data = get_mrcf_data_all(path, &read);
    if (data == nullptr) tool_memory_failed(func, module);
    mrc_require_read(read, path, func, module);
    return data;
}

void tool_memory_failed(const char* func, const char* module)
{
    zk_fatal(func, module, __LINE__, "host memory allocation failed");
}

void tool_write_new_file(const char* path, const float* data, int nx, int ny, int nz, MrcPixelSize pixel,
                         const char* func, const char* module)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    // The grid is set on a default head; a nonzero status from mrcf_write_head_data ends the run
    // through tool_require_written.
    mrc_set_head_grid(head, nx, ny, nz, pixel);
    tool_require_written(mrcf_write_head_data(path, &head, data), path, func, module);
}

