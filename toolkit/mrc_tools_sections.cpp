// Section tools and the mass-centre report: whole sections moved between
// files without resampling.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/output_file.h"
#include "common/messages.h"
#include "common/startup_checks.h"
#include "common/str_utils.h"
#include "io/mrc_data.h"
#include "toolkit/mrc_tools.h"
#include "toolkit/tool_checks.h"

namespace {

const char* const kModule = "process2d_mrc";

[[noreturn]] void print_and_exit(const char* text, const char* path)
{
    std::printf(text, path);
    std::fflush(stdout);
    std::exit(1);
}

} // namespace

int mrcf_flipyz(const char* in_path, const char* out_path)
{
    return mrc_flipyz(in_path, out_path);
}

int mrcf_upsidedown(const char* in_path, const char* out_path)
{
    const char* func = "mrcf_upsidedown";
    const char* open_text = "\nCannot open file strike any key exit!";
    FILE* in = fopen_regular_read(in_path);
    if (!in) print_and_exit(open_text, in_path);
    refuse_output_over_input(in_path, out_path, func, kModule);
    FILE* out = std::fopen(out_path, "w+");
    if (!out) print_and_exit(open_text, out_path);
    MRC_HEAD head, head_out;
    tool_read_heads(in, head, head_out, in_path, func, kModule);
    head_out.mode = MRC_MODE_FLOAT;
    mrc_write_head(out, &head_out);
    std::vector<float> section((size_t)head.nx * (size_t)head.ny);
    for (int i = head.nz - 1; i >= 0; --i) {
        mrc_read_slice(in, &head, i, 'z', section.data());
        mrc_add_slice(out, &head_out, section.data());
    }
    std::fclose(in);
    close_output_or_die(out, out_path, func, kModule);
    return 0;
}

int mrcf_split(const char* in_path, const char* prefix)
{
    const char* func = "mrcf_split";
    const char* open_text = "\nError: in function 'mrc_split()'! Cannot open file '%s' strike any key exit!\n";
    FILE* in = fopen_regular_read(in_path);
    if (!in) print_and_exit(open_text, in_path);
    MRC_HEAD head, head_out;
    tool_read_heads(in, head, head_out, in_path, func, kModule);
    head_out.mode = MRC_MODE_FLOAT;
    head_out.nz = 1;
    std::vector<float> section((size_t)head.nx * (size_t)head.ny);
    for (int i = 0; i < head.nz; ++i) {
        char name[ZK_TEXT_BUFFER];
        std::memset(name, 0, sizeof(name));
        const int len = std::snprintf(name, sizeof(name), "%s%06d.mrc", prefix, i);
        if (len < 0 || len >= (int)sizeof(name)) {
            char reason[128];
            std::snprintf(reason, sizeof(reason), "section file name from the prefix needs %d bytes, more than %d",
                          len + 1, ZK_TEXT_BUFFER);
            zk_fatal(func, kModule, __LINE__, reason);
        }
        refuse_output_over_input(in_path, name, func, kModule);
        FILE* out = std::fopen(name, "w+");
        if (!out) print_and_exit(open_text, name);
        mrc_read_slice(in, &head, i, 'z', section.data());
        mrc_write_head(out, &head_out);
        mrc_add_slice(out, &head_out, section.data());
        close_output_or_die(out, name, func, kModule);
        mrcf_update_head(name);
    }
    std::fclose(in);
    return 0;
}

int get_mrcf_mass_center(const char* path)
{
    toolf_require_readable_input(path, "get_mrcf_mass_center", kModule);
    MRC_HEAD* head = get_mrcf_head(path);
    float* v = get_mrcf_data_all(path);
    if (v == nullptr) zk_fatal("get_mrcf_mass_center", kModule, __LINE__, "host memory allocation failed");
    double s = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
    size_t i = 0;
    for (int z = 0; z < head->nz; ++z)
        for (int y = 0; y < head->ny; ++y)
            for (int x = 0; x < head->nx; ++x, ++i) {
                const double d = v[i];
                s += d;
                sx += x * d;
                sy += y * d;
                sz += z * d;
            }
    std::printf("mass center (cenx, ceny, cenz):  %8.3f %8.3f %8.3f \n", sx / s, sy / s, sz / s);
    std::free(v);
    mrc_delete_head(head);
    return 0;
}

MRC_HEAD* gpu_get_mrcf_mass_center(const char* path)
{
    toolf_require_readable_input(path, "gpu_get_mrcf_mass_center", kModule);
    std::free(get_mrcf_data_all(path));
    return get_mrcf_head(path);
}
