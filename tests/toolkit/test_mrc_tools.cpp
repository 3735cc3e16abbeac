// The MRC file tools: spectra against a direct double-precision DFT,
// section round trips, the mass-centre report, and the refusals that keep an
// input intact. Files are written and read back byte by byte, independently
// of the program's header record.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../io/io_test_util.h"
#include "toolkit/mrc_tools.h"

using namespace iotest;

namespace {

// Pi in double precision, for the angles of the reference transform.
const double kPi = 3.14159265358979323846;

// Uniform values in [-1, 1] from a seeded generator, so every run writes the same images.
std::vector<double> random_image(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = u(rng);
    for (auto& x : v) x = (double)(float)x;   // exactly representable in the file
    return v;
}

// Unnormalised forward DFT of an nx x ny image, element (kx, ky) for
// kx <= nx/2: sum of v(x, y) exp(-2 pi i (kx x / nx + ky y / ny)).
std::complex<double> dft(const std::vector<double>& v, int nx, int ny, int kx, int ky)
{
    std::complex<double> s = 0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            // The products kx * x and ky * y are formed in double before the division by the size,
            // so the angle keeps full precision.
            const double a = -2 * kPi * ((double)kx * x / nx + (double)ky * y / ny);
            s += v[(size_t)y * nx + x] * std::complex<double>(std::cos(a), std::sin(a));
        }
    return s;
}

// Calls a main-style tool as tool(3, {"tool", in, out}). The strings are local copies, so the char
// pointers stay valid and writable for the whole call, and argv ends with the null entry at
// argv[argc].
int run_argv_tool(int (*tool)(int, char**), const std::string& in, const std::string& out)
{
    std::string a0 = "tool", a1 = in, a2 = out;
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    return tool(3, argv);
}

// Reads the first n voxels of a float (mode 2) file and widens them to double, so they compare
// directly with random_image output.
std::vector<double> voxels(const std::vector<unsigned char>& b, size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = raw_voxel(b, 2, i);
    return v;
}

} // namespace

// Only the first section is transformed: the 2-section input yields one (nx/2 + 1) x ny section in
// mode 4, each pixel a real float and an imaginary float, equal to conj(DFT) / sqrt(nx * ny).
TEST(MrcSpectrumTools, ComplexSpectrumIsScaledConjugateOfDirectDft)
{
    TempDir dir;
    const int nx = 6, ny = 4;
    const auto img = random_image(nx * ny, 3);
    // raw_mrc takes nx, ny, nz, the mode and the voxels; the lambda stacks the image twice to make
    // nz = 2.
    write_bytes(dir.file("in.mrc"), raw_mrc(nx, ny, 2, 2, [&] {
        auto two = img;
        two.insert(two.end(), img.begin(), img.end());
        return two;
    }()));
    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_2d, dir.file("in.mrc"), dir.file("out.mrc")), 0);
    const auto b = read_bytes(dir.file("out.mrc"));
    const RawHead h = raw_head(b);
    EXPECT_EQ(h.nx, nx / 2 + 1);
    EXPECT_EQ(h.ny, ny);
    EXPECT_EQ(h.nz, 1);
    EXPECT_EQ(h.mode, 4);
    // A 1024-byte header plus 8 bytes per complex pixel: for 6 x 4 that is 1024 + 8 * 4 * 4 = 1152
    // bytes.
    ASSERT_EQ(b.size(), 1024u + 8u * (nx / 2 + 1) * ny);
    double amax = 0, amin = 1e30, asum = 0;
    // The scale is sqrt(6 * 4), about 4.90, and it divides every reference coefficient.
    const double s = std::sqrt((double)nx * ny);
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx <= nx / 2; ++kx) {
            const auto ref = std::conj(dft(img, nx, ny, kx, ky)) / s;
            // Row ky holds nx/2 + 1 complex pixels of 8 bytes each; the imaginary float follows
            // the real one at offset +4.
            const size_t off = 1024 + 8 * ((size_t)ky * (nx / 2 + 1) + kx);
            EXPECT_NEAR(get_at<float>(b, off), ref.real(), 1e-5) << kx << "," << ky;
            EXPECT_NEAR(get_at<float>(b, off + 4), ref.imag(), 1e-5) << kx << "," << ky;
            amax = std::max(amax, std::abs(ref));
            amin = std::min(amin, std::abs(ref));
            asum += std::abs(ref);
        }
    // The statistics are those of the amplitudes written.
    EXPECT_NEAR(h.amax, amax, 1e-5);
    EXPECT_NEAR(h.amin, amin, 1e-5);
    EXPECT_NEAR(h.amean, asum / ((nx / 2 + 1) * ny), 1e-5);
}

// A constant image has all its energy at (0, 0): 16 ones sum to 16, and dividing by sqrt(16) gives
// 4.
TEST(MrcSpectrumTools, OnesGiveOnlyTheZeroFrequency)
{
    TempDir dir;
    write_bytes(dir.file("in.mrc"), raw_mrc(4, 4, 1, 2, std::vector<double>(16, 1.0)));
    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_2d, dir.file("in.mrc"), dir.file("out.mrc")), 0);
    const auto b = read_bytes(dir.file("out.mrc"));
    EXPECT_EQ(get_at<float>(b, 1024), 4.0f);
    EXPECT_EQ(get_at<float>(b, 1028), 0.0f);
    // The conjugate turns a zero imaginary part into -0, which compares equal to 0 but has its
    // sign bit set.
    EXPECT_TRUE(std::signbit(get_at<float>(b, 1028)));
    // The remaining 22 floats of the 3 x 4 complex grid, at 2 floats per pixel, must be zero up to
    // sign, hence fabs.
    for (size_t i = 2; i < 3 * 4 * 2; ++i) EXPECT_EQ(std::fabs(get_at<float>(b, 1024 + 4 * i)), 0.0f) << i;
    EXPECT_EQ(raw_head(b).amax, 4.0f);
    EXPECT_EQ(raw_head(b).amin, 0.0f);
}

// The amplitude tools write ln |DFT| without normalisation, as real floats with the rows rolled by
// ny / 2. The stack tool must give three times the single value for three identical sections.
TEST(MrcSpectrumTools, LogAmplitudeRowsAreCentredAndStackSumsSections)
{
    TempDir dir;
    const int nx = 8, ny = 6, nxh = nx / 2 + 1;
    const auto img = random_image(nx * ny, 7);
    write_bytes(dir.file("one.mrc"), raw_mrc(nx, ny, 1, 2, img));
    std::vector<double> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), img.begin(), img.end());
    write_bytes(dir.file("three.mrc"), raw_mrc(nx, ny, 3, 2, three));

    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_amp_2d, dir.file("one.mrc"), dir.file("amp.mrc")), 0);
    ASSERT_EQ(run_argv_tool(mrcf_2ds_fft_r2c_amp_ave, dir.file("three.mrc"), dir.file("ave.mrc")), 0);
    const auto amp = read_bytes(dir.file("amp.mrc"));
    const auto ave = read_bytes(dir.file("ave.mrc"));
    for (const auto* b : {&amp, &ave}) {
        const RawHead h = raw_head(*b);
        EXPECT_EQ(h.nx, nxh);
        EXPECT_EQ(h.ny, ny);
        EXPECT_EQ(h.nz, 1);
        EXPECT_EQ(h.mode, 2);
    }
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nxh; ++kx) {
            const double ref = std::log(std::abs(dft(img, nx, ny, kx, ky)));
            // Centring moves row ky to (ky + ny/2) mod ny: for ny = 6, ky = 0 lands on row 3 and
            // ky = 3 on row 0; columns stay where they are.
            const size_t j = (size_t)((ky + ny / 2) % ny) * nxh + kx;   // centred row
            EXPECT_NEAR(raw_voxel(amp, 2, j), ref, 2e-4) << kx << "," << ky;
            // The tolerance is tripled along with the value.
            EXPECT_NEAR(raw_voxel(ave, 2, j), 3 * ref, 6e-4) << kx << "," << ky;
        }
}

// An image of pixels near 2^64 (1.8e19), whose transform's squares pass the
// float range: the log amplitudes are ln |DFT| of the image in double
// precision, the complex spectrum's head gives the largest and the mean
// amplitude of the direct transform (within float rounding).
TEST(MrcSpectrumTools, SpectraOfAHugeImageMatchTheDirectDft)
{
    TempDir dir;
    const int nx = 8, ny = 6, nxh = nx / 2 + 1;
    auto img = random_image(nx * ny, 9);
    for (double& v : img) v = std::ldexp(v, 64);   // exact: a power of two
    write_bytes(dir.file("huge.mrc"), raw_mrc(nx, ny, 1, 2, img));
    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_amp_2d, dir.file("huge.mrc"), dir.file("amp.mrc")), 0);
    // Both tools read the same huge file; only the header statistics of the complex tool are
    // checked, against the reference amplitudes divided by sqrt(nx * ny).
    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_2d, dir.file("huge.mrc"), dir.file("r2c.mrc")), 0);
    const auto amp = read_bytes(dir.file("amp.mrc"));
    const RawHead r2c = raw_head(read_bytes(dir.file("r2c.mrc")));
    double amax = 0, asum = 0;
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nxh; ++kx) {
            const double a = std::abs(dft(img, nx, ny, kx, ky));
            const size_t j = (size_t)((ky + ny / 2) % ny) * nxh + kx;   // centred row
            EXPECT_NEAR(raw_voxel(amp, 2, j), std::log(a), 2e-4) << kx << "," << ky;
            amax = std::max(amax, a);
            asum += a;
        }
    const double s = std::sqrt((double)nx * ny);
    // The tolerance is relative: with pixels of order 1e19 no absolute bound could pass, so 1e-6
    // of the largest amplitude is allowed.
    EXPECT_NEAR(r2c.amax, amax / s, 1e-6 * amax / s);
    EXPECT_NEAR(r2c.amean, asum / s / (nxh * ny), 1e-6 * amax / s);
}

// The tiled tool works in 512 x 512 tiles, as its refusal text states; a 768 x 512 image yields
// one log-amplitude section of 512 / 2 + 1 = 257 by 512.
TEST(MrcSpectrumTools, TiledSpectrumNeedsATileSizedImage)
{
    TempDir dir;
    write_bytes(dir.file("big.mrc"), raw_mrc(768, 512, 1, 2, random_image(768 * 512, 1)));
    ASSERT_EQ(run_argv_tool(mrcf_2ds_fft_r2c_amp_ave3, dir.file("big.mrc"), dir.file("ave3.mrc")), 0);
    const RawHead h = raw_head(read_bytes(dir.file("ave3.mrc")));
    EXPECT_EQ(h.nx, 257);
    EXPECT_EQ(h.ny, 512);
    EXPECT_EQ(h.nz, 1);
    EXPECT_EQ(h.mode, 2);
    // 1024 + 4 * 257 * 512 = 527,360 bytes: one float section and nothing beyond it.
    EXPECT_EQ(file_size(dir.file("ave3.mrc")), 1024 + 4 * 257 * 512);

    write_bytes(dir.file("small.mrc"), raw_mrc(256, 256, 1, 2, random_image(256 * 256, 2)));
    // Death tests match their pattern against the child's stderr; stdout_to_stderr runs first in
    // the child, before the tool prints its refusal.
    EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_2ds_fft_r2c_amp_ave3, dir.file("small.mrc"), dir.file("x.mrc"))),
                testing::ExitedWithCode(1), "smaller than the 512 x 512 tile");
}

TEST(MrcSpectrumTools, RefusalsEndWithStatusOne)
{
    TempDir dir;
    // A valid 8 x 8 float file; its bytes are compared at the end to show that no refusal changed
    // it.
    const auto good = raw_mrc(8, 8, 1, 2, random_image(64, 5));
    write_bytes(dir.file("in.mrc"), good);
    write_bytes(dir.file("odd.mrc"), raw_mrc(7, 8, 1, 2, random_image(56, 5)));
    auto short_file = good;
    // The header plus 100 bytes, well short of the 256 data bytes the header declares.
    short_file.resize(1024 + 100);
    write_bytes(dir.file("short.mrc"), short_file);
    // A whole complex file (8 bytes a pixel): refused for its mode alone.
    auto complex_file = raw_mrc(8, 8, 1, 2, std::vector<double>(128, 0.0));
    // Byte 12 is the MRC mode word. 128 float zeros make exactly 64 pixels of 8 bytes, so the mode
    // alone makes this file unusable.
    put_at<int32_t>(complex_file, 12, 4);
    write_bytes(dir.file("complex.mrc"), complex_file);
    // A link to the input: the output must be recognised as the input through the link, not only
    // by its name.
    ASSERT_EQ(symlink(dir.file("in.mrc").c_str(), dir.file("link.mrc").c_str()), 0);

    // Too few arguments: the tool's open-failure text.
    std::string a0 = "tool", a1 = dir.file("in.mrc");
    char* argv[] = {&a0[0], &a1[0], nullptr};
    // With argc 2 the tool has no output name; any exit-1 message is accepted.
    EXPECT_EXIT(mrcf_fft_r2c_amp_2d(2, argv), testing::ExitedWithCode(1), "");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_fft_r2c_2d(2, argv)), testing::ExitedWithCode(1),
                "Cannot open file strike any key exit!");
    // Odd width: the even-size text, and an earlier output left as it was.
    write_text(dir.file("o.mrc"), "earlier output");
    EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_fft_r2c_amp_2d, dir.file("odd.mrc"), dir.file("o.mrc"))),
                testing::ExitedWithCode(1),
                "Error in fuction 'mrcf_fft_r2c_amp_2d\\(\\)'! image size must be even in both directon!");
    EXPECT_EQ(file_size(dir.file("o.mrc")), 14);
    // Short or unreadable input, and an output that is the input by name or link.
    for (const char* bad : {"short.mrc", "complex.mrc"})
        EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_2ds_fft_r2c_amp_ave, dir.file(bad), dir.file("o2.mrc"))),
                    testing::ExitedWithCode(1), "cannot use MRC file")
            << bad;
    for (const char* out : {"in.mrc", "link.mrc"})
        EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_fft_r2c_2d, dir.file("in.mrc"), dir.file(out))),
                    testing::ExitedWithCode(1),
                    "would destroy the input")
            << out;
    // The input is still byte for byte as written after every refusal above.
    EXPECT_EQ(read_bytes(dir.file("in.mrc")), good);
    // A write that cannot land is a failure, not success.
    EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_fft_r2c_2d, dir.file("in.mrc"), "/dev/full")),
                testing::ExitedWithCode(1),
                "writing file /dev/full failed");
}

// flipyz swaps the y and z axes, and output section y is the input's y-slice, (x, z) to v(x, y,
// z), sampled every 7th y and 3rd x. upsidedown reverses the section order. Each tool is its own
// inverse, so applying it twice must give back the volume exactly.
TEST(MrcSectionTools, FlipAndReverseTwiceRestoreTheVolume)
{
    TempDir dir;
    const int nx = 10, ny = 20, nz = 5;
    const auto vol = random_image((size_t)nx * ny * nz, 11);
    write_bytes(dir.file("v.mrc"), raw_mrc(nx, ny, nz, 2, vol));

    ASSERT_EQ(mrcf_flipyz(dir.file("v.mrc").c_str(), dir.file("f.mrc").c_str()), 0);
    const auto f = read_bytes(dir.file("f.mrc"));
    EXPECT_EQ(raw_head(f).ny, nz);
    EXPECT_EQ(raw_head(f).nz, ny);
    // Section y of the output is the input's y-slice: (x, z) -> v(x, y, z).
    for (int y = 0; y < ny; y += 7)
        for (int z = 0; z < nz; ++z)
            for (int x = 0; x < nx; x += 3)
                EXPECT_EQ(raw_voxel(f, 2, ((size_t)y * nz + z) * nx + x), vol[((size_t)z * ny + y) * nx + x]);
    ASSERT_EQ(mrcf_flipyz(dir.file("f.mrc").c_str(), dir.file("ff.mrc").c_str()), 0);
    EXPECT_EQ(voxels(read_bytes(dir.file("ff.mrc")), vol.size()), vol);

    ASSERT_EQ(mrcf_upsidedown(dir.file("v.mrc").c_str(), dir.file("u.mrc").c_str()), 0);
    const auto u = read_bytes(dir.file("u.mrc"));
    // Pixel 5 of output section z comes from section nz - 1 - z: with nz = 5, section 0 reads from
    // 4 and section 2 reads from itself.
    for (int z = 0; z < nz; ++z)
        EXPECT_EQ(raw_voxel(u, 2, (size_t)z * nx * ny + 5), vol[(size_t)(nz - 1 - z) * nx * ny + 5]);
    ASSERT_EQ(mrcf_upsidedown(dir.file("u.mrc").c_str(), dir.file("uu.mrc").c_str()), 0);
    EXPECT_EQ(voxels(read_bytes(dir.file("uu.mrc")), vol.size()), vol);

    // Writing onto the input is refused by both tools, and the input must read back unchanged
    // afterwards.
    EXPECT_EXIT((stdout_to_stderr(), mrcf_upsidedown(dir.file("v.mrc").c_str(), dir.file("v.mrc").c_str())),
                testing::ExitedWithCode(1),
                "would destroy the input");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_flipyz(dir.file("v.mrc").c_str(), dir.file("v.mrc").c_str())),
                testing::ExitedWithCode(1),
                "would destroy the input");
    EXPECT_EQ(voxels(read_bytes(dir.file("v.mrc")), vol.size()), vol);
}

TEST(MrcSectionTools, SplitWritesOneSingleSectionFilePerSection)
{
    TempDir dir;
    const int nx = 4, ny = 3, nz = 3;
    std::vector<double> vol;
    // Integers from -2 to 4, exact in a mode 1 file. Each section's 12 consecutive values include
    // one with residue 6, so every section's maximum is 4.
    for (int i = 0; i < nx * ny * nz; ++i) vol.push_back(i % 7 - 2);   // mode 1 input, written back as float
    write_bytes(dir.file("s.mrc"), raw_mrc(nx, ny, nz, 1, vol));
    const std::string prefix = dir.file("part_");
    ASSERT_EQ(mrcf_split(dir.file("s.mrc").c_str(), prefix.c_str()), 0);
    for (int z = 0; z < nz; ++z) {
        char name[32];
        // An output name is the prefix, the section index in six zero-padded digits and .mrc, for
        // example part_000002.mrc.
        std::snprintf(name, sizeof(name), "part_%06d.mrc", z);
        const auto b = read_bytes(dir.file(name));
        ASSERT_EQ(b.size(), 1024u + 4u * nx * ny) << name;
        const RawHead h = raw_head(b);
        EXPECT_EQ(h.nz, 1);
        EXPECT_EQ(h.mode, 2);
        for (int i = 0; i < nx * ny; ++i) EXPECT_EQ(raw_voxel(b, 2, i), vol[(size_t)z * nx * ny + i]);
        EXPECT_EQ(h.amax, 4.0f);   // statistics recomputed from the section
    }
}

// A single unit pixel at (3, 7) in a 10 x 9 image puts the mass centre on that pixel; z is 0 for a
// single section.
TEST(MrcReports, MassCentreOfOneBrightPixel)
{
    TempDir dir;
    std::vector<double> img(10 * 9, 0.0);
    img[7 * 10 + 3] = 1.0;
    write_bytes(dir.file("m.mrc"), raw_mrc(10, 9, 1, 2, img));
    // stdout_of captures the printed line, which must match exactly, spacing included.
    const std::string out = stdout_of([&] { EXPECT_EQ(get_mrcf_mass_center(dir.file("m.mrc").c_str()), 0); });
    EXPECT_EQ(out, "mass center (cenx, ceny, cenz):     3.000    7.000    0.000 \n");
    MRC_HEAD* head = gpu_get_mrcf_mass_center(dir.file("m.mrc").c_str());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->nx, 10);
    EXPECT_EQ(head->ny, 9);
    // The returned head is an allocation the caller releases; the test frees it with std::free.
    std::free(head);
}

namespace {

// Section k (nx x ny floats) of a float file read byte by byte.
std::vector<double> section(const std::vector<unsigned char>& b, int nx, int ny, int k)
{
    // Section k begins k * nx * ny voxels into the data.
    std::vector<double> v((size_t)nx * ny);
    for (size_t i = 0; i < v.size(); ++i) v[i] = raw_voxel(b, 2, (size_t)k * nx * ny + i);
    return v;
}

} // namespace

// Shrinking 100 x 100 by 3 gives 33 x 33 pixels, each the mean of the 3 x 3 block at (3x, 3y); the
// 100th row and column fall outside every block.
TEST(MrcGeometryTools, ShrinkIsTheBlockMeanAndScaleKeepsSectionOrder)
{
    TempDir dir;
    const int n = 100;
    const auto img = random_image((size_t)n * n, 21);
    write_bytes(dir.file("img.mrc"), raw_mrc(n, n, 1, 2, img));
    std::string out = stdout_of([&] {
        EXPECT_EQ(mrcf_cuda_2d_shrink(dir.file("img.mrc").c_str(), dir.file("s.mrc").c_str(), 3), 0);
    });
    EXPECT_NE(out.find("Begin Shrinking 3.000000:\n"), std::string::npos);
    const auto s = read_bytes(dir.file("s.mrc"));
    ASSERT_EQ(raw_head(s).nx, 33);
    ASSERT_EQ(raw_head(s).ny, 33);
    EXPECT_EQ(raw_head(s).nz, 1);
    for (int y = 0; y < 33; y += 8)
        for (int x = 0; x < 33; x += 5) {
            double m = 0;
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) m += img[(size_t)(3 * y + j) * n + 3 * x + i];
            // Sampled every 8th row and every 5th column against the block mean.
            EXPECT_NEAR(raw_voxel(s, 2, (size_t)y * 33 + x), m / 9, 1e-5);
        }
    // Factor 0, and factor 101, which is larger than the 100-pixel size, must both be refused.
    for (int f : {0, 101})
        EXPECT_EXIT((stdout_to_stderr(), mrcf_cuda_2d_shrink(dir.file("img.mrc").c_str(), dir.file("bad.mrc").c_str(), f)),
                    testing::ExitedWithCode(1), "shrink factor")
            << f;
    // The refusal must come before the output file is created.
    EXPECT_FALSE(mrc_bytes::readable(dir.file("bad.mrc")));   // nothing written

    // Three constant sections keep their order through the rescale.
    std::vector<double> stack;
    // The sections hold 10, 20 and 30, so a swapped or repeated section would show in its interior
    // value.
    for (int k = 0; k < 3; ++k) stack.insert(stack.end(), 100 * 60, 10.0 * (k + 1));
    write_bytes(dir.file("st.mrc"), raw_mrc(100, 60, 3, 2, stack));
    stdout_of([&] { EXPECT_EQ(mrcf_cuda_2ds_scale(dir.file("st.mrc").c_str(), dir.file("sc.mrc").c_str(), 0.5f), 0); });
    const auto sc = read_bytes(dir.file("sc.mrc"));
    EXPECT_EQ(raw_head(sc).nx, 50);
    EXPECT_EQ(raw_head(sc).ny, 30);
    EXPECT_EQ(raw_head(sc).nz, 3);
    ASSERT_EQ(sc.size(), 1024u + 4u * 50 * 30 * 3);
    // Pixel (20, 15) lies away from the borders, where a rescaled constant stays the same
    // constant.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(section(sc, 50, 30, k)[15 * 50 + 20], 10.0 * (k + 1), 1e-4) << k;
    // Factors whose output is under 1 pixel, or 2^31 pixels or more (100 x 60
    // by 1000 would need 24 GB), are refused before the output is opened.
    for (float bad : {0.0f, -1.0f, NAN, 0.001f, INFINITY, 1000.0f, 1e9f, 1e30f})
        EXPECT_EXIT((stdout_to_stderr(), mrcf_cuda_2ds_scale(dir.file("st.mrc").c_str(), dir.file("b2.mrc").c_str(), bad)),
                    testing::ExitedWithCode(1), "scale factor")
            << bad;
    EXPECT_FALSE(mrc_bytes::readable(dir.file("b2.mrc")));   // nothing written
}

// Rotation by 0 and the transform built by RT_Mat2D() must both return the first section
// unchanged; a translation of (1, 0) with no rotation must move it one pixel to the right.
TEST(MrcGeometryTools, IdentityTransformsAndAWholePixelTranslation)
{
    TempDir dir;
    const int nx = 12, ny = 10;
    const auto img = random_image((size_t)nx * ny, 23);
    write_bytes(dir.file("img.mrc"), raw_mrc(nx, ny, 2, 2, [&] {
        auto two = img;
        two.insert(two.end(), img.begin(), img.end());
        return two;
    }()));
    stdout_of([&] {
        EXPECT_EQ(mrcf_cuda_2d_rotate(dir.file("img.mrc").c_str(), dir.file("r.mrc").c_str(), 0.0f), 0);
        EXPECT_EQ(mrcf_cuda_2d_transform(dir.file("img.mrc").c_str(), dir.file("t.mrc").c_str(), RT_Mat2D(), 1), 0);
        EXPECT_EQ(mrcf_cuda_2d_translate_rotate(dir.file("img.mrc").c_str(), dir.file("tr.mrc").c_str(), 1.0f, 0.0f,
                                                0.0f),
                  0);
    });
    for (const char* name : {"r.mrc", "t.mrc"}) {
        const auto b = read_bytes(dir.file(name));
        EXPECT_EQ(raw_head(b).nz, 1) << name;   // one section written, one declared
        ASSERT_EQ(b.size(), 1024u + 4u * nx * ny) << name;
        const auto v = section(b, nx, ny, 0);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], img[i], 1e-6) << name << " " << i;
    }
    const auto tr = section(read_bytes(dir.file("tr.mrc")), nx, ny, 0);
    // out(x, y) = in(x - 1, y); column 0 is skipped because its source lies outside the image.
    for (int y = 0; y < ny; ++y)
        for (int x = 1; x < nx; ++x) EXPECT_NEAR(tr[(size_t)y * nx + x], img[(size_t)y * nx + x - 1], 1e-6);
}

TEST(MrcImageTools, AverageShiftCorrelationAndMask)
{
    TempDir dir;
    const int nx = 8, ny = 6;
    const auto a = random_image((size_t)nx * ny, 31), b = random_image((size_t)nx * ny, 32);
    std::vector<double> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    write_bytes(dir.file("ab.mrc"), raw_mrc(nx, ny, 2, 2, ab));
    // Two sections must average to (a + b) / 2, pixel by pixel.
    stdout_of([&] { EXPECT_EQ(mrcf_2ds_average(dir.file("ab.mrc").c_str(), dir.file("ave.mrc").c_str()), 0); });
    const auto ave = section(read_bytes(dir.file("ave.mrc")), nx, ny, 0);
    for (size_t i = 0; i < ave.size(); ++i) EXPECT_NEAR(ave[i], (a[i] + b[i]) / 2, 1e-6);

    // A whole-pixel Fourier shift is a circular roll: out(x, y) = in(x + sx, y + sy).
    write_bytes(dir.file("a.mrc"), raw_mrc(nx, ny, 1, 2, a));
    EXPECT_EQ(mrcf_2d_fourier_shift(dir.file("a.mrc").c_str(), dir.file("sh.mrc").c_str(), 2.0f, 1.0f), 0);
    const auto sh = section(read_bytes(dir.file("sh.mrc")), nx, ny, 0);
    // Shift (2, 1) on 8 x 6: out(0, 5) reads in(2, 0), the row index wrapping round.
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            EXPECT_NEAR(sh[(size_t)y * nx + x], a[(size_t)((y + 1) % ny) * nx + (x + 2) % nx], 1e-5);

    // Five sections, count 0: all five shifted; flag 0 writes the average only.
    std::vector<double> five;
    for (int k = 0; k < 5; ++k) five.insert(five.end(), a.begin(), a.end());
    write_bytes(dir.file("five.mrc"), raw_mrc(nx, ny, 5, 2, five));
    // Six entries for a five-section file: count 0 uses one entry per section, and the sixth
    // serves the refusal below, which asks for six.
    const std::vector<float2> shifts(6, float2{1.0f, 0.0f});
    stdout_of([&] {
        EXPECT_EQ(mrcf_2ds_fourier_shift(dir.file("five.mrc").c_str(), dir.file("fs.mrc").c_str(),
                                         dir.file("fa.mrc").c_str(), shifts.data(), 0, 0),
                  0);
    });
    // With flag 0 the shifted stack is not written at all, only the average is.
    EXPECT_FALSE(mrc_bytes::readable(dir.file("fs.mrc")));
    const auto fa = section(read_bytes(dir.file("fa.mrc")), nx, ny, 0);
    // All five sections are a rolled by one pixel, so their average is that roll; row 0 is
    // checked.
    for (int x = 0; x < nx; ++x) EXPECT_NEAR(fa[x], a[(x + 1) % nx], 1e-5);
    // Asking for 6 shifted sections of a 5-section file must be refused.
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2ds_fourier_shift(dir.file("five.mrc").c_str(), dir.file("fs.mrc").c_str(),
                                                            dir.file("fa.mrc").c_str(), shifts.data(), 6, 1)),
                testing::ExitedWithCode(1), "file size smaller than frames of drifts!");

    // b = 2a + 3 correlates perfectly at the centre of the map.
    std::vector<double> b2(a.size());
    for (size_t i = 0; i < a.size(); ++i) b2[i] = 2 * a[i] + 3;
    write_bytes(dir.file("b2.mrc"), raw_mrc(nx, ny, 1, 2, b2));
    EXPECT_EQ(mrcf_x2d_ccf(dir.file("a.mrc").c_str(), dir.file("b2.mrc").c_str(), dir.file("ccf.mrc").c_str()), 0);
    // A linear copy of a correlates with coefficient 1, and zero lag sits at (nx / 2, ny / 2) =
    // (4, 3) in the written map.
    EXPECT_NEAR(section(read_bytes(dir.file("ccf.mrc")), nx, ny, 0)[(size_t)(ny / 2) * nx + nx / 2], 1.0, 1e-5);

    // A 16 x 12 mask is written straight to a file; pixel (8, 6) must be 1 and the corner 0, and a
    // zero width must be refused.
    EXPECT_EQ(mrcf_mask2d_create(dir.file("mask.mrc").c_str(), 16, 12, 8, 6, 3, 2), 0);
    const auto m = read_bytes(dir.file("mask.mrc"));
    EXPECT_EQ(raw_head(m).nx, 16);
    EXPECT_EQ(raw_head(m).nz, 1);
    EXPECT_NEAR(raw_voxel(m, 2, 6 * 16 + 8), 1.0, 1e-6);   // inside the disc
    EXPECT_NEAR(raw_voxel(m, 2, 0), 0.0, 1e-6);            // far outside
    EXPECT_EXIT((stdout_to_stderr(), mrcf_mask2d_create(dir.file("m0.mrc").c_str(), 0, 12, 8, 6, 3, 2)),
                testing::ExitedWithCode(1), "mask size");
}

// Round trip: the boxes are cut into a stack and the stack is pasted back, after which the
// micrograph must come back exactly, as floats.
TEST(MrcParticleTools, ExtractThenPasteBackLeavesTheMicrographUnchanged)
{
    TempDir dir;
    const int nx = 64, ny = 48;
    std::vector<double> mic = random_image((size_t)nx * ny, 41);
    // Rounded to integers in [-100, 100] so that the mode 1 file holds them exactly.
    for (auto& v : mic) v = std::round(v * 100);   // mode 1 input
    write_bytes(dir.file("mic.mrc"), raw_mrc(nx, ny, 1, 1, mic));
    // One box per line: corner x, corner y, width, height.
    write_text(dir.file("mic.box"), "4 5 16 16\n30 20 16 16\n40 30 16 16\n");
    stdout_of([&] {
        EXPECT_EQ(mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mic.mrc").c_str(), dir.file("mic.box").c_str(), 0,
                                                         0),
                  0);
    });
    // The output name is derived from the micrograph's: mic.mrc gives mic_particles.mrcs.
    const auto st = read_bytes(dir.file("mic_particles.mrcs"));
    ASSERT_EQ(raw_head(st).nz, 3);
    ASSERT_EQ(raw_head(st).nx, 16);
    // Section 1, pixel (3, 2), is micrograph pixel (30 + 3, 20 + 2).
    EXPECT_EQ(raw_voxel(st, 2, 16 * 16 + 2 * 16 + 3), mic[(size_t)22 * nx + 33]);   // particle 1, pixel (3, 2)

    stdout_of([&] {
        EXPECT_EQ(mrcf_x2d_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(), dir.file("mic_particles.mrcs").c_str(),
                                                  dir.file("mic.box").c_str()),
                  0);
    });
    // The paste writes mic_prp.mrc next to the micrograph.
    const auto prp = read_bytes(dir.file("mic_prp.mrc"));
    EXPECT_EQ(raw_head(prp).mode, 2);   // float data under a float header
    ASSERT_EQ(prp.size(), 1024u + 4u * nx * ny);
    for (size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(raw_voxel(prp, 2, i), mic[i]) << i;

    // With ref = stack, the normalised paste matches the level and spread
    // of what it replaces; here that is the particles themselves.
    stdout_of([&] {
        EXPECT_EQ(mrcf_x2d_norm_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(),
                                                       dir.file("mic_particles.mrcs").c_str(),
                                                       dir.file("mic_particles.mrcs").c_str(), dir.file("mic.box").c_str()),
                  0);
    });
    const auto nprp = read_bytes(dir.file("mic_prp.mrc"));
    // With the particles as their own reference, the normalised paste may change values only by
    // rounding.
    for (size_t i = 0; i < mic.size(); ++i) ASSERT_NEAR(raw_voxel(nprp, 2, i), mic[i], 1e-3) << i;

    // A stack file of the particles, and a refused box leaves its slot zero.
    write_text(dir.file("edge.box"), "4 5 16 16\n48 20 16 16\n");
    stdout_of([&] {
        EXPECT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(dir.file("p.mrcs").c_str(), dir.file("mic.mrc").c_str(),
                                                      dir.file("edge.box").c_str()),
                  0);
    });
    const auto p = read_bytes(dir.file("p.mrcs"));
    ASSERT_EQ(raw_head(p).nz, 2);
    // The first pixel of slot 0 is micrograph pixel (4, 5).
    EXPECT_EQ(raw_voxel(p, 2, 0), mic[(size_t)5 * nx + 4]);
    for (int i = 0; i < 16 * 16; ++i) ASSERT_EQ(raw_voxel(p, 2, 16 * 16 + i), 0.0);
}

// Four inputs must end with status 1: stack and box files with unequal counts, an empty box file,
// STAR centres with no size, and an output that is the micrograph itself.
TEST(MrcParticleTools, RefusalsEndWithStatusOne)
{
    TempDir dir;
    write_bytes(dir.file("mic.mrc"), raw_mrc(32, 32, 1, 2, random_image(32 * 32, 5)));
    write_bytes(dir.file("nine.mrcs"), raw_mrc(4, 4, 9, 2, std::vector<double>(16 * 9, 1.0)));
    std::string ten;
    // Ten boxes, against the nine sections of nine.mrcs.
    for (int i = 0; i < 10; ++i) ten += "1 1 4 4\n";
    write_text(dir.file("ten.box"), ten);
    write_text(dir.file("empty.box"), "");
    // The STAR rows give only centre coordinates, so the box size has to come from the caller.
    write_text(dir.file("centres.star"),
               "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n10 10\n20 20\n");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_x2d_cp_ptcls_to_micrograph(dir.file("mic.mrc").c_str(),
                                                                     dir.file("nine.mrcs").c_str(),
                                                                     dir.file("ten.box").c_str())),
                testing::ExitedWithCode(1), "Particle number in the stack file does not equal that in box file");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mic.mrc").c_str(),
                                                                            dir.file("empty.box").c_str(), 0, 0)),
                testing::ExitedWithCode(1), "no particle boxes");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mic.mrc").c_str(),
                                                                            dir.file("centres.star").c_str(), 0, 0)),
                testing::ExitedWithCode(1), "no particle size");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2d_read_ptcls_to_mrcf_from_boxf(dir.file("mic.mrc").c_str(),
                                                                         dir.file("mic.mrc").c_str(),
                                                                         dir.file("ten.box").c_str())),
                testing::ExitedWithCode(1), "would destroy the input");
    // STAR centres with a size given are cut about their centres.
    float* stack = nullptr;
    // Given size 4, the same STAR file is accepted and a buffer is returned for the test to free.
    stdout_of([&] { stack = get_mrcf_data_ptcls(dir.file("mic.mrc").c_str(), dir.file("centres.star").c_str(), 4, 1); });
    ASSERT_NE(stack, nullptr);
    std::free(stack);
}

// Particles are cut into a caller's buffer; a box that does not fit gets a zeroed slot.
TEST(MrcParticleTools, BufferCutOutAndMovieStack)
{
    TempDir dir;
    const int nx = 40, ny = 30, w = 8, h = 6;
    const auto mic = random_image((size_t)nx * ny, 51);
    write_bytes(dir.file("mic.mrc"), raw_mrc(nx, ny, 1, 2, mic));
    // The third box ends past the right edge: refused, its slot zeroed.
    write_text(dir.file("b.box"), "2 3 8 6\n30 20 8 6\n33 3 8 6\n");
    // NaN-filled so that an unwritten slot cannot pass as data; the third box spans x 33 to 41 on
    // a 40-wide image.
    std::vector<float> buf(3 * w * h, NAN);
    stdout_of([&] {
        EXPECT_EQ(mrcf_2d_read_ptcls_to_data_from_boxf(buf.data(), dir.file("mic.mrc").c_str(), dir.file("b.box").c_str()),
                  0);
    });
    const int corner[2][2] = {{2, 3}, {30, 20}};
    for (int i = 0; i < 2; ++i)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(buf[(size_t)i * w * h + y * w + x], mic[(size_t)(corner[i][1] + y) * nx + corner[i][0] + x])
                    << i << " " << x << "," << y;
    for (int k = 0; k < w * h; ++k) ASSERT_EQ(buf[2 * w * h + k], 0.0f) << k;

    // A two-frame movie, boxes made 4 x 4 about their centres, inverted:
    // box i's frames follow each other, pixels off the frame are 0.
    const int fr = 2, s = 4;
    const auto movie = random_image((size_t)nx * ny * fr, 52);
    write_bytes(dir.file("mov.mrc"), raw_mrc(nx, ny, fr, 2, movie));
    write_text(dir.file("mov.box"), "2 3 8 6\n36 27 8 6\n");
    // Resizing a box to s about its centre moves its corner by half the size difference: (2, 3) at
    // 8 x 6 becomes (4, 4), and (36, 27) becomes (38, 28).
    const int x0[2] = {2 + (8 - s) / 2, 36 + (8 - s) / 2}, y0[2] = {3 + (6 - s) / 2, 27 + (6 - s) / 2};
    auto want = [&](int i, int f, int x, int y) {
        const int X = x0[i] + x, Y = y0[i] + y;
        // Box 1 at (38, 28) runs to x 42 and y 32, so its pixels past x 39 or y 29 are expected to
        // be 0.
        return (X < nx && Y < ny) ? movie[(size_t)f * nx * ny + (size_t)Y * nx + X] : 0.0;
    };
    float* st = nullptr;
    // With last argument 1 the returned stack is expected to be negated, stored box by box with
    // each box's frames consecutive.
    stdout_of([&] { st = get_mrcf_data_ptcls(dir.file("mov.mrc").c_str(), dir.file("mov.box").c_str(), s, 1); });
    ASSERT_NE(st, nullptr);
    for (int i = 0; i < 2; ++i)
        for (int f = 0; f < fr; ++f)
            for (int y = 0; y < s; ++y)
                for (int x = 0; x < s; ++x)
                    EXPECT_EQ(st[(size_t)(i * fr + f) * s * s + y * s + x], -want(i, f, x, y)) << i << " " << f;
    std::free(st);

    // The stack file: nz = frames x boxes, not inverted.
    stdout_of([&] {
        EXPECT_EQ(mrcf_x2d_extract_ptcls_from_micrograph(dir.file("mov.mrc").c_str(), dir.file("mov.box").c_str(), s, 0),
                  0);
    });
    const auto b = read_bytes(dir.file("mov_particles.mrcs"));
    const RawHead hd = raw_head(b);
    EXPECT_EQ(hd.nx, s);
    EXPECT_EQ(hd.ny, s);
    // 2 frames times 2 boxes.
    EXPECT_EQ(hd.nz, fr * 2);
    EXPECT_EQ(hd.mode, 2);
    ASSERT_EQ(b.size(), 1024u + 4u * s * s * fr * 2);
    for (int i = 0; i < 2; ++i)
        for (int f = 0; f < fr; ++f)
            for (int y = 0; y < s; ++y)
                for (int x = 0; x < s; ++x)
                    EXPECT_EQ(raw_voxel(b, 2, (size_t)(i * fr + f) * s * s + y * s + x), want(i, f, x, y));
}

// Count 3 of 5 sections with flag 1: the shifted stack holds three sections and the average is
// theirs.
TEST(MrcImageTools, DriftStackWrittenWhenFlagged)
{
    TempDir dir;
    const int nx = 8, ny = 6, nz = 5, count = 3;
    const auto vol = random_image((size_t)nx * ny * nz, 61);
    write_bytes(dir.file("v.mrc"), raw_mrc(nx, ny, nz, 2, vol));
    const std::vector<float2> shifts = {float2{1.0f, 0.0f}, float2{0.0f, 2.0f}, float2{3.0f, 1.0f}};
    const std::string out = stdout_of([&] {
        EXPECT_EQ(mrcf_2ds_fourier_shift(dir.file("v.mrc").c_str(), dir.file("s.mrc").c_str(), dir.file("a.mrc").c_str(),
                                         shifts.data(), count, 1),
                  0);
    });
    EXPECT_EQ(out.compare(0, 5, "\n...\n"), 0) << out;   // a dot per section before the average's own
    const auto sb = read_bytes(dir.file("s.mrc"));
    const auto ab = read_bytes(dir.file("a.mrc"));
    EXPECT_EQ(raw_head(sb).nz, count);
    EXPECT_EQ(raw_head(ab).nz, 1);
    ASSERT_EQ(sb.size(), 1024u + 4u * nx * ny * count);
    ASSERT_EQ(ab.size(), 1024u + 4u * nx * ny);
    // Whole-pixel shifts: section i is section i of the input rolled, out(x, y) = in(x + sx, y + sy).
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double sum = 0;
            for (int i = 0; i < count; ++i) {
                const int sx = (int)shifts[i].x, sy = (int)shifts[i].y;
                // Each section gets its own whole-pixel shift with wrapping: section 2, shifted by
                // (3, 1), reads in(x + 3, y + 1).
                const double v = vol[(size_t)i * nx * ny + (size_t)((y + sy) % ny) * nx + (x + sx) % nx];
                EXPECT_NEAR(raw_voxel(sb, 2, (size_t)i * nx * ny + (size_t)y * nx + x), v, 1e-5) << i;
                sum += v;
            }
            EXPECT_NEAR(raw_voxel(ab, 2, (size_t)y * nx + x), sum / count, 1e-5);
        }
}

// The exact console text of the geometry tools, with six-decimal factors and a matrix line of
// three-decimal fields.
TEST(MrcGeometryTools, ConsoleLinesAndOutputHeads)
{
    TempDir dir;
    write_bytes(dir.file("img.mrc"), raw_mrc(8, 6, 1, 2, random_image(48, 71)));
    const std::string in = dir.file("img.mrc");
    EXPECT_EQ(stdout_of([&] { mrcf_cuda_2d_rotate(in.c_str(), dir.file("r.mrc").c_str(), 30.0f); }),
              "Begin Rotation 30.000000:\nRotation finished!\n");
    EXPECT_EQ(stdout_of([&] { mrcf_cuda_2d_translate_rotate(in.c_str(), dir.file("t.mrc").c_str(), 1.5f, -2.0f, 45.0f); }),
              "Begin translating (1.500000, -2.000000) and rotating 45.000000:\nTranslation and rotation finished!\n");
    EXPECT_EQ(stdout_of([&] {
                  mrcf_cuda_2d_transform(in.c_str(), dir.file("m.mrc").c_str(), RT_Mat2D(0, 1, -1, 0, 2.5, -3.25), 0);
              }),
              "Begin  transform :\nTransform Matrix (R11, R12, R21, R22, Tx, Ty):\n"
              "                 (   0.000   1.000  -1.000   0.000   2.500  -3.250)\ntransforming finished!\n");
    EXPECT_EQ(stdout_of([&] { mrcf_cuda_2ds_scale(in.c_str(), dir.file("s.mrc").c_str(), 0.5f); }),
              "Begin scaling 0.500000:\nScaling finished!\n");
    const RawHead s = raw_head(read_bytes(dir.file("s.mrc")));
    // 8 x 6 halved to 4 x 3.
    EXPECT_EQ(s.nx, 4);
    EXPECT_EQ(s.ny, 3);
}

// The header's min and max must equal the extremes of the written floats exactly, and its mean
// must match within a relative tolerance, for both amplitude tools.
TEST(MrcSpectrumTools, HeaderStatisticsOfTheSpectra)
{
    TempDir dir;
    const int nx = 64, ny = 64, nz = 2, nxh = nx / 2 + 1;
    auto in = raw_mrc(nx, ny, nz, 2, random_image((size_t)nx * ny * nz, 81));
    // Byte 84 is the MRC mean word; setting it to 1.25 makes a copied input header fail the mean
    // check.
    put_at<float>(in, 84, 1.25f);   // the input's mean, which no output keeps
    write_bytes(dir.file("in.mrc"), in);
    ASSERT_EQ(run_argv_tool(mrcf_fft_r2c_amp_2d, dir.file("in.mrc"), dir.file("amp.mrc")), 0);
    ASSERT_EQ(run_argv_tool(mrcf_2ds_fft_r2c_amp_ave2, dir.file("in.mrc"), dir.file("ave2.mrc")), 0);
    for (const char* name : {"amp.mrc", "ave2.mrc"}) {
        const auto b = read_bytes(dir.file(name));
        const RawHead h = raw_head(b);
        EXPECT_EQ(h.nx, nxh) << name;
        EXPECT_EQ(h.ny, ny) << name;
        EXPECT_EQ(h.nz, 1) << name;
        EXPECT_EQ(h.mode, 2) << name;
        ASSERT_EQ(b.size(), 1024u + 4u * nxh * ny) << name;
        double lo = raw_voxel(b, 2, 0), hi = lo, sum = 0;
        for (int i = 0; i < nxh * ny; ++i) {
            const double v = raw_voxel(b, 2, i);
            lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
        }
        EXPECT_EQ(h.amin, (float)lo) << name;
        EXPECT_EQ(h.amax, (float)hi) << name;
        EXPECT_NEAR(h.amean, sum / (nxh * ny), 1e-4 * (1 + std::fabs(sum / (nxh * ny)))) << name;
    }
}

// Tools that write whole new files: a write that cannot land ends the tool
// with status 1 instead of returning success.
TEST(MrcImageTools, FailedWritesEndWithStatusOne)
{
    // The test needs a device on which every write fails for lack of space.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The threadsafe style re-runs the test binary in the child instead of continuing in a forked
    // copy, so the child sets up its own CUDA state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");   // the children run kernels
    TempDir dir;
    const int nx = 8, ny = 6;
    const auto a = random_image((size_t)nx * ny * 2, 91);
    write_bytes(dir.file("a.mrc"), raw_mrc(nx, ny, 2, 2, a));
    write_bytes(dir.file("mic.mrc"), raw_mrc(32, 32, 1, 2, random_image(32 * 32, 92)));
    write_text(dir.file("mic.box"), "2 2 4 4\n");
    const std::string in = dir.file("a.mrc");
    const std::vector<float2> shifts(2, float2{1.0f, 0.0f});
    const char* full = "/dev/full";
    EXPECT_EXIT((stdout_to_stderr(), mrcf_mask2d_create(full, 16, 12, 8, 6, 3, 2)), testing::ExitedWithCode(1),
                "writing file /dev/full failed");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2ds_average(in.c_str(), full)), testing::ExitedWithCode(1),
                "writing file /dev/full failed");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2d_fourier_shift(in.c_str(), full, 1.0f, 0.0f)), testing::ExitedWithCode(1),
                "writing file /dev/full failed");
    EXPECT_EXIT((stdout_to_stderr(), mrcf_x2d_ccf(in.c_str(), in.c_str(), full)), testing::ExitedWithCode(1),
                "writing file /dev/full failed");
    // The shifted stack goes to /dev/full and the average to a real file; the failed stack write
    // must still end the tool with status 1.
    EXPECT_EXIT((stdout_to_stderr(), mrcf_2ds_fourier_shift(in.c_str(), full, dir.file("ok.mrc").c_str(), shifts.data(),
                                                            0, 1)),
                testing::ExitedWithCode(1), "writing file /dev/full failed");
}

// A directory and a FIFO must both be refused at once. Opening a FIFO for reading with no writer
// blocks, so without that refusal the test would hang instead of seeing exit 1.
TEST(MrcSectionTools, InputsThatAreNotRegularFilesAreRefusedWithoutWaiting)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe.mrc").c_str(), 0600), 0);
    for (const std::string& in : {dir.path, dir.file("pipe.mrc")}) {
        // The second tool's message is matched with .* between its words, while the first is
        // matched as a plain phrase.
        EXPECT_EXIT((stdout_to_stderr(), mrcf_upsidedown(in.c_str(), dir.file("out.mrc").c_str())),
                    testing::ExitedWithCode(1), "Cannot open file strike any key exit!")
            << in;
        EXPECT_EXIT((stdout_to_stderr(), run_argv_tool(mrcf_fft_r2c_amp_2d, in, dir.file("out2.mrc"))),
                    testing::ExitedWithCode(1), "Cannot open file .* strike any key exit!")
            << in;
    }
}
