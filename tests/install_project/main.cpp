// A program outside zenk's tree, built against the installed headers and
// libraries: it runs operations of the libraries on generated images and
// checks each result against a value worked out here independently.
// Usage: install_check <scratch directory>. Exit status 0 when all checks hold.
#include <zenk/ctf/ctf_host.h>
#include <zenk/io/mrc_data.h>
#include <zenk/io/mrc_head.h>
#include <zenk/toolkit/fourier_shift.h>
#include <zenk/toolkit/mrc_tools.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) failures++;
}

// |CTF| at frequency s (1/A) for U = V = Z, from the formula in double precision.
double ctf_mod(double s, double kV, double cs, double ac, double Z)
{
    const double pi = 3.14159265358979323846, v = 1000.0 * kV;
    const double l = 12.264325 / std::sqrt(v * (1.0 + 0.978466e-6 * v));
    const double g = pi * l * Z * s * s - pi / 2.0 * cs * 1e7 * l * l * l * s * s * s * s;
    return std::fabs(std::sqrt(1.0 - ac * ac) * std::sin(g) + ac * std::cos(g));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: %s <scratch directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // MRC files (zenk::io): a ramp image x + 10 y written and read back; the
    // voxels are unchanged and the header holds the ramp's extremes and mean.
    {
        const int nx = 48, ny = 40;
        std::vector<float> img((size_t)nx * ny);
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) img[(size_t)y * nx + x] = (float)(x + 10 * y);
        const std::string path = dir + "/ramp.mrc";
        mrcf_write_xyz_data(path.c_str(), img.data(), nx, ny, 1);
        MRC_HEAD head;
        mrcf_read_head(path.c_str(), &head);
        std::vector<float> back((size_t)nx * ny, -1.0f);
        mrcf_read_all(path.c_str(), back.data());
        check(head.nx == nx && head.ny == ny && head.nz == 1 && head.mode == 2, "MRC header sizes and mode");
        check(back == img, "MRC voxels read back unchanged");
        check(head.amin == 0.0f && head.amax == (float)(nx - 1 + 10 * (ny - 1)) &&
                  std::fabs(head.amean - ((nx - 1) / 2.0 + 10 * (ny - 1) / 2.0)) < 1e-4,
              "MRC header minimum, maximum and mean");
    }

    // Host CTF library (zenk::ctf): the first zero at 300 kV, Cs 2.7, ac 0.1,
    // 20000 A, and a simulated CTF image against the formula above.
    {
        CTF_INFO c{};
        c.kV = 300, c.cs = 2.7f, c.ac = 0.1f, c.defocus_U = c.defocus_V = 20000;
        check(std::fabs(1.0 / get_first_zero_s(c) - 20.16) < 0.005, "first CTF zero near 1/20.16 A^-1");

        const int box = 64;
        const double apix = 1.0, resL = 50, resH = 2.5;
        const std::string path = dir + "/ctf.mrc";
        mrcf_ctf_simulate_2d(path.c_str(), (float)apix, box, 0, 300, 2.7f, 0.1f, 20000, 20000, 0, 0, (float)resL,
                             (float)resH, 2);
        std::vector<float> sim((size_t)box * box, -1.0f);
        mrcf_read_all(path.c_str(), sim.data());
        double worst = 0;
        for (int y = 0; y < box; y++)
            for (int x = 0; x < box; x++) {
                const double s = std::hypot(x - box / 2, y - box / 2) / (box * apix);
                if (std::fabs(s * resL - 1) < 1e-5 || std::fabs(s * resH - 1) < 1e-5) continue;
                const double want = (s >= 1 / resL && s <= 1 / resH) ? ctf_mod(s, 300, 2.7, 0.1, 20000) : 0.0;
                worst = std::fmax(worst, std::fabs(sim[(size_t)y * box + x] - want));
            }
        check(worst < 2e-4, "simulated CTF image equals the CTF formula");
    }

    // Toolkit (zenk::toolkit): a whole-pixel Fourier shift of a generated
    // image is the circular roll out(x, y) = in(x + 3, y + 2).
    {
        const int nx = 16, ny = 12;
        std::vector<float> img((size_t)nx * ny), out((size_t)nx * ny);
        for (size_t i = 0; i < img.size(); i++) img[i] = (float)std::sin(0.7 * (double)i) + (float)(i % 5);
        gpu_2d_shift(img.data(), out.data(), nx, ny, 3.0f, 2.0f);
        double worst = 0;
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++)
                worst = std::fmax(worst, std::fabs(out[(size_t)y * nx + x] -
                                                   img[(size_t)((y + 2) % ny) * nx + (x + 3) % nx]));
        check(worst < 1e-4, "Fourier shift by whole pixels is a circular roll");
    }

    // MRC file tool: the ramp x + 10 y mean-shrunk by 2 holds the block
    // means 2x + 0.5 + 10 (2y + 0.5).
    {
        const std::string in = dir + "/ramp.mrc", out = dir + "/ramp_shrunk.mrc";
        mrcf_cuda_2d_shrink(in.c_str(), out.c_str(), 2);
        MRC_HEAD head;
        mrcf_read_head(out.c_str(), &head);
        std::vector<float> v((size_t)head.nx * head.ny, -1.0f);
        mrcf_read_all(out.c_str(), v.data());
        double worst = 0;
        for (int y = 0; y < head.ny; y++)
            for (int x = 0; x < head.nx; x++)
                worst = std::fmax(worst, std::fabs(v[(size_t)y * head.nx + x] - (2 * x + 0.5 + 10 * (2 * y + 0.5))));
        check(head.nx == 24 && head.ny == 20 && head.nz == 1 && worst < 1e-4, "shrink tool writes the block means");
    }

    std::printf("%s\n", failures ? "install check FAILED" : "install check passed");
    return failures ? 1 : 0;
}
