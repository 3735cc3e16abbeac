// MRC files: the 1024-byte header, its defaults, stamp and checks; slice,
// stack and movie readers of modes 0, 1, 2, 6; the float writers; refusal of
// truncated, ill-sized and unsupported files; 64-bit offsets; real files.
#include "io/mrcfile.h"
#include "common/startup_checks.h"
#include "platform/zk_gpu.h"
#include "platform/zk_threads.h"

#include "io_test_util.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace iotest;

// ---------------------------------------------------------------- layout

static_assert(sizeof(MRC_HEAD) == 1024, "header record is 1024 bytes");
// These offsets tie the in-memory header record to its byte layout on disk, so reading or writing
// the whole record puts each field at its file position. Tests below read fields of written bytes
// at the same offsets.
static_assert(offsetof(MRC_HEAD, mode) == 12, "mode");
static_assert(offsetof(MRC_HEAD, mx) == 28, "mx");
static_assert(offsetof(MRC_HEAD, xlen) == 40, "xlen");
static_assert(offsetof(MRC_HEAD, mapc) == 64, "mapc");
static_assert(offsetof(MRC_HEAD, amin) == 76, "amin");
static_assert(offsetof(MRC_HEAD, amean) == 84, "amean");
static_assert(offsetof(MRC_HEAD, ispg) == 88, "ispg");
static_assert(offsetof(MRC_HEAD, nsymbt) == 90, "nsymbt");
static_assert(offsetof(MRC_HEAD, next) == 92, "next");
static_assert(offsetof(MRC_HEAD, creatid) == 96, "creatid");
static_assert(offsetof(MRC_HEAD, extra) == 98, "extra");
static_assert(offsetof(MRC_HEAD, extra2) == 128, "extra2");
// map holds the "MAP " stamp, and machst holds the four bytes after it.
static_assert(offsetof(MRC_HEAD, map) == 208, "map");
static_assert(offsetof(MRC_HEAD, machst) == 212, "machst");
static_assert(offsetof(MRC_HEAD, rms) == 216, "rms");
static_assert(offsetof(MRC_HEAD, nlabl) == 220, "nlabl");
static_assert(offsetof(MRC_HEAD, label) == 224, "label");

namespace {

// Writes a fresh header to a file and returns the file's bytes.
std::vector<unsigned char> fresh_header_bytes(const std::string& path)
{
    // mrc_new_head gives a header already holding the defaults; it is released with
    // mrc_delete_head once written.
    MRC_HEAD* h = mrc_new_head();
    FILE* f = std::fopen(path.c_str(), "w+");
    mrc_write_head(f, h);
    std::fclose(f);
    mrc_delete_head(h);
    // The file was opened with "w+", so it holds only the header.
    return read_bytes(path);
}

// Reads every voxel (x fastest) of an MRC file with plain offsets.
std::vector<double> raw_voxels(const std::vector<unsigned char>& b)
{
    // raw_head and raw_voxel decode the bytes without the reader under test, so the expected
    // values do not come from the same code.
    const RawHead h = raw_head(b);
    // The product is taken in size_t because voxel counts of the large volumes exceed int.
    const size_t n = static_cast<size_t>(h.nx) * h.ny * h.nz;
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = raw_voxel(b, h.mode, i);
    return v;
}

// Distinct voxel values that span a mode's range (sign, top bit, fractions).
std::vector<double> pattern(int mode, size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (mode) {
        // Mode 0 (bytes) starts at 250 and steps by 37, so it crosses the top bit and wraps
        // through 0: i = 0 gives 250, and i = 1 gives 287 % 256 = 31.
        case 0: v[i] = static_cast<double>((i * 37 + 250) % 256); break;
        // Mode 1 (signed 16-bit): i = 0 gives the lowest value, -32768, and later values spread
        // over the whole signed range.
        case 1: v[i] = static_cast<double>(static_cast<int>((i * 4099) % 65536) - 32768); break;
        // Mode 6 (unsigned 16-bit) starts at 65000, above the signed range, and wraps: i = 1 gives
        // 69099 % 65536 = 3563.
        case 6: v[i] = static_cast<double>((i * 4099 + 65000) % 65536); break;
        // Float modes round the value through float first, so exact comparisons after a float
        // round trip hold; the added 0.125 keeps fractions in the values.
        default: v[i] = static_cast<double>(static_cast<float>(std::sin(0.37 * i) * 1000.0 + 0.125)); break;
        }
    }
    return v;
}

FILE* open_read(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    // A non-fatal check: the failure is recorded and the null stream is still returned to the
    // caller.
    EXPECT_NE(f, nullptr) << path;
    return f;
}

} // namespace

// ---------------------------------------------------------------- header

TEST(MrcHead, FreshHeaderHoldsEveryDefaultAtItsOffset)
{
    TempDir dir;
    const std::vector<unsigned char> b = fresh_header_bytes(dir.file("a.mrc"));
    ASSERT_EQ(b.size(), 1024u);
    // Pairs of offset and expected int32: sizes 1 at bytes 0 to 8, mode 2 at 12, start indices 0
    // at 16 to 24, samplings 1 at 28 to 36, axis order 1, 2, 3 at 64 to 72, extension length 0 at
    // 92 and label count 0 at 220.
    const int32_t ints[][2] = {{0, 1}, {4, 1}, {8, 1}, {12, 2}, {16, 0}, {20, 0}, {24, 0}, {28, 1}, {32, 1},
                               {36, 1}, {64, 1}, {68, 2}, {72, 3}, {92, 0}, {220, 0}};
    for (const auto& c : ints) EXPECT_EQ(get_at<int32_t>(b, c[0]), c[1]) << "offset " << c[0];
    // Cell lengths 1, cell angles 90, amin 0, amax 255, amean 128 and rms 0.
    const float floats[][2] = {{40, 1.f}, {44, 1.f}, {48, 1.f}, {52, 90.f}, {56, 90.f}, {60, 90.f},
                               {76, 0.f}, {80, 255.f}, {84, 128.f}, {216, 0.f}};
    for (const auto& c : floats) EXPECT_EQ(get_at<float>(b, size_t(c[0])), c[1]) << "offset " << c[0];
    EXPECT_EQ(get_at<int16_t>(b, 88), 1);
    EXPECT_EQ(get_at<int16_t>(b, 90), 0);
    EXPECT_EQ(get_at<int16_t>(b, 96), 1000);
    // Bytes 98 to 207 are all zero in a fresh header.
    for (size_t i = 98; i < 208; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[208]), 4), "MAP ");
    EXPECT_EQ(b[212], 0x44);
    EXPECT_EQ(b[213], 0x41);
    EXPECT_EQ(b[214], 0);
    EXPECT_EQ(b[215], 0);
    // The label bytes, 224 to 1023, are all zero.
    for (size_t i = 224; i < 1024; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    // A second fresh header writes the same bytes, so no byte of the record is left uninitialised.
    EXPECT_EQ(fresh_header_bytes(dir.file("b.mrc")), b);
}

TEST(MrcHead, ReadingStampsAnUnstampedHeaderAndChangesNothingElse)
{
    TempDir dir;
    // raw_mrc with its last argument false builds a file whose header lacks the stamp at bytes 208
    // to 215.
    std::vector<unsigned char> b = raw_mrc(2, 2, 1, 2, {1, 2, 3, 4}, false);
    // Each reserved byte holds its own offset, so any byte the read moved or cleared would show
    // up.
    for (size_t i = 98; i < 208; ++i) b[i] = static_cast<unsigned char>(i);  // reserved bytes carried as they are
    put_at<float>(b, 216, 7.5f);
    write_bytes(dir.file("old.mrc"), b);
    MRC_HEAD h;
    FILE* f = open_read(dir.file("old.mrc"));
    // Reading returns 0 and writes "MAP " and the stamp only into the in-memory record; the file
    // is not changed.
    EXPECT_EQ(mrc_read_head(f, &h), 0);
    std::fclose(f);
    const unsigned char* r = reinterpret_cast<const unsigned char*>(&h);
    EXPECT_EQ(std::memcmp(r + 208, "MAP ", 4), 0);
    EXPECT_EQ(r[212], 0x44);
    EXPECT_EQ(r[213], 0x41);
    EXPECT_EQ(r[214], 0);
    EXPECT_EQ(r[215], 0);
    // Outside bytes 208 to 215 the record equals the file byte for byte, the reserved bytes and
    // rms included.
    for (size_t i = 0; i < 1024; ++i) {
        if (i < 208 || i >= 216) {
            EXPECT_EQ(r[i], b[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(mrc_check_head(&h), 0);
    // mrcf_check_head on the unstamped file also passes.
    EXPECT_EQ(mrcf_check_head(dir.file("old.mrc").c_str()), 0);
}

TEST(MrcHead, ShortHeaderLeavesNoPreviousValuesBehind)
{
    TempDir dir;
    // The twelve bytes hold only nx, ny and nz.
    std::vector<unsigned char> b(12, 0);
    put_at<int32_t>(b, 0, 64);
    put_at<int32_t>(b, 4, 32);
    put_at<int32_t>(b, 8, 3);
    write_bytes(dir.file("short.mrc"), b);
    MRC_HEAD h;
    // Non-default values are set first to show the short read does not leave them in place.
    mrc_init_head(&h);
    h.mode = 6;
    h.amax = 99.f;
    FILE* f = open_read(dir.file("short.mrc"));
    // The short read returns -1 and keeps the 12 bytes it got, but zeroes every later field: mode
    // 6 becomes 0 and amax 99 becomes 0.
    EXPECT_EQ(mrc_read_head(f, &h), -1);
    EXPECT_EQ(h.nx, 64);
    EXPECT_EQ(h.nz, 3);
    EXPECT_EQ(h.mode, 0);
    EXPECT_EQ(h.amax, 0.f);
    // The input check refuses the header and names the file in its message.
    std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, "short.mrc", 1), -1); });
    EXPECT_NE(out.find("short.mrc"), std::string::npos) << out;
    std::fclose(f);
}

TEST(MrcHead, SettersAndQueries)
{
    MRC_HEAD h;
    mrc_init_head(&h);
    // After the sizes the arguments are max, min and mean, so 5, 1 and 3 land in amax, amin and
    // amean.
    mrc_set_head_xyz_mmm(&h, 4, 6, 2, 5.f, 1.f, 3.f);
    EXPECT_EQ(h.amin, 1.f);
    EXPECT_EQ(h.amax, 5.f);
    EXPECT_EQ(h.amean, 3.f);
    EXPECT_EQ(h.nz, 2);
    // The extra last argument of the mmmm setter is the mode.
    mrc_set_head_xyz_mmmm(&h, 5, 6, 1, -1.f, 100.f, 0.f, 1);
    EXPECT_EQ(h.mode, 1);
    // Width 5 is odd, so the even-size check fails, and 5 x 6 is not square.
    EXPECT_EQ(mrc_check_even_size(&h), -1);
    EXPECT_EQ(is_mrc_square(&h), 0);
    mrc_set_head_xyz(&h, 6, 6, 6);
    EXPECT_EQ(mrc_check_even_size(&h), 0);
    EXPECT_EQ(is_mrc_square(&h), 1);
    EXPECT_EQ(is_mrc_cube(&h), 1);
    const float data[] = {3.f, 1.f, 2.f};
    // Statistics of three floats: max 3, min 1, mean (3 + 1 + 2) / 3 = 2.
    mrc_set_head_mmm_from_data(&h, data, 3);
    EXPECT_EQ(h.amax, 3.f);
    EXPECT_EQ(h.amin, 1.f);
    EXPECT_EQ(h.amean, 2.f);

    // Name and bytes per voxel for each mode; RGB and unknown modes report 0 bytes.
    const struct { int mode; const char* name; int bytes; } modes[] = {
        {0, "Byte", 1}, {1, "Short", 2}, {2, "Float", 4}, {3, "Complex Short", 4}, {4, "Complex Float", 8},
        {6, "Unsigned Short", 2}, {16, "RGB", 0}, {20, "Complex Float (Real, Imag)", 8},
        {21, "Complex Float (Amp, Rad)", 8}, {22, "Complex Float (Amp, Deg)", 8}, {5, "Unknown", 0},
        {-1, "Unknown", 0}};
    for (const auto& m : modes) {
        h.mode = m.mode;
        EXPECT_STREQ(mrc_get_head_mode(&h), m.name);
        EXPECT_EQ(mrc_get_mode_bytes(m.mode), m.bytes) << m.mode;
    }
}

TEST(MrcHead, UnstampedHeaderIsWrittenWithAWarning)
{
    TempDir dir;
    MRC_HEAD h;
    mrc_init_head(&h);
    // Clearing map removes the stamp.
    std::memset(h.map, 0, 4);
    FILE* f = std::fopen(dir.file("w.mrc").c_str(), "w+");
    const std::string out = stdout_of([&] { mrc_write_head(f, &h); });
    std::fclose(f);
    EXPECT_NE(out.find("Warning in function mrc_write_head(), file mrcfile on line "), std::string::npos);
    // A header without a stamp gets a warning but is still written in full, all 1024 bytes.
    EXPECT_NE(out.find(": MRC format problem! Check file format!\n!\n"), std::string::npos);
    EXPECT_EQ(file_size(dir.file("w.mrc")), 1024);
}

TEST(MrcHead, FileSizeTest)
{
    TempDir dir;
    // 3 x 2 x 2 mode 6 voxels take 12 * 2 = 24 bytes, so the 1048-byte file matches its header.
    write_bytes(dir.file("u.mrc"), raw_mrc(3, 2, 2, 6, std::vector<double>(12, 1.0)));
    FILE* f = open_read(dir.file("u.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    EXPECT_EQ(mrc_check_fsize(f, &h), 0);
    // Only the in-memory mode changes; the file stays at 1048 bytes.
    h.mode = 16;
    std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_fsize(f, &h), -1); });
    EXPECT_NE(out.find("File type unknown!"), std::string::npos);
    h.mode = 2;
    out = stdout_of([&] { EXPECT_EQ(mrc_check_fsize(f, &h), -1); });
    // As float data the header needs 1024 + 12 * 4 = 1072 bytes. The message starts with the real
    // size 1048, the bytes per voxel (4) and the data size (48), followed directly by the warning.
    EXPECT_EQ(out.rfind("File size 1048  4 xyz 48Warning in function mrc_check_fsize(), file mrcfile", 0), 0u) << out;
    EXPECT_NE(out.find("File size error!"), std::string::npos);
    std::fclose(f);
}

TEST(MrcHead, DimensionKeys)
{
    TempDir dir;
    // For 5 x 3 x 2: x = 5, xy = 15, xz = 10, yz = 6 and xyz = 30.
    write_bytes(dir.file("d.mrc"), raw_mrc(5, 3, 2, 0, std::vector<double>(30, 0.0)));
    const std::string p = dir.file("d.mrc");
    const struct { const char* key; int64_t want; } cases[] = {
        {"x", 5}, {"Y", 3}, {"z", 2}, {"xy", 15}, {"YX", 15}, {"xz", 10}, {"zx", 10}, {"yz", 6}, {"zy", 6},
        {"XyZ", 30}};
    for (const auto& c : cases) EXPECT_EQ(get_mrcf_dim_size(p.c_str(), c.key), c.want) << c.key;
    // An unknown key answers 0 and prints the list of valid keys.
    const std::string out = stdout_of([&] { EXPECT_EQ(get_mrcf_dim_size(p.c_str(), "w"), 0); });
    EXPECT_NE(out.find("Error in function get_mrcf_dim_size(), file mrcfile on line "), std::string::npos);
    EXPECT_NE(out.find(": unrecognized dimension keywords w !\nvalid dimension keywords: x, y, z, xy, yx, xz, zx, "
                       "yz, zy, xyz; not case sensitive\n"),
              std::string::npos);
}

// Found by fuzzing: three sizes whose product exceeds 64 bits.
TEST(MrcHead, DimensionProductBeyond64BitsIsMinusOne)
{
    TempDir dir;
    std::vector<unsigned char> b = raw_mrc(1, 1, 1, 2, {0.0});
    put_at<int32_t>(b, 0, 0x7fffffff);
    put_at<int32_t>(b, 4, 0x7fffffff);
    put_at<int32_t>(b, 8, 0x7fffffff);
    write_bytes(dir.file("big.mrc"), b);
    const std::string p = dir.file("big.mrc");
    // (2^31 - 1)^2, about 4.6e18, still fits a signed 64-bit integer. The third factor takes the
    // product past it, and the answer becomes -1.
    EXPECT_EQ(get_mrcf_dim_size(p.c_str(), "xy"), int64_t(0x7fffffff) * 0x7fffffff);
    EXPECT_EQ(get_mrcf_dim_size(p.c_str(), "xyz"), -1);
}

TEST(MrcHead, MixedDataSetEndsTheRun)
{
    MRC_HEAD a, b;
    mrc_init_head(&a);
    mrc_init_head(&b);
    // Same size; modes 1 and 6 differ.
    mrc_set_head_xyz_mode(&a, 4096, 4096, 1, 1);
    mrc_set_head_xyz_mode(&b, 4096, 4096, 1, 6);
    // A header compared with itself passes.
    EXPECT_EQ(check_mrc_head_sizes_two("a.mrc", "a.mrc", &a, &a), 0);
    // Runs in a child with standard output sent to stderr. The mismatch prints both files' sizes
    // and mode names in a table, with the file names in bold, and the run ends with code 1.
    EXPECT_EXIT((stdout_to_stderr(), check_mrc_head_sizes_two("first.mrc", "second.mrc", &a, &b)),
                testing::ExitedWithCode(1),
                "Micrograph \033\\[1mfirst.mrc\033\\[m has a different size or format from  \033\\[1msecond.mrc"
                "(.|\n)*      Nx      Ny      Nz      Mode             File:\n"
                "      4096    4096    1       Short               first.mrc\n"
                "      4096    4096    1       Unsigned Short      second.mrc\n");
    // The report alone returns to its caller.
    EXPECT_EQ(mrc_report_head_sizes_two("a.mrc", "a.mrc", &a, &a), 0);
    testing::internal::CaptureStdout();
    // The report prints the same table but returns -1 instead of ending the run.
    EXPECT_EQ(mrc_report_head_sizes_two("first.mrc", "second.mrc", &a, &b), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("      4096    4096    1       Unsigned Short      second.mrc\n"), std::string::npos) << out;
}

TEST(MrcHead, OutputNames)
{
    // The answer is the length of a recognised micrograph suffix: 4 for ".mrc" and 5 for ".mrcs".
    // The match is case-sensitive and must be at the very end, so a trailing space or a later
    // ".tif" gives 0.
    const struct { const char* name; int n; } suff[] = {{"x.mrc", 4}, {"x.mrcs", 5}, {"x.MRC", 0}, {"mrc", 0},
                                                       {"x.mrcs ", 0}, {".mrc", 4}, {"a.mrc.tif", 0}, {"", 0}};
    for (const auto& s : suff) EXPECT_EQ(get_micrograph_suffixn(s.name), s.n) << "'" << s.name << "'";
    const struct { const char* src; const char* suffix; const char* want; } names[] = {
        {"a/mic_0001.mrc", ".ctf", "a/mic_0001.ctf"}, {"stack.mrcs", "_zenk.log", "stack_zenk.log"},
        {"mic.tif", ".ctf", "mic.tif.ctf"}, {"x.MRC", "_pf.mrc", "x.MRC_pf.mrc"}};
    char dst[1024];
    for (const auto& c : names) {
        // The buffer is filled with 'z' so a missing terminator or leftover bytes would show.
        std::memset(dst, 'z', sizeof(dst));
        EXPECT_EQ(set_outname_by_suffix(dst, c.src, c.suffix), 0);
        EXPECT_STREQ(dst, c.want);
        // The last of the 1024 bytes is zero even after a short name, so the tail of the buffer
        // does not keep the 'z' filling.
        EXPECT_EQ(dst[1023], 0);
    }
    std::strcpy(dst, "in/place.mrcs");
    // Source and destination may be the same buffer.
    set_outname_by_suffix(dst, dst, ".ctf");
    EXPECT_STREQ(dst, "in/place.ctf");
    // The longest name that fits, and one byte more.
    const std::string fits = std::string(1019, 'p') + ".mrc";
    set_outname_by_suffix(dst, fits.c_str(), ".ctf");
    EXPECT_EQ(std::strlen(dst), 1023u);
    // One more character gives a 1024-character result, which does not fit, and the run ends with
    // code 1.
    const std::string too_long = std::string(1020, 'p') + ".mrc";
    EXPECT_EXIT((stdout_to_stderr(), set_outname_by_suffix(dst, too_long.c_str(), ".ctf")),
                testing::ExitedWithCode(1), "Error in function set_outname_by_suffix\\(\\), file mrcfile");
}

// ---------------------------------------------------------------- voxel data

namespace {

struct Shape {
    const char* what;
    int nx, ny, nz;
};
// Odd and even sizes, with one section, a few sections and many; the name only labels the trace.
const Shape SHAPES[] = {{"single image", 7, 5, 1}, {"stack", 6, 4, 5}, {"movie", 9, 8, 12}};
// The modes the readers convert to float.
const int MODES[] = {0, 1, 2, 6};

} // namespace

TEST(MrcData, EveryReadableModeReadsExactlyAsSlicesAndWhole)
{
    TempDir dir;
    for (const Shape& s : SHAPES)
        for (int mode : MODES) {
            SCOPED_TRACE(std::string(s.what) + " mode " + std::to_string(mode));
            const size_t nxy = size_t(s.nx) * s.ny, n = nxy * s.nz;
            const std::vector<double> want = pattern(mode, n);
            const std::string p = dir.file("m" + std::to_string(mode) + ".mrc");
            // The file holds exactly the declared voxels, so the strict check (no extra bytes
            // allowed) passes.
            write_bytes(p, raw_mrc(s.nx, s.ny, s.nz, mode, want));

            FILE* f = open_read(p);
            MRC_HEAD h;
            mrc_read_head(f, &h);
            EXPECT_EQ(mrc_check_input_file(f, &h, p.c_str(), 0), 0);
            std::vector<float> all(n, -7.f);
            // Both whole readers find the data themselves. The second read, made after the first,
            // still reads every voxel instead of continuing from the end of the stream.
            EXPECT_EQ(mrc_read_all_nocheck(f, &h, all.data()), 0);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(all[i], static_cast<float>(want[i])) << i;
            std::fill(all.begin(), all.end(), -7.f);
            EXPECT_EQ(mrc_read_all(f, &h, all.data()), 0);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(all[i], static_cast<float>(want[i])) << i;
            std::vector<float> sec(nxy);
            for (int z = 0; z < s.nz; ++z) {
                // Direction letters are taken in either case, so 'z' and 'Z' alternate between
                // sections.
                EXPECT_EQ(mrc_read_slice(f, &h, z, z % 2 ? 'Z' : 'z', sec.data()), 0);
                for (size_t i = 0; i < nxy; ++i) ASSERT_EQ(sec[i], static_cast<float>(want[z * nxy + i]));
            }
            std::fclose(f);
        }
}

TEST(MrcData, ExtremeVoxelsOfIntegerModes)
{
    TempDir dir;
    const struct { int mode; unsigned char b0, b1; float want; } cases[] = {
        {6, 0xFF, 0xFF, 65535.f}, {1, 0xFF, 0xFF, -1.f}, {1, 0x00, 0x80, -32768.f}, {0, 0xFF, 0, 255.f}};
    for (const auto& c : cases) {
        std::vector<unsigned char> b = raw_mrc(1, 1, 1, c.mode, {0.0});
        // Voxel bytes are stored little-endian from offset 1024.
        b[1024] = c.b0;
        if (c.mode != 0) b[1025] = c.b1;
        const std::string p = dir.file("e.mrc");
        write_bytes(p, b);
        FILE* f = open_read(p);
        MRC_HEAD h;
        mrc_read_head(f, &h);
        float v = 0.f;
        EXPECT_EQ(mrc_read_slice(f, &h, 0, 'z', &v), 0);
        // The bytes FF FF read as 65535 in mode 6 and as -1 in mode 1, and 00 80 reads as -32768.
        // In mode 0, byte FF is unsigned and reads as 255.
        EXPECT_EQ(v, c.want) << c.mode;
        v = 0.f;
        EXPECT_EQ(mrc_read_all_nocheck(f, &h, &v), 0);
        EXPECT_EQ(v, c.want) << c.mode;
        std::fclose(f);
        // get_mrcf_data_all returns a malloc'd buffer, which is freed with std::free.
        float* d = get_mrcf_data_all(p.c_str());
        EXPECT_EQ(d[0], c.want);
        std::free(d);
    }
}

TEST(MrcData, SliceDirections)
{
    TempDir dir;
    std::vector<double> v(12);
    // Each value equals its index i = x + 3y + 6z in the 3 x 2 x 2 volume.
    for (int i = 0; i < 12; ++i) v[i] = i;
    for (int mode : MODES) {
        const std::string p = dir.file("dir.mrc");
        write_bytes(p, raw_mrc(3, 2, 2, mode, v));
        FILE* f = open_read(p);
        MRC_HEAD h;
        mrc_read_head(f, &h);
        // A y-slice runs x fastest, then z: y = 1 takes 3, 4, 5 from z = 0 and 9, 10, 11 from z =
        // 1. An x-slice runs y fastest, then z: x = 2 gives 2, 5, 8, 11.
        const struct { int n; char dir; std::vector<float> want; } cases[] = {
            {1, 'z', {6, 7, 8, 9, 10, 11}}, {1, 'y', {3, 4, 5, 9, 10, 11}}, {1, 'Y', {3, 4, 5, 9, 10, 11}},
            {2, 'x', {2, 5, 8, 11}}, {0, 'X', {0, 3, 6, 9}}};
        for (const auto& c : cases) {
            std::vector<float> out(c.want.size(), -1.f);
            EXPECT_EQ(mrc_read_slice(f, &h, c.n, c.dir, out.data()), 0);
            EXPECT_EQ(out, c.want) << c.dir << c.n << " mode " << mode;
        }
        std::vector<float> out(6, 42.f);
        // An unknown direction returns 0 and writes nothing, so the 42s stay.
        EXPECT_EQ(mrc_read_slice(f, &h, 0, 'q', out.data()), 0);
        EXPECT_EQ(out, std::vector<float>(6, 42.f));
        std::fclose(f);
    }
}

TEST(MrcData, DisplayBytesOfUnsignedShortReadNothing)
{
    TempDir dir;
    std::vector<unsigned char> b = raw_mrc(3, 1, 1, 6, {10, 0, 5});
    // The header range is amin 0 to amax 10, the range DisplayBytes below scales by.
    put_at<float>(b, 76, 0.f);
    put_at<float>(b, 80, 10.f);
    write_bytes(dir.file("u.mrc"), b);
    FILE* f = open_read(dir.file("u.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    unsigned char out[3] = {7, 8, 9};
    // For mode 6 the byte reader writes nothing, leaving 7, 8 and 9.
    mrc_read_slice_byte(f, &h, 0, 'z', out);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 9);
    std::fclose(f);
}

TEST(MrcData, WrittenFilesReadBackByPlainOffsets)
{
    TempDir dir;
    for (const Shape& s : SHAPES) {
        SCOPED_TRACE(s.what);
        const size_t n = size_t(s.nx) * s.ny * s.nz;
        const std::vector<double> src = pattern(2, n);
        std::vector<float> data(src.begin(), src.end());
        const std::string p = dir.file("w.mrc");
        // The writer builds a mode 2 header from the sizes and the data's statistics.
        mrcf_write_xyz_data(p.c_str(), data.data(), s.nx, s.ny, s.nz);
        const std::vector<unsigned char> b = read_bytes(p);
        // The file is the 1024-byte header followed by four bytes per voxel, with nothing in
        // between.
        ASSERT_EQ(b.size(), 1024 + 4 * n);
        const RawHead h = raw_head(b);
        EXPECT_EQ(h.nx, s.nx);
        EXPECT_EQ(h.ny, s.ny);
        EXPECT_EQ(h.nz, s.nz);
        EXPECT_EQ(h.mode, 2);
        EXPECT_EQ(h.map, "MAP ");
        double lo = src[0], hi = src[0], sum = 0.0;
        for (double x : src) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
            sum += x;
        }
        EXPECT_EQ(h.amin, static_cast<float>(lo));
        EXPECT_EQ(h.amax, static_cast<float>(hi));
        // The mean is compared with the sum taken in double and divided by n, then rounded to
        // float.
        EXPECT_EQ(h.amean, static_cast<float>(sum / n));
        const std::vector<double> back = raw_voxels(b);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(back[i], src[i]) << i;
        // and through zenk's own reader
        float* again = get_mrcf_data_all(p.c_str());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(again[i], data[i]);
        std::free(again);
    }
}

TEST(MrcData, SmallWrittenFileAndHeadCarriedThrough)
{
    TempDir dir;
    const float d[] = {1, 2, 3, 4};
    mrcf_write_xyz_data(dir.file("s.mrc").c_str(), d, 2, 2, 1);
    const std::vector<unsigned char> b = read_bytes(dir.file("s.mrc"));
    ASSERT_EQ(b.size(), 1040u);
    const RawHead h = raw_head(b);
    EXPECT_EQ(h.amin, 1.f);
    EXPECT_EQ(h.amax, 4.f);
    EXPECT_EQ(h.amean, 2.5f);
    EXPECT_EQ(h.mode, 2);

    // A header read from one file and written to another keeps its other fields.
    MRC_HEAD* head = get_mrcf_head(dir.file("s.mrc").c_str());
    head->xlen = 123.5f;
    std::strcpy(head->label[3], "kept");
    mrcf_write_head_data(dir.file("t.mrc").c_str(), head, d);
    const std::vector<unsigned char> t = read_bytes(dir.file("t.mrc"));
    EXPECT_EQ(get_at<float>(t, 40), 123.5f);
    // Labels are 80 bytes each starting at byte 224, so label 3 begins at 224 + 240.
    EXPECT_STREQ(reinterpret_cast<const char*>(&t[224 + 3 * 80]), "kept");
    std::free(head);
}

TEST(MrcData, DeviceDataWriter)
{
    TempDir dir;
    const int nx = 5, ny = 3, nz = 2;
    std::vector<float> host(nx * ny * nz);
    // i from 0 to 29 gives values from -3 up to 0.5 * 29 - 3 = 11.5.
    for (size_t i = 0; i < host.size(); ++i) host[i] = 0.5f * i - 3.f;
    float* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, host.size() * sizeof(float)), cudaSuccess);
    cudaMemcpy(dev, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
    // The writer takes a device pointer, and the statistics in the header come from that data.
    mrcf_write_xyz_ddata(dir.file("dev.mrc").c_str(), dev, nx, ny, nz);
    cudaFree(dev);
    const std::vector<unsigned char> b = read_bytes(dir.file("dev.mrc"));
    const RawHead h = raw_head(b);
    EXPECT_EQ(h.nz, nz);
    EXPECT_EQ(h.amin, -3.f);
    EXPECT_EQ(h.amax, 0.5f * 29 - 3.f);
    const std::vector<double> back = raw_voxels(b);
    for (size_t i = 0; i < host.size(); ++i) EXPECT_EQ(back[i], host[i]);
}

// The named-file writers return 0 for a whole file and -1 when a write to it
// failed (a full device), so a caller never takes a partial file for done.
TEST(MrcData, NamedWritersReportFailedWrites)
{
    TempDir dir;
    const float d[] = {1, 2, 3, 4};
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz_mode(head, 2, 2, 1, 2);
    EXPECT_EQ(mrcf_write_xyz_data(dir.file("a.mrc").c_str(), d, 2, 2, 1), 0);
    EXPECT_EQ(mrcf_write_head_data(dir.file("b.mrc").c_str(), head, d), 0);
    // Writes to /dev/full fail with no space left; these checks run only where that device is
    // writable.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(mrcf_write_xyz_data("/dev/full", d, 2, 2, 1), -1);
        EXPECT_EQ(mrcf_write_head_data("/dev/full", head, d), -1);
        float* dev = nullptr;
        ASSERT_EQ(cudaMalloc(&dev, sizeof(d)), cudaSuccess);
        cudaMemcpy(dev, d, sizeof(d), cudaMemcpyHostToDevice);
        EXPECT_EQ(mrcf_write_xyz_ddata("/dev/full", dev, 2, 2, 1), -1);
        EXPECT_EQ(mrcf_write_head_ddata("/dev/full", head, dev), -1);
        cudaFree(dev);
    }
    std::free(head);
}

// A named-file writer whose writing fails part way (the file-size limit)
// answers -1 and leaves the earlier file as it was, with no temporary file
// beside it.
TEST(MrcData, NamedWritersLeaveTheEarlierFileWhenAWriteFails)
{
    TempDir dir;
    const std::string p = dir.file("x.mrc");
    // 16 x 16 floats after the 1024-byte header exceed the 512-byte limit, so every writer's
    // output fails part way.
    const std::vector<float> d(16 * 16, 1.5f);
    // Each entry calls one writer on p and returns its status; the device writers allocate and
    // free their own device buffer.
    const std::vector<std::pair<const char*, std::function<int()>>> writers = {
        {"mrcf_write_xyz_data", [&] { return mrcf_write_xyz_data(p.c_str(), d.data(), 16, 16, 1); }},
        {"mrcf_write_head_data",
         [&] {
             MRC_HEAD h;
             mrc_init_head(&h);
             mrc_set_head_xyz(&h, 16, 16, 1);
             return mrcf_write_head_data(p.c_str(), &h, d.data());
         }},
        {"mrcf_write_xyz_ddata",
         [&] {
             float* dev = nullptr;
             cudaMalloc(&dev, d.size() * sizeof(float));
             const int status = mrcf_write_xyz_ddata(p.c_str(), dev, 16, 16, 1);
             cudaFree(dev);
             return status;
         }},
        {"mrcf_write_head_ddata",
         [&] {
             MRC_HEAD h;
             mrc_init_head(&h);
             mrc_set_head_xyz(&h, 16, 16, 1);
             float* dev = nullptr;
             cudaMalloc(&dev, d.size() * sizeof(float));
             const int status = mrcf_write_head_ddata(p.c_str(), &h, dev);
             cudaFree(dev);
             return status;
         }},
        {"mrc_new_file",
         [&] {
             MRC_HEAD h;
             mrc_init_head(&h);
             return mrc_new_file(p.c_str(), &h);
         }},
    };
    for (const auto& w : writers) {
        write_text(p, "earlier");
        // Runs in a child with the lowered limit, where the writer's status becomes the exit code
        // (3 for -1, 4 for anything else). The parent expects 3.
        EXPECT_EXIT((cap_file_size(512), std::exit(w.second() == -1 ? 3 : 4)), testing::ExitedWithCode(3), "")
            << w.first;
        // After each child exits, p still holds "earlier" and no hidden file remains, checked for
        // each writer in turn.
        EXPECT_EQ(read_bytes(p), (std::vector<unsigned char>{'e', 'a', 'r', 'l', 'i', 'e', 'r'})) << w.first;
        EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{}) << w.first;
    }
}

TEST(MrcData, WritersAcceptOnlyFloatHeads)
{
    TempDir dir;
    MRC_HEAD h;
    mrc_init_head(&h);
    // A mode 1 (short) header, which the head-and-data writer turns away because it writes only
    // float data.
    mrc_set_head_xyz_mode(&h, 1, 1, 1, 1);
    const float v = 1.f;
    const std::string p = dir.file("x.mrc");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_write_head_data(p.c_str(), &h, &v)), testing::ExitedWithCode(1),
                "Error in function mrc_write_head_data\\(\\), file mrcfile on line [0-9]+: mrc_write_head_alldata\\(\\) "
                "does not support writing float data to other MRC format.! Exit now!");
}

TEST(MrcData, DisplayBytes)
{
    TempDir dir;
    // Float voxels 10, 0 and 5, with amin 0 and amax 10 in the header.
    std::vector<unsigned char> b = raw_mrc(3, 1, 1, 2, {10, 0, 5});
    put_at<float>(b, 76, 0.f);
    put_at<float>(b, 80, 10.f);
    write_bytes(dir.file("b.mrc"), b);
    FILE* f = open_read(dir.file("b.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    unsigned char out[3] = {1, 1, 1};
    // Bytes are scaled from the header range in reverse, as 255 * (amax - v) / (amax - amin),
    // truncated. So 10 gives 0, 0 gives 255, and 5 gives 127.5, stored as 127.
    EXPECT_EQ(mrc_read_slice_byte(f, &h, 0, 'z', out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 127);
    double dv[3];
    EXPECT_EQ(mrc_read_slice_double(f, &h, 0, 'z', dv), 0);
    EXPECT_EQ(dv[2], 5.0);
    float px = 0.f;
    // Pixel (1, 0, 0) is the second voxel, 0.
    EXPECT_EQ(mrc_read_pixel(&px, f, &h, 1, 0, 0), 0);
    EXPECT_EQ(px, 0.f);
    std::fclose(f);
}

TEST(MrcData, StatisticsOfAnExistingFileAreRecomputed)
{
    TempDir dir;
    const std::vector<double> v = pattern(1, 4 * 3 * 2);
    std::vector<unsigned char> b = raw_mrc(4, 3, 2, 1, v);
    // The header statistics are set to -1, -2 and -3, which no voxel matches, so only a
    // recomputation yields the checked values.
    put_at<float>(b, 76, -1.f);
    put_at<float>(b, 80, -2.f);
    put_at<float>(b, 84, -3.f);
    write_bytes(dir.file("u.mrc"), b);
    // mrcf_update_head reads every voxel and writes amin, amax and amean back into the file.
    stdout_of([&] { mrcf_update_head(dir.file("u.mrc").c_str()); });
    const RawHead h = raw_head(read_bytes(dir.file("u.mrc")));
    double lo = v[0], hi = v[0], sum = 0;
    for (double x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        sum += x;
    }
    EXPECT_EQ(h.amin, static_cast<float>(lo));
    EXPECT_EQ(h.amax, static_cast<float>(hi));
    EXPECT_EQ(h.amean, static_cast<float>(sum / v.size()));
}

// A file that ends before its last section (one cut short, and one whose
// header declares 2^31 - 1 sections it does not hold) is left as it was: the
// recomputation stops at the first section it cannot read, warns, and
// answers -1, instead of reading on through sections that are not there.
TEST(MrcData, StatisticsOfAFileCutShortAreNotRewritten)
{
    TempDir dir;
    std::vector<unsigned char> cut = raw_mrc(4, 3, 3, 2, pattern(2, 4 * 3 * 3));
    // 4 x 3 x 3 floats, cut to the first 48-byte section plus 10 bytes of the second.
    cut.resize(1024 + 4 * 4 * 3 + 10);
    // nz = 2^31 - 1 sections are declared, but only one 64 x 64 section is stored.
    std::vector<unsigned char> deep = raw_mrc(64, 64, 2147483647, 2, pattern(2, 64 * 64));
    for (auto* b : {&cut, &deep}) {
        put_at<float>(*b, 76, -1.f);
        put_at<float>(*b, 80, -2.f);
        put_at<float>(*b, 84, -3.f);
    }
    write_bytes(dir.file("cut.mrc"), cut);
    write_bytes(dir.file("deep.mrc"), deep);
    for (const char* name : {"cut.mrc", "deep.mrc"}) {
        SCOPED_TRACE(name);
        const std::vector<unsigned char> before = read_bytes(dir.file(name));
        int r = 0;
        const std::string out = stdout_of([&] { r = mrcf_update_head(dir.file(name).c_str()); });
        EXPECT_EQ(r, -1);
        EXPECT_NE(out.find("Warning in function mrcf_update_head(), file mrcfile on line "), std::string::npos) << out;
        EXPECT_NE(out.find("Reading file failed!"), std::string::npos) << out;
        // The file is byte for byte as before: nothing is written after the failed read.
        EXPECT_EQ(read_bytes(dir.file(name)), before);
    }
}

TEST(MrcData, AppendPatchAndFlip)
{
    TempDir dir;
    // 3 x 2 x 2 volume 0..11 flipped to 3 x 2 x 2 with y and z exchanged.
    std::vector<double> v(12);
    for (int i = 0; i < 12; ++i) v[i] = i;
    // Samplings 3, 2, 2 over cells of 3, 4 and 10 A: 1, 2 and 5 A per pixel.
    std::vector<unsigned char> in = raw_mrc(3, 2, 2, 2, v);
    const int32_t sampling[3] = {3, 2, 2};
    const float cell[3] = {3.0f, 4.0f, 10.0f};
    std::memcpy(in.data() + 28, sampling, sizeof(sampling));
    std::memcpy(in.data() + 40, cell, sizeof(cell));
    write_bytes(dir.file("in.mrc"), in);
    // Output voxel (x, y, z) is input voxel (x, z, y). So output y = 1, z = 0 takes input y = 0, z
    // = 1, whose row starts at 6.
    stdout_of([&] { mrc_flipyz(dir.file("in.mrc").c_str(), dir.file("out.mrc").c_str()); });
    const std::vector<unsigned char> b = read_bytes(dir.file("out.mrc"));
    const std::vector<double> got = raw_voxels(b);
    const std::vector<double> want = {0, 1, 2, 6, 7, 8, 3, 4, 5, 9, 10, 11};
    EXPECT_EQ(got, want);
    // y and z exchange their samplings and cell lengths with their sizes.
    EXPECT_EQ(get_at<int32_t>(b, 32), 2);
    EXPECT_EQ(get_at<int32_t>(b, 36), 2);
    EXPECT_EQ(get_at<float>(b, 44), 10.0f);
    EXPECT_EQ(get_at<float>(b, 48), 4.0f);

    // A truncated input is refused before the output is opened: the earlier
    // output stays as it was.
    in.resize(in.size() - 4);
    write_bytes(dir.file("short.mrc"), in);
    EXPECT_EXIT((stdout_to_stderr(), mrc_flipyz(dir.file("short.mrc").c_str(), dir.file("out.mrc").c_str())),
                testing::ExitedWithCode(1), "");
    // out.mrc is byte-identical to the earlier output.
    EXPECT_EQ(read_bytes(dir.file("out.mrc")), b);

    FILE* f = std::fopen(dir.file("out.mrc").c_str(), "r+");
    const float col[4] = {-1, -2, -3, -4};
    // mrc_update_slcX writes column x = 1 over every (y, z), y fastest, so voxels 1, 4, 7 and 10
    // become -1, -2, -3 and -4.
    mrc_update_slcX(f, 1, col);
    std::fclose(f);
    const std::vector<double> patched = raw_voxels(read_bytes(dir.file("out.mrc")));
    EXPECT_EQ(patched, (std::vector<double>{0, -1, 2, 6, -2, 8, 3, -3, 5, 9, -4, 11}));
}

// ---------------------------------------------------------------- refusal

TEST(MrcInput, TruncatedIllSizedAndUnsupportedFilesAreRefusedByName)
{
    TempDir dir;
    const struct { const char* what; int nx, ny, nz, mode; long drop; long extra; int allow_longer; const char* expect; } cases[] = {
        {"truncated by one byte", 8, 6, 2, 2, 1, 0, 0, "truncated"},
        {"truncated by a section", 8, 6, 3, 0, 48, 0, 1, "truncated"},
        {"zero width", 0, 6, 1, 2, 0, 0, 0, "invalid sizes"},
        {"negative height", 8, -6, 1, 2, 0, 0, 0, "invalid sizes"},
        {"zero frames", 8, 6, 0, 2, 0, 0, 1, "invalid sizes"},
        {"complex float", 8, 6, 1, 4, 0, 0, 0, "unsupported data mode 4 (Complex Float)"},
        {"complex short", 8, 6, 1, 3, 0, 0, 0, "unsupported data mode 3"},
        {"rgb", 8, 6, 1, 16, 0, 0, 0, "unsupported data mode 16 (RGB)"},
        {"unknown", 8, 6, 1, 9, 0, 0, 0, "unsupported data mode 9 (Unknown)"},
        {"longer without permission", 8, 6, 1, 2, 0, 16, 0, "longer than its header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Bytes per voxel used to build each file: 1 for mode 0, 4 otherwise, which gives each
        // case the length it needs.
        const int b = c.mode == 0 ? 1 : 4;
        // Sizes below 1 count as 1, so a file can still be built for the invalid-size cases.
        const long nvox = long(std::max(c.nx, 1)) * std::max(c.ny, 1) * std::max(c.nz, 1);
        // drop shortens the file from its declared length and extra lengthens it. For example, 8 x
        // 6 x 3 bytes less 48 is exactly one section short.
        std::vector<unsigned char> bytes(1024 + nvox * b - c.drop + c.extra, 0);
        put_at<int32_t>(bytes, 0, c.nx);
        put_at<int32_t>(bytes, 4, c.ny);
        put_at<int32_t>(bytes, 8, c.nz);
        put_at<int32_t>(bytes, 12, c.mode);
        // Each case gets its own file, named by its index in the table.
        const std::string p = dir.file(std::string("refused_") + std::to_string(&c - cases) + ".mrc");
        write_bytes(p, bytes);
        FILE* f = open_read(p);
        MRC_HEAD h;
        mrc_read_head(f, &h);
        const std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, p.c_str(), c.allow_longer), -1); });
        EXPECT_NE(out.find("Warning in function mrc_check_input_file(), file mrcfile on line "), std::string::npos) << out;
        // The message names the file and gives the reason.
        EXPECT_NE(out.find(p), std::string::npos) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        std::fclose(f);
    }
}

TEST(MrcInput, SizesWhoseByteCountExceeds64BitsAreRefused)
{
    TempDir dir;
    // 3 x (2^31 - 1) voxels of 4 bytes each: the byte count is past 64 bits.
    std::vector<unsigned char> b = raw_mrc(2147483647, 2147483647, 2147483647, 2, {});
    write_bytes(dir.file("huge.mrc"), b);
    FILE* f = open_read(dir.file("huge.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    EXPECT_EQ(mrc_get_data_bytes(&h), -1);
    std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, "huge.mrc", 1), -1); });
    EXPECT_NE(out.find("huge.mrc declares too much data"), std::string::npos) << out;
    out = stdout_of([&] { EXPECT_EQ(mrc_check_fsize(f, &h), -1); });
    EXPECT_NE(out.find("File size error!"), std::string::npos);
    h.mode = 4;
    // Mode 4, at 8 bytes per voxel, also gives -1.
    EXPECT_EQ(mrc_get_data_bytes(&h), -1);
    h.mode = 2;
    h.ny = 1024;
    h.nz = 2;
    // With ny = 1024 and nz = 2 the count fits: (2^31 - 1) * 1024 * 2 * 4 bytes.
    EXPECT_EQ(mrc_get_data_bytes(&h), int64_t(2147483647) * 1024 * 2 * 4);
    std::fclose(f);
}

TEST(MrcInput, LongerFileAcceptedOnlyWhenAllowed)
{
    TempDir dir;
    std::vector<unsigned char> b = raw_mrc(4, 4, 1, 2, pattern(2, 16));
    // Adds 100 bytes after the voxels.
    b.resize(b.size() + 100, 0xAB);
    write_bytes(dir.file("long.mrc"), b);
    FILE* f = open_read(dir.file("long.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    // With allow_longer 0 the extra bytes are refused; with 1 they are accepted.
    stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, "long.mrc", 0), -1); });
    EXPECT_EQ(mrc_check_input_file(f, &h, "long.mrc", 1), 0);
    std::vector<float> img(16);
    // Voxels are read at their place after the header, and the extra tail is ignored.
    EXPECT_EQ(mrc_read_slice(f, &h, 0, 'z', img.data()), 0);
    EXPECT_EQ(img[15], static_cast<float>(pattern(2, 16)[15]));
    std::fclose(f);
}

TEST(MrcInput, ShortReadsNeverLeavePreviousPixels)
{
    TempDir dir;
    for (int mode : MODES) {
        SCOPED_TRACE(mode);
        // Bytes per voxel of each mode.
        const int nx = 6, ny = 4, nz = 3, b = mode == 0 ? 1 : mode == 2 ? 4 : 2;
        const std::vector<double> v = pattern(mode, nx * ny * nz);
        std::vector<unsigned char> bytes = raw_mrc(nx, ny, nz, mode, v);
        const size_t keep = 1024 + (nx * ny + 5) * b;  // section 0 and five voxels of section 1
        bytes.resize(keep);
        const std::string p = dir.file("cut.mrc");
        write_bytes(p, bytes);
        FILE* f = open_read(p);
        MRC_HEAD h;
        mrc_read_head(f, &h);
        std::vector<float> buf(nx * ny * nz, 777.f);  // a previous micrograph's pixels
        std::string out = stdout_of([&] { EXPECT_EQ(mrc_read_all_nocheck(f, &h, buf.data()), -1); });
        EXPECT_NE(out.find("Warning in function mrc_read_all_nocheck(), file mrcfile"), std::string::npos);
        // The voxels on disk are read, the rest are set to zero, and -1 comes back with a warning.
        for (int i = 0; i < nx * ny + 5; ++i) ASSERT_EQ(buf[i], static_cast<float>(v[i]));
        for (size_t i = nx * ny + 5; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0.f) << i;

        std::vector<float> sec(nx * ny, 777.f);
        stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, 1, 'z', sec.data()), -1); });
        // Only the first five voxels of section 1 are on disk.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(sec[i], static_cast<float>(v[nx * ny + i]));
        for (int i = 5; i < nx * ny; ++i) ASSERT_EQ(sec[i], 0.f);
        std::fill(sec.begin(), sec.end(), 777.f);
        // Section 2 lies wholly past the end, so it reads as all zero.
        stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, 2, 'z', sec.data()), -1); });
        for (float x : sec) ASSERT_EQ(x, 0.f);
        std::vector<float> ys(nx * nz, 777.f);
        stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, 0, 'y', ys.data()), -1); });
        // y-slice 0 holds row y = 0 of each section at ys[z * nx + x]. Section 1's row has its
        // first five voxels; section 2's row has none.
        for (int x = 0; x < nx; ++x) EXPECT_EQ(ys[nx + x], x < 5 ? static_cast<float>(v[nx * ny + x]) : 0.f);
        for (int x = 0; x < nx; ++x) EXPECT_EQ(ys[2 * nx + x], 0.f);
        std::vector<float> xs(ny * nz, 777.f);
        // x-slice 3 holds x = 3 of each (y, z) at xs[z * ny + y]. Only (y 0, z 1), voxel nxy + 3,
        // is on disk.
        stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, 3, 'x', xs.data()), -1); });
        EXPECT_EQ(xs[ny], static_cast<float>(v[nx * ny + 3]));
        for (int i = ny + 1; i < ny * nz; ++i) ASSERT_EQ(xs[i], 0.f);
        // A section index outside the volume reads nothing from elsewhere.
        std::fill(sec.begin(), sec.end(), 777.f);
        stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, -1, 'z', sec.data()), -1); });
        // An out-of-range index returns -1 and zeroes the whole section.
        for (float x : sec) ASSERT_EQ(x, 0.f);
        std::fclose(f);
    }
}

// Float sections large enough to be read in parts by several threads read
// every voxel in place, whole or cut anywhere (inside a part, at a part's
// edge), and the stream goes on after them as after one plain read.
TEST(MrcInput, LargeFloatReadsInPartsReadEveryVoxel)
{
    TempDir dir;
    // 2048 x 2560 x 4 bytes is 20 MiB per section.
    const int nx = 2048, ny = 2560, nz = 2;  // 20 MiB per section
    const size_t nxy = size_t(nx) * ny;
    std::vector<double> v(nxy * nz);
    // Values repeat only after 100003 voxels and are integers within +-50000, which floats hold
    // exactly.
    for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 7919) % 100003) - 50000.0;
    const std::vector<unsigned char> whole = raw_mrc(nx, ny, nz, 2, v);
    // The cuts are: the whole file, two bytes into voxel 12345 of section 1, 8 MiB into section 0,
    // and exactly at the end of section 0.
    const size_t cuts[] = {whole.size(), 1024 + 4 * nxy + 4 * 12345 + 2, 1024 + (size_t(8) << 20), 1024 + 4 * nxy};
    for (const size_t keep : cuts) {
        SCOPED_TRACE(keep);
        const std::string p = dir.file("big.mrc");
        write_bytes(p, std::vector<unsigned char>(whole.begin(), whole.begin() + keep));
        FILE* f = open_read(p);
        MRC_HEAD h;
        mrc_read_head(f, &h);
        // A voxel cut part way is not counted and reads as zero.
        const size_t have = (keep - 1024) / 4;  // whole voxels in the file
        std::vector<float> all(nxy * nz, 777.f);
        stdout_of([&] { EXPECT_EQ(mrc_read_all_nocheck(f, &h, all.data()), keep == whole.size() ? 0 : -1); });
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(all[i], i < have ? static_cast<float>(v[i]) : 0.f) << i;
        std::vector<float> sec(nxy, 777.f);
        // Section 1 is checked the same way, with its index offset by nxy.
        stdout_of([&] { mrc_read_slice(f, &h, 1, 'z', sec.data()); });
        for (size_t i = 0; i < nxy; ++i)
            ASSERT_EQ(sec[i], nxy + i < have ? static_cast<float>(v[nxy + i]) : 0.f) << i;
        if (keep == whole.size()) {
            // The stream stands after the section: the next read finds the end.
            EXPECT_EQ(std::fgetc(f), EOF);
        }
        std::fclose(f);
    }
}

// The same reads where threads cannot be started (as under a process limit):
// the parts of the threads that did not start are read by the caller, and
// every voxel arrives, whole or cut anywhere.
TEST(MrcInput, LargeFloatReadsWithoutThreadsReadEveryVoxel)
{
    TempDir dir;
    // 2048 x 2048 x 4 bytes is 16 MiB per section.
    const int nx = 2048, ny = 2048, nz = 2;  // 16 MiB per section: four parts of a whole read
    const size_t nxy = size_t(nx) * ny;
    std::vector<double> v(nxy * nz);
    for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 7919) % 100003) - 50000.0;
    const std::vector<unsigned char> whole = raw_mrc(nx, ny, nz, 2, v);
    const int threads = omp_get_max_threads();
    // Four threads split the read into four parts; the caller's thread count is restored at the
    // end.
    omp_set_num_threads(4);
    for (int after : {0, 1, 2}) {
        for (const size_t keep : {whole.size(), 1024 + 4 * nxy + 4 * 12345 + 2}) {
            SCOPED_TRACE(std::to_string(after) + " threads start, " + std::to_string(keep) + " bytes");
            const std::string p = dir.file("big.mrc");
            write_bytes(p, std::vector<unsigned char>(whole.begin(), whole.begin() + keep));
            FILE* f = open_read(p);
            MRC_HEAD h;
            mrc_read_head(f, &h);
            const size_t have = (keep - 1024) / 4;
            std::vector<float> all(nxy * nz, 777.f);
            // Lets only `after` of the four thread starts succeed during this read. The call with
            // -1 lifts this before any assertion can stop the test.
            zk::fail_thread_start_after(after);
            int r = 99;
            stdout_of([&] { r = mrc_read_all_nocheck(f, &h, all.data()); });
            zk::fail_thread_start_after(-1);
            EXPECT_EQ(r, keep == whole.size() ? 0 : -1);
            for (size_t i = 0; i < all.size(); ++i)
                ASSERT_EQ(all[i], i < have ? static_cast<float>(v[i]) : 0.f) << i;
            std::fclose(f);
        }
    }
    omp_set_num_threads(threads);
}

TEST(MrcInput, UnsupportedModeReadsAsFailureNotSuccess)
{
    TempDir dir;
    // A mode 4 file with 0x11 in every data byte.
    std::vector<unsigned char> b(1024 + 4 * 4 * 8, 0x11);
    std::memset(b.data(), 0, 1024);
    put_at<int32_t>(b, 0, 4);
    put_at<int32_t>(b, 4, 4);
    put_at<int32_t>(b, 8, 1);
    put_at<int32_t>(b, 12, 4);
    write_bytes(dir.file("c.mrc"), b);
    FILE* f = open_read(dir.file("c.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    std::vector<float> buf(16, 777.f);
    std::string out = stdout_of([&] { EXPECT_EQ(mrc_read_all_nocheck(f, &h, buf.data()), -1); });
    EXPECT_NE(out.find("File type unknown!"), std::string::npos);
    // With an unsupported mode the buffer is left as zeros, not 777s, and -1 is returned.
    for (float x : buf) EXPECT_EQ(x, 0.f);
    std::fill(buf.begin(), buf.end(), 777.f);
    out = stdout_of([&] { EXPECT_EQ(mrc_read_all(f, &h, buf.data()), -1); });
    for (float x : buf) EXPECT_EQ(x, 0.f);
    std::fill(buf.begin(), buf.end(), 777.f);
    stdout_of([&] { EXPECT_EQ(mrc_read_slice(f, &h, 0, 'z', buf.data()), -1); });
    for (float x : buf) EXPECT_EQ(x, 0.f);
    std::fclose(f);
}

TEST(MrcInput, SizeTestOfTheCheckedWholeReader)
{
    TempDir dir;
    std::vector<unsigned char> b = raw_mrc(2, 2, 1, 2, {1, 2, 3, 4});
    // One byte past the declared length.
    b.push_back(0);
    write_bytes(dir.file("plus1.mrc"), b);
    const std::string p = dir.file("plus1.mrc");
    // The checked reader tests the size first and ends the run with code 1 on a mismatch.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            FILE* f = std::fopen(p.c_str(), "r");
            MRC_HEAD h;
            mrc_read_head(f, &h);
            float out[4];
            mrc_read_all(f, &h, out);
        },
        testing::ExitedWithCode(1),
        "File size 1041  4 xyz 16Warning in function mrc_check_fsize\\(\\), file mrcfile on line [0-9]+: File size "
        "error!!\nError in function mrc_read_all\\(\\), file mrcfile on line [0-9]+: File size error!! Exit now!");
    FILE* f = open_read(p);
    MRC_HEAD h;
    mrc_read_head(f, &h);
    float out[4];
    // The unchecked reader accepts the extra byte and reads all four voxels.
    EXPECT_EQ(mrc_read_all_nocheck(f, &h, out), 0);
    EXPECT_EQ(out[3], 4.f);
    std::fclose(f);
}

// ---------------------------------------------------------------- 64-bit offsets

TEST(MrcLarge, SectionsBeyondTwoGigabytesOfASparseFile)
{
    TempDir dir;
    // 4096 x 4096 x 128 bytes: 2^31 voxels; the last section starts past 2^31 bytes.
    const int nx = 4096, ny = 4096, nz = 128;
    const int64_t nxy = int64_t(nx) * ny;
    const std::string p = dir.file("big.mrc");
    std::vector<unsigned char> head = raw_mrc(nx, ny, nz, 0, {});
    write_bytes(p, head);
    const int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file to its full length without writing data, so the 2 GiB of voxels
    // never has to be written.
    ASSERT_EQ(ftruncate(fd, 1024 + nxy * nz), 0);
    // A few marked voxels in the last section.
    const int64_t last = 1024 + nxy * (nz - 1);
    const unsigned char mark[4] = {200, 201, 202, 203};
    // Four marked bytes at x = 7 to 10 in row y = 5.
    ASSERT_EQ(pwrite(fd, mark, 4, last + 5 * nx + 7), 4);
    close(fd);

    EXPECT_EQ(get_mrcf_dim_size(p.c_str(), "xyz"), int64_t(1) << 31);
    FILE* f = open_read(p);
    MRC_HEAD h;
    mrc_read_head(f, &h);
    EXPECT_EQ(mrc_get_data_bytes(&h), int64_t(1) << 31);
    EXPECT_EQ(mrc_check_fsize(f, &h), 0);
    EXPECT_EQ(mrc_check_input_file(f, &h, p.c_str(), 0), 0);
    std::vector<float> sec(nxy, -1.f);
    EXPECT_EQ(mrc_read_slice(f, &h, nz - 1, 'z', sec.data()), 0);
    EXPECT_EQ(sec[5 * nx + 7], 200.f);
    EXPECT_EQ(sec[5 * nx + 10], 203.f);
    // x = 6 lies before the mark and reads 0 from the unwritten part of the file.
    EXPECT_EQ(sec[5 * nx + 6], 0.f);
    float px = 0.f;
    // (9, 5, nz - 1) is the third marked byte, 202.
    EXPECT_EQ(mrc_read_pixel(&px, f, &h, 9, 5, nz - 1), 0);
    EXPECT_EQ(px, 202.f);
    std::vector<float> col(int64_t(ny) * nz, -1.f);  // y-slice: row 5 of every section
    std::vector<float> row(int64_t(nx) * nz, -1.f);
    EXPECT_EQ(mrc_read_slice(f, &h, 5, 'y', row.data()), 0);
    // y-slice 5 holds row 5 of section nz - 1 starting at (nz - 1) * nx, so x = 8 reads 201.
    EXPECT_EQ(row[int64_t(nz - 1) * nx + 8], 201.f);
    std::fclose(f);
}

// ---------------------------------------------------------------- real files

namespace {

struct RealFile {
    const char* rel;
    int nx, ny, nz;
};

void check_real_file(const RealFile& r)
{
    SCOPED_TRACE(r.rel);
    const std::string p = testdata(r.rel);
    const std::vector<unsigned char> b = read_bytes(p);
    const RawHead raw = raw_head(b);
    FILE* f = open_read(p);
    MRC_HEAD h;
    EXPECT_EQ(mrc_read_head(f, &h), 0);
    EXPECT_EQ(h.nx, r.nx);
    EXPECT_EQ(h.ny, r.ny);
    EXPECT_EQ(h.nz, r.nz);
    EXPECT_EQ(h.mode, 2);
    EXPECT_EQ(h.amin, raw.amin);
    EXPECT_EQ(h.amax, raw.amax);
    EXPECT_EQ(std::memcmp(h.map, "MAP", 3), 0);
    EXPECT_EQ(mrc_check_input_file(f, &h, p.c_str(), 0), 0);
    const size_t nxy = size_t(r.nx) * r.ny, n = nxy * r.nz;
    std::vector<float> all(n, 777.f);
    // A single section is read with the slice reader, several with the whole reader.
    if (r.nz == 1) EXPECT_EQ(mrc_read_slice(f, &h, 0, 'z', all.data()), 0);
    else EXPECT_EQ(mrc_read_all_nocheck(f, &h, all.data()), 0);
    // Each voxel equals the float at its plain offset in the file.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(all[i], static_cast<float>(raw_voxel(b, 2, i))) << i;
    std::vector<float> sec(nxy);
    EXPECT_EQ(mrc_read_slice(f, &h, r.nz - 1, 'z', sec.data()), 0);
    // The last section, read alone, matches its part of the whole read.
    for (size_t i = 0; i < nxy; ++i) ASSERT_EQ(sec[i], all[(r.nz - 1) * nxy + i]);
    std::fclose(f);
}

} // namespace

TEST(MrcRealFiles, StacksAndMicrographsFromOtherPrograms)
{
    const RealFile files[] = {{"stacks/relion31.mrcs", 256, 256, 5},
                              {"stacks/empiar_10076_7.mrc", 320, 320, 7},
                              {"micrographs/Ucsf_stack_1142_DW.mrc", 959, 927, 1},
                              {"micrographs/rings_ds8.mrc", 512, 512, 1}};
    int seen = 0;
    for (const RealFile& r : files)
        if (testdata_has(r.rel)) {
            check_real_file(r);
            ++seen;
        }
    // The test is skipped only when none of the four files is found.
    if (seen == 0) GTEST_SKIP() << "no test data at " << ZENK_TESTDATA_DIR;
}

TEST(MrcRealFiles, HeaderQuirksOfRealFiles)
{
    if (!testdata_has("stacks/relion31.mrcs") || !testdata_has("micrographs/Ucsf_stack_1142_DW.mrc"))
        GTEST_SKIP() << "no test data";
    const std::vector<unsigned char> rb = read_bytes(testdata("stacks/relion31.mrcs"));
    // relion31.mrcs has no stamp on disk, but get_mrcf_head stamps the record in memory.
    ASSERT_NE(std::string(reinterpret_cast<const char*>(&rb[208]), 3), "MAP");  // no stamp on disk
    MRC_HEAD* h = get_mrcf_head(testdata("stacks/relion31.mrcs").c_str());
    EXPECT_EQ(std::memcmp(h->map, "MAP ", 4), 0);
    // The header statistics are taken as stored, not recomputed.
    EXPECT_EQ(h->amin, -1.f);
    EXPECT_EQ(h->amax, -2.f);
    EXPECT_EQ(h->amean, -3.f);
    std::free(h);
    h = get_mrcf_head(testdata("micrographs/Ucsf_stack_1142_DW.mrc").c_str());
    EXPECT_EQ(h->amin, 0.f);
    EXPECT_EQ(h->amax, 0.f);
    EXPECT_EQ(h->amean, 0.f);
    // Width 959 is odd.
    EXPECT_EQ(mrc_check_even_size(h), -1);  // odd width
    char out[1024];
    set_outname_by_suffix(out, testdata("micrographs/Ucsf_stack_1142_DW.mrc").c_str(), ".ctf");
    // The .mrc suffix is replaced by .ctf, keeping the same directory.
    EXPECT_EQ(std::string(out), testdata("micrographs/Ucsf_stack_1142_DW.ctf"));
    std::free(h);
}

// MRC2014 files may carry an extended header of NSYMBT bytes (the 32-bit word
// at byte 92) between the 1024-byte header and the voxels.
std::vector<unsigned char> with_extended_header(std::vector<unsigned char> b, int32_t next, size_t stored)
{
    // next is the length the header declares, while stored is the number of 0xAB bytes inserted
    // after the header. Different values build a header that disagrees with its file.
    put_at<int32_t>(b, 92, next);
    b.insert(b.begin() + 1024, stored, 0xAB);
    return b;
}

TEST(MrcExtendedHeader, DataStartAfterTheExtensionEverywhere)
{
    TempDir dir;
    const int nx = 3, ny = 2, nz = 2;
    const std::vector<double> vox = pattern(2, nx * ny * nz);
    write_bytes(dir.file("ext.mrc"), with_extended_header(raw_mrc(nx, ny, nz, 2, vox), 200, 200));
    FILE* f = open_read(dir.file("ext.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    EXPECT_EQ(h.next, 200);
    // The data start at 1024 + 200 = 1224.
    EXPECT_EQ(mrc_get_data_offset(&h), 1224);
    MRC_HEAD big = h;
    big.next = 2147483647;
    // The offset is formed in 64 bits, so 1024 + (2^31 - 1) does not overflow.
    EXPECT_EQ(mrc_get_data_offset(&big), 1024 + int64_t(2147483647));
    // The length checks count the extension: exact length passes both.
    EXPECT_EQ(mrc_check_input_file(f, &h, "ext.mrc", 0), 0);
    EXPECT_EQ(mrc_check_fsize(f, &h), 0);
    std::vector<float> all(nx * ny * nz, -1.f), z1(nx * ny), y1(nx * nz), x2(ny * nz);
    EXPECT_EQ(mrc_read_all_nocheck(f, &h, all.data()), 0);
    for (int i = 0; i < nx * ny * nz; ++i) EXPECT_EQ(all[i], static_cast<float>(vox[i])) << i;
    EXPECT_EQ(mrc_read_slice(f, &h, 1, 'z', z1.data()), 0);
    EXPECT_EQ(mrc_read_slice(f, &h, 1, 'y', y1.data()), 0);
    EXPECT_EQ(mrc_read_slice(f, &h, 2, 'x', x2.data()), 0);
    for (int i = 0; i < nx * ny; ++i) EXPECT_EQ(z1[i], static_cast<float>(vox[nx * ny + i]));
    const int yi[] = {3, 4, 5, 9, 10, 11}, xi[] = {2, 5, 8, 11};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y1[i], static_cast<float>(vox[yi[i]]));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(x2[i], static_cast<float>(vox[xi[i]]));
    float px = 0.f;
    EXPECT_EQ(mrc_read_pixel(&px, f, &h, 1, 1, 1), 0);
    // (1, 1, 1) is voxel 1 + 3 + 6 = 10.
    EXPECT_EQ(px, static_cast<float>(vox[10]));
    std::fclose(f);
}

TEST(MrcExtendedHeader, MissingOrNegativeExtensionIsRefused)
{
    TempDir dir;
    const std::vector<double> vox = pattern(2, 16);
    // The header declares 200 extension bytes the file does not hold.
    write_bytes(dir.file("cut.mrc"), with_extended_header(raw_mrc(4, 4, 1, 2, vox), 200, 0));
    write_bytes(dir.file("neg.mrc"), with_extended_header(raw_mrc(4, 4, 1, 2, vox), -8, 0));
    // Found by fuzzing: the largest length, whose offset needs 64 bits.
    write_bytes(dir.file("max.mrc"), with_extended_header(raw_mrc(4, 4, 1, 2, vox), 2147483647, 0));
    for (const char* name : {"cut.mrc", "neg.mrc", "max.mrc"}) {
        FILE* f = open_read(dir.file(name));
        MRC_HEAD h;
        mrc_read_head(f, &h);
        // The input check refuses all three files and names each one.
        const std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, name, 1), -1) << name; });
        EXPECT_NE(out.find(name), std::string::npos) << out;
        // The size test alone counts a negative length as none.
        int fsize_ok = 99;
        stdout_of([&] { fsize_ok = mrc_check_fsize(f, &h); });
        EXPECT_EQ(fsize_ok, std::string(name) == "neg.mrc" ? 0 : -1) << name;
        std::fclose(f);
    }
}

// The header's data and its extended header together declare more bytes
// than a signed 64-bit length holds (each alone fits): the length check must
// not wrap around to a small number and pass a 1024-byte file as long
// enough. It is refused as truncated, with the length it declares.
TEST(MrcExtendedHeader, DeclaredLengthPast64BitsIsTruncated)
{
    TempDir dir;
    // With these sizes the data alone fit a signed 64-bit length, as the asserts below confirm,
    // but 1024 + next + data does not.
    const int32_t nx = 268435459, ny = 4, nz = 2147483624, next = 2147483647;
    std::vector<unsigned char> b = raw_mrc(nx, ny, nz, 2, {});
    put_at<int32_t>(b, 92, next);
    ASSERT_EQ(b.size(), 1024u);
    const std::string p = dir.file("overflow.mrc");
    write_bytes(p, b);
    // The declared length in 128-bit arithmetic.
    const unsigned __int128 data = (unsigned __int128)nx * ny * nz * 4;
    const unsigned __int128 length = 1024 + (unsigned __int128)next + data;
    ASSERT_LE(data, (unsigned __int128)INT64_MAX);
    ASSERT_GT(length, (unsigned __int128)INT64_MAX);
    ASSERT_LT(length, (unsigned __int128)UINT64_MAX);
    const std::string declared = std::to_string((unsigned long long)length);

    FILE* f = open_read(p);
    MRC_HEAD h;
    mrc_read_head(f, &h);
    // mrc_get_data_bytes returns the data length alone, which fits.
    EXPECT_EQ(mrc_get_data_bytes(&h), (int64_t)data);
    for (int allow_longer = 0; allow_longer <= 1; ++allow_longer) {
        const std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_input_file(f, &h, p.c_str(), allow_longer), -1); });
        // The message gives the file's real 1024 bytes and the full declared length, for both
        // values of allow_longer.
        EXPECT_NE(out.find("MRC file " + p + " is truncated: 1024 bytes, its header declares " + declared + "; skipped"),
                  std::string::npos)
            << out;
    }
    const std::string out = stdout_of([&] { EXPECT_EQ(mrc_check_fsize(f, &h), -1); });
    EXPECT_NE(out.find("File size error!"), std::string::npos) << out;
    std::fclose(f);
}

// Voxel offsets are formed in checked steps: a voxel whose offset is past
// 64 bits, or lies before the data (a negative coordinate), reads as a failed
// read, never as some other byte of the file; a volume whose voxel count is
// past 64 bits reads nothing and touches no value.
TEST(MrcData, OffsetsOutsideTheDataReadNothing)
{
    TempDir dir;
    const int32_t big = 2147483647;
    // Declares (2^31 - 1)^3 float voxels but holds four.
    std::vector<unsigned char> b = raw_mrc(big, big, big, 2, std::vector<double>(4, 5.0));
    write_bytes(dir.file("huge.mrc"), b);
    write_bytes(dir.file("small.mrc"), raw_mrc(2, 2, 1, 2, {1.0, 2.0, 3.0, 4.0}));
    struct Case {
        const char* file;
        int x, y, z;
    };
    // The huge file's coordinates put the offset past 64 bits; the small file's negative
    // coordinates put it before the data.
    const Case pixels[] = {
        {"huge.mrc", big - 1, big - 1, big - 1}, {"huge.mrc", 0, 0, big - 1}, {"small.mrc", -1, 0, 0},
        {"small.mrc", 0, -1, 0}, {"small.mrc", 0, 0, -1},
    };
    for (const Case& c : pixels) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.x) + " " + std::to_string(c.y) + " " +
                     std::to_string(c.z));
        FILE* f = open_read(dir.file(c.file));
        MRC_HEAD h;
        mrc_read_head(f, &h);
        float px = 777.f;
        const std::string out = stdout_of([&] { EXPECT_EQ(mrc_read_pixel(&px, f, &h, c.x, c.y, c.z), -1); });
        EXPECT_NE(out.find("Reading file failed!"), std::string::npos) << out;
        // A failed pixel read leaves the value untouched.
        EXPECT_EQ(px, 777.f);
        std::vector<float> row(2, 777.f);
        EXPECT_EQ(mrc_read_sub_area(f, &h, row.data(), c.x, c.y, c.z, 2, 1, 1), -1);
        // The sub-area read of a 2 x 1 x 1 block returns -1 and sets both values to zero.
        EXPECT_EQ(row, std::vector<float>(2, 0.f));
        std::fclose(f);
    }
    FILE* f = open_read(dir.file("huge.mrc"));
    MRC_HEAD h;
    mrc_read_head(f, &h);
    std::vector<float> buf(4, 777.f);
    const std::string out = stdout_of([&] { EXPECT_EQ(mrc_read_all_nocheck(f, &h, buf.data()), -1); });
    EXPECT_NE(out.find("Warning in function mrc_read_all_nocheck(), file mrcfile"), std::string::npos) << out;
    EXPECT_NE(out.find("Reading file failed!"), std::string::npos) << out;
    // The whole read of the huge volume fails before writing anything, so all four 777s stay.
    EXPECT_EQ(buf, std::vector<float>(4, 777.f));
    std::fclose(f);
    // The small file's voxels themselves read as before.
    f = open_read(dir.file("small.mrc"));
    mrc_read_head(f, &h);
    float px = 0.f;
    // (1, 1, 0) in the 2 x 2 image is the fourth voxel, 4.
    EXPECT_EQ(mrc_read_pixel(&px, f, &h, 1, 1, 0), 0);
    EXPECT_EQ(px, 4.f);
    std::fclose(f);
}

TEST(MrcExtendedHeader, WrittenHeadersDeclareNoExtensionButPatchingKeepsIt)
{
    TempDir dir;
    MRC_HEAD h;
    mrc_init_head(&h);
    mrc_set_head_xyz(&h, 2, 2, 1);
    // The caller's header declares 512 extension bytes.
    h.next = 512;
    const float data[4] = {1, 2, 3, 4};
    mrcf_write_head_data(dir.file("out.mrc").c_str(), &h, data);
    EXPECT_EQ(h.next, 512);  // the caller's record is left as it was
    const std::vector<unsigned char> b = read_bytes(dir.file("out.mrc"));
    ASSERT_EQ(b.size(), 1040u);
    // The written header declares no extension, and the voxels start right after it at 1024.
    EXPECT_EQ(get_at<int32_t>(b, 92), 0);
    EXPECT_EQ(get_at<float>(b, 1024), 1.f);

    // Recomputing the statistics of a file with an extension reads the voxels
    // after it and keeps the extension's length.
    const std::vector<double> vox = {5, 6, 7, 8};
    // 64 extension bytes are declared and 64 are stored.
    write_bytes(dir.file("ext.mrc"), with_extended_header(raw_mrc(2, 2, 1, 2, vox), 64, 64));
    stdout_of([&] { mrcf_update_head(dir.file("ext.mrc").c_str()); });
    const std::vector<unsigned char> e = read_bytes(dir.file("ext.mrc"));
    EXPECT_EQ(get_at<int32_t>(e, 92), 64);
    EXPECT_EQ(get_at<float>(e, 76), 5.f);
    EXPECT_EQ(get_at<float>(e, 80), 8.f);
    // The statistics of 5, 6, 7 and 8: min 5, max 8, mean 6.5.
    EXPECT_EQ(get_at<float>(e, 84), 6.5f);
}

TEST(MrcInput, OnlyRegularFilesAreOpenedForReading)
{
    TempDir dir;
    // A FIFO with no writer, which a plain open for reading would wait on.
    mkfifo(dir.file("fifo.mrc").c_str(), 0600);
    mkdir(dir.file("dir.mrc").c_str(), 0700);
    write_bytes(dir.file("ok.mrc"), raw_mrc(2, 2, 1, 2, pattern(2, 4)));
    // Neither a FIFO without a writer nor a directory is opened (nothing waits).
    for (const char* name : {"fifo.mrc", "dir.mrc", "missing.mrc", "/dev/null"}) {
        const std::string p = name[0] == '/' ? std::string(name) : dir.file(name);
        // fopen_regular_read opens only regular files, and is_regular_file answers 0 for the same
        // paths, including one that does not exist.
        EXPECT_EQ(fopen_regular_read(p.c_str()), nullptr) << name;
        EXPECT_EQ(is_regular_file(p.c_str()), 0) << name;
        // get_mrcf_head ends the run with a message when it cannot open the path.
        ASSERT_DEATH({ stdout_to_stderr(); get_mrcf_head(p.c_str()); }, "Cannot open file .*Permission denied or wrong file name");
    }
    FILE* f = fopen_regular_read(dir.file("ok.mrc").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(is_regular_file(dir.file("ok.mrc").c_str()), 1);
    std::fclose(f);
}
