// MRC header and data: the header read, the input test, and (for files the
// test accepts) every reader of the main road, slices along all directions.
#include "fuzz_common.h"

#include "common/startup_checks.h"
#include "io/mrcfile.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = zkfuzz::scratch(".mrc");
    zkfuzz::write_file(path, data, size);
    FILE* fp = fopen_regular_read(path.c_str());
    zkfuzz::require(fp != nullptr);
    MRC_HEAD h;
    mrc_init_head(&h);
    mrc_read_head(fp, &h);
    mrc_get_head_mode(&h);
    mrc_check_fsize(fp, &h);
    get_mrcf_dim_size(path.c_str(), "xyz");
    for (int allow_longer = 0; allow_longer <= 1; ++allow_longer) {
        if (mrc_check_input_file(fp, &h, path.c_str(), allow_longer) != 0) continue;
        // The test guarantees the file holds every voxel, so these sizes are
        // bounded by the input's length.
        const size_t nx = h.nx, ny = h.ny, nz = h.nz;
        zkfuzz::require(mrc_get_data_offset(&h) + static_cast<int64_t>(nx * ny * nz) <= static_cast<int64_t>(size));
        std::vector<float> all(nx * ny * nz), z(nx * ny), y(nx * nz), x(ny * nz);
        zkfuzz::require(mrc_read_all_nocheck(fp, &h, all.data()) == 0);
        zkfuzz::require(mrc_read_slice(fp, &h, h.nz - 1, 'z', z.data()) == 0);
        zkfuzz::require(mrc_read_slice(fp, &h, h.ny - 1, 'y', y.data()) == 0);
        zkfuzz::require(mrc_read_slice(fp, &h, h.nx - 1, 'X', x.data()) == 0);
        zkfuzz::require(z[0] == all[(nz - 1) * nx * ny] || (z[0] != z[0]));
        float px = 0.f;
        mrc_read_pixel(&px, fp, &h, h.nx - 1, h.ny - 1, h.nz - 1);
        break;
    }
    std::fclose(fp);
    return 0;
}
