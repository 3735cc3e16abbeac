// STAR tables: the header and label index, row counting and positioning, the
// micrograph names, and the input CTF table with its file-list entries.
#include "fuzz_common.h"

#include "app/zenk_ctfstar_in.h"
#include "common/startup_checks.h"
#include "io/starfile.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = zkfuzz::scratch(".star");
    zkfuzz::write_file(path, data, size);

    StarHead* head = star_head_new();
    starf_read_head(path.c_str(), head);
    zkfuzz::require(head->count >= 0 && head->count <= STAR_HEAD_MAX_COLUMNS);
    ParticleInfoIndex index;
    set_info_index_from_star_head(head, &index);
    std::free(head);

    const int rows = get_lineN_from_starf(path.c_str());
    zkfuzz::require(rows >= 0);
    FILE* fp = fopen_regular_read(path.c_str());
    zkfuzz::require(fp != nullptr);
    for (long n = 0; n < 3; ++n) star_set_pointer(fp, n);
    std::fclose(fp);

    // Names live in buffers of 1024 bytes, and a longer name is refused with
    // an error that ends the run; inputs shorter than that cannot hold one.
    if (size < 1000) std::free(get_all_micrographs_from_ctfstar(path.c_str()));

    int n = -1;
    std::free(get_all_ctfinfo_from_ctfstar(path.c_str(), &n));
    zkfuzz::require(n >= 0 && n <= rows);
    if (size < 1000) {
        // The file list is sized from the row count: the rows appended must fit.
        std::vector<char*> files(static_cast<size_t>(rows) + 1, nullptr);
        std::vector<CTF_INIT> init(static_cast<size_t>(rows) + 1);
        int k = 0;
        const int added = get_all_initctf_from_ctfstar(nullptr, path.c_str(), init.data(), files.data(), k);
        zkfuzz::require(added == k && added <= rows);
        for (int i = 0; i < k; ++i) std::free(files[i]);
    }
    return 0;
}
