// Section tools and the mass-centre report: whole sections moved between
// files without resampling.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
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

const char* const kOpenText = "\nCannot open file strike any key exit!";

[[noreturn]] void print_and_exit(const char* text, const char* path)
{
    std::printf(text, path);
    std::fflush(stdout);
    std::exit(1);
}

// Opens the input of a section tool and reads both heads: an input that
// cannot be opened prints open_text, one that cannot be read and an output
// that names it are refused. The output is opened afterwards, so a refusal
// never empties an existing file.
FILE* open_section_input(const char* in_path, const char* out_path, const char* open_text, const char* func,
                         MRC_HEAD& head, MRC_HEAD& head_out)
{
    FILE* in = fopen_regular_read(in_path);
    if (!in) print_and_exit(open_text, in_path);
    tool_read_heads(in, head, head_out, in_path, func, kModule);
    refuse_output_over_input(in_path, out_path, func, kModule);
    return in;
}

// Opens an output whole: the earlier file stands until the new one is put
// in place.
FILE* open_section_output(WholeFile& out, const char* path, const char* open_text)
{
    FILE* fp = out.open(path);
    if (!fp) print_and_exit(open_text, path);
    return fp;
}

} // namespace

int mrcf_flipyz(const char* in_path, const char* out_path)
try {
    return mrc_flipyz(in_path, out_path);
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_upsidedown(const char* in_path, const char* out_path)
try {
    const char* func = "mrcf_upsidedown";
    MRC_HEAD head, head_out;
    FILE* in = open_section_input(in_path, out_path, kOpenText, func, head, head_out);
    mrc_set_head_grid(head_out, head.nx, head.ny, head.nz, mrc_pixel_size(head));
    head_out.mode = MRC_MODE_FLOAT;
    std::vector<float> section((size_t)head.nx * (size_t)head.ny);
    WholeFile out;
    open_section_output(out, out_path, kOpenText);
    mrc_write_sections(out, out_path, head_out, head.nz, section.data(),
                       [&](int i, float* v) {
                           mrc_require_read(mrc_read_slice(in, &head, head.nz - 1 - i, 'z', v), in_path, func, kModule);
                       },
                       func, kModule);
    std::fclose(in);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int mrcf_split(const char* in_path, const char* prefix)
try {
    const char* func = "mrcf_split";
    const char* open_text = "\nError: in function 'mrc_split()'! Cannot open file '%s' strike any key exit!\n";
    FILE* in = fopen_regular_read(in_path);
    if (!in) print_and_exit(open_text, in_path);
    MRC_HEAD head, head_out;
    tool_read_heads(in, head, head_out, in_path, func, kModule);
    head_out.mode = MRC_MODE_FLOAT;
    mrc_set_head_grid(head_out, head.nx, head.ny, 1, mrc_pixel_size(head));
    // Section file i, "<prefix>%06d.mrc", in a cleared name buffer.
    char name[ZK_TEXT_BUFFER];
    auto section_name = [&](int i) {
        std::memset(name, 0, sizeof(name));
        const int len = std::snprintf(name, sizeof(name), "%s%06d.mrc", prefix, i);
        if (len < 0 || len >= (int)sizeof(name)) {
            char reason[128];
            std::snprintf(reason, sizeof(reason), "section file name from the prefix needs %d bytes, more than %d",
                          len + 1, ZK_TEXT_BUFFER);
            zk_fatal(func, kModule, __LINE__, reason);
        }
        return name;
    };
    // No section file may be the input, nor the file of another section (a
    // link from one name to another, two links to one file not made yet, which
    // would leave one section in place of two): every name is checked before
    // any is written.
    std::unordered_map<std::string, std::string> first_name;  // by file identity
    for (int i = 0; i < head.nz; ++i) {
        refuse_output_over_input(in_path, section_name(i), func, kModule);
        const std::string key = file_identity(name);
        if (key.empty()) continue;  // its folder is missing: opening it fails
        const auto seen = first_name.emplace(key, name);
        if (!seen.second) {
            const std::string reason = std::string("the section files ") + seen.first->second + " and " + name +
                                       " are the same file";
            zk_fatal(func, kModule, __LINE__, reason.c_str());
        }
    }
    std::vector<float> section((size_t)head.nx * (size_t)head.ny);
    for (int i = 0; i < head.nz; ++i) {
        section_name(i);
        WholeFile out;
        FILE* fp = open_section_output(out, name, open_text);
        mrc_require_read(mrc_read_slice(in, &head, i, 'z', section.data()), in_path, func, kModule);
        mrc_write_head(fp, &head_out);
        mrc_add_slice(fp, &head_out, section.data());
        // The statistics are read back from the file: a write that failed
        // (a full disk, a file-size limit) ends the tool first, naming it.
        flush_output_or_die(fp, name, func, kModule);
        mrc_require_read(mrc_update_head(fp), name, func, kModule);
        commit_whole_output_or_die(out, name, func, kModule);
    }
    std::fclose(in);
    return 0;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

int get_mrcf_mass_center(const char* path)
try {
    MRC_HEAD* head = nullptr;
    float* v = tool_read_whole(path, head, "get_mrcf_mass_center", kModule);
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
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}

MRC_HEAD* gpu_get_mrcf_mass_center(const char* path)
try {
    MRC_HEAD* head = nullptr;
    std::free(tool_read_whole(path, head, "gpu_get_mrcf_mass_center", kModule));
    return head;
} catch (...) {
    zk_end_on_memory_exception(__func__, kModule);
}
