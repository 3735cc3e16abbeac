// The host CTF library against the independent double-precision CTF of
// ctf_reference.h, the files it writes read back byte by byte.
#include "ctf/ctf_host.h"

#include "../io/io_test_util.h"
#include "../mrc_bytes.h"
#include "ctf_reference.h"
#include "platform/zk_threads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "../test_files.h"

namespace {

using ctf_ref::kPi;
using ctf_ref::Optics;

CTF_INFO to_info(const Optics& o, double B)
{
    CTF_INFO c{};
    c.kV = (float)o.kV;
    c.cs = (float)o.cs;
    c.ac = (float)o.ac;
    c.phase_shift = (float)o.P;
    c.defocus_U = (float)o.U;
    c.defocus_V = (float)o.V;
    c.angle = (float)o.A;
    c.bfac = (float)B;
    return c;
}

// The optics of the table: kV 200/300, Cs 0/2.7, phase shift 0/90, angle 0/37, U != V.
std::vector<Optics> optics_table()
{
    std::vector<Optics> t;
    for (double kV : {200.0, 300.0})
        for (double cs : {0.0, 2.7})
            for (double P : {0.0, 90.0})
                for (double A : {0.0, 37.0}) {
                    Optics o;
                    o.kV = kV, o.cs = cs, o.ac = 0.1, o.P = P, o.U = 21000, o.V = 17500, o.A = A;
                    t.push_back(o);
                }
    return t;
}

std::string describe(const Optics& o)
{
    std::ostringstream s;
    s << "kV " << o.kV << " cs " << o.cs << " P " << o.P << " A " << o.A;
    return s.str();
}

double env(double s, double B) { return std::exp(-s * s * B / 4.0); }

std::string temp_dir() { return test_files::temp_dir("ctfhost"); }

// The voxels of a one-section float MRC file after checking its header.
std::vector<float> read_image(const std::string& path, int nx, int ny)
{
    const std::vector<unsigned char> b = mrc_bytes::read_bytes(path);
    EXPECT_EQ(b.size(), 1024 + (size_t)nx * ny * 4) << path;
    if (b.size() != 1024 + (size_t)nx * ny * 4) return {};
    EXPECT_EQ(mrc_bytes::i32(b, 0), nx);
    EXPECT_EQ(mrc_bytes::i32(b, 4), ny);
    EXPECT_EQ(mrc_bytes::i32(b, 8), 1);
    EXPECT_EQ(mrc_bytes::i32(b, 12), 2);
    std::vector<float> v = mrc_bytes::floats(b, 1024, (size_t)nx * ny);
    double lo = v[0], hi = v[0], sum = 0;
    for (float x : v) lo = std::min(lo, (double)x), hi = std::max(hi, (double)x), sum += x;
    EXPECT_FLOAT_EQ(mrc_bytes::f32(b, 76), (float)lo);
    EXPECT_FLOAT_EQ(mrc_bytes::f32(b, 80), (float)hi);
    EXPECT_NEAR(mrc_bytes::f32(b, 84), sum / v.size(), 1e-5);
    return v;
}

bool near_band_edge(double s, double resL, double resH)
{
    return std::fabs(s * resL - 1.0) < 1e-5 || std::fabs(s * resH - 1.0) < 1e-5;
}

} // namespace

// Defocus, phase, value, modulus, power and sign at many (s, theta) agree with
// the double-precision CTF over the whole optics table.
TEST(CtfHost, PerFrequencyFunctionsMatchReference)
{
    const double B = 80;
    for (const Optics& o : optics_table()) {
        const CTF_INFO c = to_info(o, B);
        const DEFOCUS d = hd_ctfinfo_to_defocus(c);
        EXPECT_EQ(d.defocus_U, c.defocus_U);
        EXPECT_EQ(d.defocus_V, c.defocus_V);
        EXPECT_EQ(d.angle, c.angle);
        for (double th : {0.0, 0.4, 1.3, 2.2, -0.9})
            for (int k = 0; k <= 24; k++) {
                const double s = 0.01 * k;
                const double a = th - o.A * kPi / 180;
                const double Z = o.U * std::cos(a) * std::cos(a) + o.V * std::sin(a) * std::sin(a);
                EXPECT_NEAR(hd_ctfinfo_to_Ztheta((float)th, c), Z, 2e-3) << describe(o);
                const double g = ctf_ref::gamma_at(o, s, th);
                const double phi = g + std::asin(o.ac) + o.P * kPi / 180;
                const double ctf = ctf_ref::ctf_at(o, s, th);
                const double tol = 2e-6 * std::fabs(phi) + 2e-6;
                EXPECT_NEAR(hd_ctf_gamma((float)s, (float)th, c), g, tol) << describe(o) << " s " << s;
                EXPECT_NEAR(hd_ctf_phase((float)s, (float)th, c), phi, tol) << describe(o) << " s " << s;
                EXPECT_NEAR(hd_ctf_F((float)s, (float)th, c), ctf * env(s, B), 1e-4) << describe(o) << " s " << s;
                EXPECT_NEAR(hd_ctf_Fmod((float)s, (float)th, c), std::fabs(ctf) * env(s, B), 1e-4);
                EXPECT_NEAR(hd_ctf_Pow((float)s, (float)th, c), ctf * ctf * env(s, B), 1e-4);
                if (std::fabs(ctf) > 1e-3) {
                    EXPECT_EQ(hd_ctf_sign((float)s, (float)th, c), ctf > 0 ? 1.0f : -1.0f);
                }
            }
    }
    // At zero frequency the phase is asin(ac) >= 0: the sign is +1.
    Optics o;
    o.P = 0;
    EXPECT_EQ(hd_ctf_sign(0.0f, 0.0f, to_info(o, 0)), 1.0f);
}

// The first zero at U = V = 20000 A, 300 kV, Cs 2.7, ac 0.1 is near 1/20.16 A^-1,
// and the reference CTF keeps its sign between zero frequency and it.
TEST(CtfHost, FirstZero)
{
    Optics o;
    o.U = o.V = 20000, o.A = 0, o.P = 0;
    const double s = get_first_zero_s(to_info(o, 0));
    EXPECT_NEAR(1.0 / s, 20.16, 0.005);
    EXPECT_NEAR(ctf_ref::ctf_at(o, s, 0), 0.0, 1e-5);
    for (int k = 1; k < 1000; k++) EXPECT_GT(ctf_ref::ctf_at(o, s * k / 1000.0, 0), 0.0);
}

// A phase shift that puts the phase at zero frequency at or above pi still
// gives the first zero (the next multiple of pi), not a NaN; below pi the
// first zero is where the phase reaches pi.
TEST(CtfHost, FirstZeroWithLargePhaseShift)
{
    for (double P : {0.0, 90.0, 170.0, 175.0, 270.0, 400.0}) {
        Optics o;
        o.U = o.V = 15000, o.A = 0, o.P = P;
        const double s = get_first_zero_s(to_info(o, 0));
        ASSERT_TRUE(std::isfinite(s)) << "P " << P;
        EXPECT_NEAR(ctf_ref::ctf_at(o, s, 0), 0.0, 1e-4) << "P " << P;
        const double phi0 = std::asin(o.ac) + P * kPi / 180;
        const double target = phi0 < kPi ? kPi : (std::floor(phi0 / kPi) + 1) * kPi;
        EXPECT_NEAR(ctf_ref::gamma_at(o, s, 0) + phi0, target, 1e-4) << "P " << P;
        const double sign0 = ctf_ref::ctf_at(o, s * 1e-3, 0) > 0 ? 1 : -1;
        for (int k = 1; k < 1000; k++) EXPECT_GT(sign0 * ctf_ref::ctf_at(o, s * k / 1000.0, 0), 0.0) << "P " << P;
    }
}

// The phase at phase_theta_to_s(phi, theta) is phi again; without spherical
// aberration the inverse is sqrt(gamma / (pi lambda Z)); a phase beyond the
// largest one has no frequency.
TEST(CtfHost, InverseOfThePhase)
{
    for (const Optics& o : optics_table()) {
        const CTF_INFO c = to_info(o, 0);
        const double phi0 = std::asin(o.ac) + o.P * kPi / 180;
        for (double th : {0.0, 0.7, 2.0})
            for (double dphi : {0.5, 3.0, 10.0, 40.0}) {
                const float phi = (float)(phi0 + dphi);
                const float s = phase_theta_to_s(phi, (float)th, c);
                ASSERT_TRUE(std::isfinite(s)) << describe(o);
                const double back = ctf_ref::gamma_at(o, s, th) + phi0;
                EXPECT_NEAR(back, phi, 1e-5 * phi) << describe(o) << " theta " << th;
                if (th == 0.0) {
                    EXPECT_EQ(phase_theta_to_s0(phi, c), s);
                    EXPECT_EQ(gamma_theta_to_s0((float)dphi, c), gamma_theta_to_s((float)dphi, 0.0f, c));
                }
                if (o.cs == 0) {
                    const double a = th - o.A * kPi / 180;
                    const double Z = o.U * std::cos(a) * std::cos(a) + o.V * std::sin(a) * std::sin(a);
                    const double l = ctf_ref::lambda_of(o.kV);
                    EXPECT_NEAR(gamma_theta_to_s((float)dphi, (float)th, c), std::sqrt(dphi / (kPi * l * Z)),
                                2e-6 * std::sqrt(dphi / (kPi * l * Z)));
                }
            }
        if (o.cs > 0) {
            const double l = ctf_ref::lambda_of(o.kV), Cz = kPi * l * o.U, Ccs = kPi / 2 * o.cs * 1e7 * l * l * l;
            EXPECT_TRUE(std::isnan(gamma_theta_to_s((float)(1.01 * Cz * Cz / (4 * Ccs)), (float)(o.A * kPi / 180), c)));
        }
    }
}

// The 1D forms: the selector chooses U, V or their mean; everything else is
// copied; the one-dimensional record receives the defocus ramp.
TEST(CtfHost, TwoDimensionalToOneDimensional)
{
    CTF_INFO c{};
    c.kV = 200, c.cs = 2.1f, c.ac = 0.07f, c.phase_shift = 33, c.defocus_U = 12000, c.defocus_V = 18000;
    c.angle = 41, c.bfac = 90, c.res_limit = 4.5f, c.ccc = 0.3f, c.def_err = 12;
    const struct {
        char which;
        float Z;
    } cases[] = {{'U', 12000}, {'u', 12000}, {'V', 18000}, {'v', 18000}, {'m', 15000}, {'x', 15000}};
    for (const auto& k : cases) {
        const CTF_INFO r = hd_ctf2d_to1d(c, k.which);
        CTF_INFO want = c;
        want.angle = 0.0f;
        want.defocus_U = want.defocus_V = k.Z;
        EXPECT_EQ(std::memcmp(&r, &want, sizeof(CTF_INFO)), 0) << k.which << ": U " << r.defocus_U << " V " << r.defocus_V;
    }

    for (int n : {1, 2, 5}) {
        std::vector<float> list(n + 1, -7.0f);
        CTF_INFO_1DS one{};
        one.defocus = list.data();
        hd_ctf2d_to1ds(c, n, &one);
        EXPECT_EQ(one.defocus, list.data());
        EXPECT_EQ(one.kV, c.kV);
        EXPECT_EQ(one.cs, c.cs);
        EXPECT_EQ(one.ac, c.ac);
        EXPECT_EQ(one.bfac, c.bfac);
        for (int i = 0; i < n; i++) {
            const double want = n == 1 ? 12000.0 : 12000.0 + i * 6000.0 / (n - 1);
            EXPECT_NEAR(list[i], want, 1e-3) << "n " << n << " i " << i;
        }
        EXPECT_EQ(list[n], -7.0f) << "n " << n;
    }
}

// The double-precision full-plane simulation is |CTF| E of the reference,
// centred at (nx/2, ny/2) with s = r / (nx apix), and 0 outside the band.
TEST(CtfHost, HostSimulationMatchesReference)
{
    const double B = 60, resL = 40, resH = 3.1;
    const struct {
        int nx, ny;
        float apix;
    } sizes[] = {{64, 64, 1.2f}, {48, 37, 0.9f}};
    for (const auto& sz : sizes)
        for (const Optics& o : optics_table()) {
            std::vector<float> img((size_t)sz.nx * sz.ny, -1.0f);
            host_ctf_simulate_2d(img.data(), sz.apix, sz.nx, sz.ny, (float)o.P, (float)o.kV, (float)o.cs, (float)o.ac,
                                 (float)o.U, (float)o.V, (float)o.A, (float)B, (float)resL, (float)resH);
            for (int y = 0; y < sz.ny; y++)
                for (int x = 0; x < sz.nx; x++) {
                    const int dx = x - sz.nx / 2, dy = y - sz.ny / 2;
                    const double s = std::sqrt((double)dx * dx + (double)dy * dy) / (sz.nx * (double)sz.apix);
                    if (near_band_edge(s, resL, resH)) continue;
                    const bool in = s >= 1 / resL && s <= 1 / resH;
                    const double want = in ? std::fabs(ctf_ref::ctf_at(o, s, std::atan2(dy, dx))) * env(s, B) : 0.0;
                    // Within float rounding and the last digits of the wavelength constant.
                    EXPECT_NEAR(img[(size_t)y * sz.nx + x], want, 1e-5) << describe(o) << " at " << x << "," << y;
                }
        }
}

// A large plane is shared among threads by rows; where threads cannot be
// started (a process limit) the calling thread computes the rows of those
// that did not start, and the plane is the same, bit for bit, and still the
// reference's.
TEST(CtfHost, HostSimulationWithoutThreadsIsTheSame)
{
    const int nx = 300, ny = 250;   // more pixels than one thread takes on its own
    const float apix = 1.1f;
    const double B = 60, resL = 40, resH = 3.1;
    const Optics o = optics_table()[0];
    auto simulate = [&] {
        std::vector<float> img((size_t)nx * ny, -1.0f);
        host_ctf_simulate_2d(img.data(), apix, nx, ny, (float)o.P, (float)o.kV, (float)o.cs, (float)o.ac, (float)o.U,
                             (float)o.V, (float)o.A, (float)B, (float)resL, (float)resH);
        return img;
    };
    const int threads = omp_get_max_threads();
    omp_set_num_threads(4);
    const std::vector<float> all = simulate();
    for (int after : {0, 1, 2}) {
        zk::fail_thread_start_after(after);
        EXPECT_TRUE(simulate() == all) << "threads failing after " << after;
        zk::fail_thread_start_after(-1);
    }
    omp_set_num_threads(threads);
    for (int y = 0; y < ny; y += 7)
        for (int x = 0; x < nx; x += 5) {
            const int dx = x - nx / 2, dy = y - ny / 2;
            const double s = std::sqrt((double)dx * dx + (double)dy * dy) / (nx * (double)apix);
            if (near_band_edge(s, resL, resH)) continue;
            const bool in = s >= 1 / resL && s <= 1 / resH;
            const double want = in ? std::fabs(ctf_ref::ctf_at(o, s, std::atan2(dy, dx))) * env(s, B) : 0.0;
            EXPECT_NEAR(all[(size_t)y * nx + x], want, 1e-5) << x << "," << y;
        }
}

// Mode 2 writes the full plane of the host simulation; mode 3 the half
// spectrum of box/2+1 x box pixels; band limits in either order write the
// same file; mode 1 repeats the 1D curve at U and mode 4 follows the defocus
// ramp down the rows; an unknown mode writes zeros.
TEST(CtfHost, WriterModes)
{
    const std::string dir = temp_dir();
    const int box = 64, w = box / 2 + 1;
    const float apix = 1.3f, resL = 40, resH = 3.3f, B = 50;
    Optics o;
    o.kV = 300, o.cs = 2.7, o.ac = 0.1, o.P = 20, o.U = 18000, o.V = 24000, o.A = 37;
    auto write = [&](const std::string& name, int mode, float rl, float rh) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(mrcf_ctf_simulate_2d(path.c_str(), apix, box, (float)o.P, (float)o.kV, (float)o.cs, (float)o.ac,
                                       (float)o.U, (float)o.V, (float)o.A, B, rl, rh, mode),
                  0);
        return path;
    };

    // Mode 2 against the double-precision host twin.
    const std::vector<float> full = read_image(write("m2.mrc", 2, resL, resH), box, box);
    std::vector<float> twin((size_t)box * box);
    host_ctf_simulate_2d(twin.data(), apix, box, box, (float)o.P, (float)o.kV, (float)o.cs, (float)o.ac, (float)o.U,
                         (float)o.V, (float)o.A, B, resL, resH);
    ASSERT_EQ(full.size(), twin.size());
    for (int y = 0; y < box; y++)
        for (int x = 0; x < box; x++) {
            const double s = std::hypot(x - box / 2, y - box / 2) / (box * (double)apix);
            if (near_band_edge(s, resL, resH)) continue;
            EXPECT_NEAR(full[(size_t)y * box + x], twin[(size_t)y * box + x], 2e-4) << x << "," << y;
        }

    // Mode 3: the half spectrum, and the same bytes with the band swapped.
    const std::string m3 = write("m3.mrc", 3, resL, resH);
    const std::vector<float> half = read_image(m3, w, box);
    const std::vector<float> ref_half = ctf_ref::make_half(w, box, apix, [&](double s, double th) {
        return (s >= 1 / resL && s <= 1 / resH) ? std::fabs(ctf_ref::ctf_at(o, s, th)) * env(s, B) : 0.0;
    });
    for (int y = 0; y < box; y++)
        for (int x = 0; x < w; x++) {
            const double s = std::hypot(x, y - box / 2) / (2.0 * (w - 1) * apix);
            if (near_band_edge(s, resL, resH)) continue;
            EXPECT_NEAR(half[(size_t)y * w + x], ref_half[(size_t)y * w + x], 2e-4) << x << "," << y;
        }
    EXPECT_EQ(mrc_bytes::read_bytes(write("m3_swapped.mrc", 3, resH, resL)), mrc_bytes::read_bytes(m3));

    // Modes 1 and 4: 1D curves, s = i / (2 (w - 1) apix), at U or at the ramp.
    const std::vector<float> rows1 = read_image(write("m1.mrc", 1, resL, resH), w, box);
    const std::vector<float> rows4 = read_image(write("m4.mrc", 4, resL, resH), w, box);
    for (int y = 0; y < box; y++)
        for (int i = 0; i < w; i++) {
            const double s = i / (2.0 * (w - 1) * apix);
            if (near_band_edge(s, resL, resH)) continue;
            const bool in = s >= 1 / resL && s <= 1 / resH;
            Optics at = o;
            at.A = 0, at.U = at.V = o.U;
            EXPECT_NEAR(rows1[(size_t)y * w + i], in ? std::fabs(ctf_ref::ctf_at(at, s, 0)) * env(s, B) : 0.0, 2e-4);
            at.U = at.V = o.U + y * (o.V - o.U) / (box - 1);
            EXPECT_NEAR(rows4[(size_t)y * w + i], in ? std::fabs(ctf_ref::ctf_at(at, s, 0)) * env(s, B) : 0.0, 2e-4)
                << "row " << y << " sample " << i;
        }

    // An unknown mode: box x box zeros.
    for (float v : read_image(write("m9.mrc", 9, resL, resH), box, box)) ASSERT_EQ(v, 0.0f);

    for (const char* name : {"m1.mrc", "m2.mrc", "m3.mrc", "m3_swapped.mrc", "m4.mrc", "m9.mrc"})
        std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// An unopenable path stops with the open-failure block and status 1; a file
// that cannot take the data stops too; a box below 1 is refused before the
// file is opened.
TEST(CtfHost, WriterFailures)
{
    // The child runs kernels: it must not be a bare fork of a process whose
    // thread pool is already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](const char* path, int box) {
        fflush(stdout);
        dup2(2, 1);
        mrcf_ctf_simulate_2d(path, 1.0f, box, 0, 300, 2.7f, 0.1f, 20000, 20000, 0, 0, 30, 4, 3);
    };
    EXPECT_EXIT(run("/nonexistent_dir_zenk/sim.mrc", 32), testing::ExitedWithCode(1),
                "^Cannot write to file /nonexistent_dir_zenk/sim.mrc. Permission denied or no space left!\n"
                "Error in function mrcf_ctf_simulate_2d\\(\\), file ctf on line [0-9]+: open file failed.! Exit now!\n$");
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EXIT(run("/dev/full", 32), testing::ExitedWithCode(1),
                    "Error in function mrcf_ctf_simulate_2d\\(\\), file ctf on line [0-9]+: write file failed.! Exit now!");
    }
    const std::string path = temp_dir() + "/none.mrc";
    EXPECT_EXIT(run(path.c_str(), 0), testing::ExitedWithCode(1),
                "Error in function mrcf_ctf_simulate_2d\\(\\), file ctf on line [0-9]+: box size must lie between 1 and 46340");
    EXPECT_FALSE(mrc_bytes::readable(path));
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The image is written whole: host memory that runs out (box 46340 asks for
// 8.6 GB), a write that fails part way, or a kill at the first write past a
// few kilobytes each leave the earlier file as it was; but for the kill no
// temporary file stays behind.
TEST(CtfHost, WriterLeavesTheEarlierFileWhole)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    iotest::TempDir dir;
    const std::string path = dir.file("sim.mrc"), earlier = "an earlier image";
    auto write = [&](int box) {
        mrcf_ctf_simulate_2d(path.c_str(), 1.0f, box, 0, 300, 2.7f, 0.1f, 20000, 20000, 0, 0, 30, 4, 2);
    };
    auto kept = [&] {
        return mrc_bytes::read_bytes(path) == std::vector<unsigned char>(earlier.begin(), earlier.end());
    };
#ifndef IOTEST_ASAN
    iotest::write_text(path, earlier);
    EXPECT_EXIT((iotest::stdout_to_stderr(), iotest::cap_address_space((rlim_t)256 << 20), write(46340)),
                testing::ExitedWithCode(1),
                "Error in function mrcf_ctf_simulate_2d\\(\\), file ctf on line [0-9]+: host memory allocation failed");
    EXPECT_TRUE(kept());
    EXPECT_EQ(iotest::hidden_files(dir.path), std::vector<std::string>{});
#endif
    iotest::write_text(path, earlier);
    EXPECT_EXIT((iotest::stdout_to_stderr(), iotest::cap_file_size(4096), write(64)), testing::ExitedWithCode(1),
                "write file failed");
    EXPECT_TRUE(kept());
    EXPECT_EQ(iotest::hidden_files(dir.path), std::vector<std::string>{});
    EXPECT_EXIT((iotest::stdout_to_stderr(), iotest::cap_file_size(4096, true), write(64)),
                testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(kept());
}

// The head states the image's own grid, whatever the mode: a sampling equal
// to the sizes written and a cell of the sizes times the pixel size given.
TEST(CtfHost, WriterHeadStatesItsGrid)
{
    iotest::TempDir dir;
    const float apix = 1.3f;
    struct Case {
        int box, mode, nx;
    };
    for (const Case& c : {Case{64, 1, 33}, Case{64, 2, 64}, Case{50, 3, 26}, Case{64, 4, 33}, Case{20, 9, 20}}) {
        const std::string path = dir.file("grid.mrc");
        ASSERT_EQ(mrcf_ctf_simulate_2d(path.c_str(), apix, c.box, 0, 300, 2.7f, 0.1f, 20000, 21000, 30, 0, 30, 4,
                                       c.mode),
                  0);
        const std::vector<unsigned char> b = mrc_bytes::read_bytes(path);
        ASSERT_EQ(b.size(), 1024 + 4 * (size_t)c.nx * c.box) << "mode " << c.mode;
        const int want[] = {c.nx, c.box, 1};
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_EQ(mrc_bytes::i32(b, 4 * axis), want[axis]) << "mode " << c.mode << " axis " << axis;
            EXPECT_EQ(mrc_bytes::i32(b, 28 + 4 * axis), want[axis]) << "mode " << c.mode << " axis " << axis;
            EXPECT_NEAR(mrc_bytes::f32(b, 40 + 4 * axis), want[axis] * (double)apix, 1e-4 * want[axis])
                << "mode " << c.mode << " axis " << axis;
        }
    }
}

// A pixel size that is not a finite number above 0 (every mode states it in
// its head), and a value the mode reads that is NaN or infinite, would give a
// zero or NaN image: each is refused with the standard fatal line naming it
// before anything is written, and an earlier file stays as it was. A value
// the mode does not read is not looked at.
TEST(CtfHost, WriterRefusesValuesThatAreNotNumbers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    iotest::TempDir dir;
    const std::string path = dir.file("sim.mrc"), earlier = "an earlier image";
    const float nan = NAN, inf = INFINITY;
    struct Args {
        float apix, P, kV, Cs, ac, U, V, A, B, resL, resH;
        int mode;
    };
    const Args good{1.0f, 0, 300, 2.7f, 0.1f, 20000, 21000, 30, 0, 30, 4, 2};
    auto write = [&](const Args& a) {
        return mrcf_ctf_simulate_2d(path.c_str(), a.apix, 64, a.P, a.kV, a.Cs, a.ac, a.U, a.V, a.A, a.B, a.resL,
                                    a.resH, a.mode);
    };
    struct Case {
        const char* what;
        Args args;
    };
    auto with = [&](auto change) {
        Args a = good;
        change(a);
        return a;
    };
    const Case refused[] = {
        {"pixel size 0", with([](Args& a) { a.apix = 0; })},
        {"pixel size nan", with([&](Args& a) { a.apix = nan; })},
        {"pixel size inf", with([&](Args& a) { a.apix = inf; })},
        {"pixel size -1", with([](Args& a) { a.apix = -1; })},
        {"pixel size nan", with([&](Args& a) { a.apix = nan, a.mode = 9; })},
        {"defocus U nan", with([&](Args& a) { a.U = nan, a.mode = 1; })},
        {"defocus V inf", with([&](Args& a) { a.V = inf, a.mode = 4; })},
        {"astigmatism angle nan", with([&](Args& a) { a.A = nan, a.mode = 3; })},
        {"voltage nan", with([&](Args& a) { a.kV = nan; })},
        {"B-factor -inf", with([&](Args& a) { a.B = -inf; })},
        {"resolution limit resH inf", with([&](Args& a) { a.resH = inf; })},
    };
    for (const Case& c : refused) {
        iotest::write_text(path, earlier);
        EXPECT_EXIT((iotest::stdout_to_stderr(), write(c.args)), testing::ExitedWithCode(1),
                    std::string("Error in function mrcf_ctf_simulate_2d\\(\\), file ctf on line [0-9]+: ") + c.what +
                        " is not usable! Exit now!")
            << c.what;
        EXPECT_EQ(mrc_bytes::read_bytes(path), std::vector<unsigned char>(earlier.begin(), earlier.end())) << c.what;
    }
    EXPECT_EQ(iotest::hidden_files(dir.path), std::vector<std::string>{});
    // Mode 1 reads neither V nor the angle; mode 4 not the angle.
    EXPECT_EQ(write(with([&](Args& a) { a.V = nan, a.A = inf, a.mode = 1; })), 0);
    EXPECT_EQ(write(with([&](Args& a) { a.A = nan, a.mode = 4; })), 0);
}

namespace {

// The diagnostic's output lines split into the two fitted lines, the PEAK
// table and the correlation table.
struct Diagnostic {
    double peak_k = NAN, peak_b = NAN, trough_k = NAN, trough_b = NAN;
    std::vector<std::vector<double>> peak_rows, ccc_rows;
};

Diagnostic run_diagnostic(const std::vector<float>& profile, float apix, const Optics& o, float resL, float resH)
{
    testing::internal::CaptureStdout();
    const int r = ctf_scale_raw2sim(profile.data(), apix, (int)profile.size(), 0, (float)o.P, (float)o.kV, (float)o.cs,
                                    (float)o.ac, (float)o.U, (float)o.V, (float)o.A, resL, resH);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    Diagnostic d;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        double a, b, c, e;
        int k;
        char tag[8];
        if (std::sscanf(line.c_str(), "peak_K     peak_R: %lf   %lf", &a, &b) == 2)
            d.peak_k = a, d.peak_b = b;
        else if (std::sscanf(line.c_str(), "trough_K trough_R: %lf   %lf", &a, &b) == 2)
            d.trough_k = a, d.trough_b = b;
        else if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %7s", &a, &b, &c, &e, tag) == 5 && std::string(tag) == "PEAK")
            d.peak_rows.push_back({a, b, c, e});
        else if (std::sscanf(line.c_str(), "%lf %d %lf", &a, &k, &b) == 3)
            d.ccc_rows.push_back({a, (double)k, b});
        else if (!line.empty())
            ADD_FAILURE() << "unexpected line: " << line;
    }
    return d;
}

} // namespace

// A profile made of a falling background plus CTF^2: the peaks lie on the
// background plus one, the troughs on the background; the PEAK table shows the
// profile at each resolution, and the correlations are those of the profile
// with the reference |CTF| over 20 samples.
TEST(CtfHost, DiagnosticPeaksAndTroughs)
{
    const int n = 1024;
    const float apix = 1.0f, resL = 50, resH = 5;
    Optics o;
    o.U = o.V = 15000, o.A = 25, o.P = 0;
    std::vector<float> profile(n), modulus(n);
    for (int i = 0; i < n; i++) {
        const double s = i / (2.0 * (n - 1) * apix);
        const double c = ctf_ref::ctf_at(o, s, 0);
        profile[i] = (float)(2.0 - 0.001 * i + c * c);
        modulus[i] = (s >= 1 / resL) ? (float)std::fabs(c) : 0.0f;
    }
    const Diagnostic d = run_diagnostic(profile, apix, o, resL, resH);
    EXPECT_NEAR(d.peak_k, -0.001, 1e-4);
    EXPECT_NEAR(d.peak_b, 3.0, 0.02);
    EXPECT_NEAR(d.trough_k, -0.001, 1e-4);
    EXPECT_NEAR(d.trough_b, 2.0, 0.02);

    const int iL = (int)(2 * n * apix / resL), iH = (int)(2 * n * apix / resH);
    ASSERT_EQ((int)d.peak_rows.size(), iH - iL);
    for (int i = iL; i < iH; i++) {
        const std::vector<double>& row = d.peak_rows[i - iL];
        EXPECT_NEAR(row[0], 2.0 * n * apix / i, 1e-5 * row[0]);
        // The printed slopes carry six decimals.
        EXPECT_NEAR(row[1], d.peak_k * i + d.peak_b, 5e-7 * i + 1e-5);
        EXPECT_NEAR(row[2], d.trough_k * i + d.trough_b, 5e-7 * i + 1e-5);
        EXPECT_NEAR(row[3], profile[i], 1e-6);
    }
    ASSERT_EQ((int)d.ccc_rows.size(), iH - 20 - iL);
    for (int i = iL; i < iH - 20; i++) {
        const std::vector<double>& row = d.ccc_rows[i - iL];
        EXPECT_EQ((int)row[1], i + 10);
        EXPECT_NEAR(row[0], 2.0 * n * apix / (i + 10), 1e-5 * row[0]);
        double ma = 0, mb = 0, ab = 0, aa = 0, bb = 0;
        for (int j = i; j < i + 20; j++) ma += profile[j] / 20.0, mb += modulus[j] / 20.0;
        for (int j = i; j < i + 20; j++) {
            ab += (profile[j] - ma) * (modulus[j] - mb);
            aa += (profile[j] - ma) * (profile[j] - ma);
            bb += (modulus[j] - mb) * (modulus[j] - mb);
        }
        EXPECT_NEAR(row[2], ab / std::sqrt(aa * bb), 2e-3) << "window at " << i;
    }
}

// Resolutions beyond the curves keep the index range inside them: from
// sample 1 at the lowest to the last sample at the highest (the sanitizer run
// shows that nothing outside the profile is read).
TEST(CtfHost, DiagnosticRangeStaysInsideTheCurves)
{
    const int n = 300;
    Optics o;
    o.U = o.V = 12000;
    std::vector<float> profile(n);
    for (int i = 0; i < n; i++) profile[i] = (float)std::cos(0.05 * i * i / n);
    const struct {
        float resL, resH;
        int rows;
    } cases[] = {
        {1e6f, 0.1f, n - 1},     // both limits beyond the curves: samples 1 .. n-1
        {1e6f, 2.0f, n - 1},     // resH at Nyquist: iH = n
        {1e6f, 0.0f, n - 1},     // resH zero: iH clamped to n
        {NAN, NAN, 0},           // no band at all: an empty range
        {-5.0f, 4.0f, 149},      // a negative low limit: from sample 1 to iH = 150
        {4.0f, 30.0f, 0},        // limits in the wrong order: an empty range
    };
    for (const auto& c : cases) {
        const Diagnostic d = run_diagnostic(profile, 1.0f, o, c.resL, c.resH);
        EXPECT_EQ((int)d.peak_rows.size(), c.rows) << c.resL << " " << c.resH;
        if (c.rows > 0) {
            EXPECT_NEAR(d.peak_rows[0][0], 2.0 * n, 1e-3);
        }
    }
}
