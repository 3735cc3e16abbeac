// A double-precision CTF reference for the tests: electron wavelength, CTF
// phase and value, and half spectra built from any function of frequency.
// It is worked here from the formulas alone and never calls the code under
// test.
#pragma once

#include <cmath>
#include <type_traits>
#include <vector>

namespace ctf_ref {

const double kPi = 3.14159265358979323846;

// Microscope and defocus: kV, Cs (mm), amplitude contrast, phase shift (deg),
// defocus U and V (A) and astigmatism angle (deg).
struct Optics {
    double kV = 300, cs = 2.7, ac = 0.1, P = 0;
    double U = 20000, V = 16000, A = 30;
};

// Relativistic electron wavelength (A) at an accelerating voltage in kV.
inline double lambda_of(double kV)
{
    const double v = 1000.0 * kV;
    return 12.264325 / std::sqrt(v * (1.0 + 0.978466e-6 * v));
}

// CTF phase without the phase shift at frequency s (1/A) along azimuth theta.
inline double gamma_at(const Optics& o, double s, double theta)
{
    const double l = lambda_of(o.kV);
    const double a = theta - o.A * kPi / 180.0;
    const double z = o.U * std::cos(a) * std::cos(a) + o.V * std::sin(a) * std::sin(a);
    return kPi * l * z * s * s - kPi / 2.0 * o.cs * 1e7 * l * l * l * s * s * s * s;
}

inline double ctf_at(const Optics& o, double s, double theta)
{
    const double g = gamma_at(o, s, theta) + o.P * kPi / 180.0;
    return std::sqrt(1.0 - o.ac * o.ac) * std::sin(g) + o.ac * std::cos(g);
}

// A half spectrum nxh x ny (zero frequency at column 0, row ny/2) whose value
// at each pixel is f(s, theta), or f(s, theta, x, y) when f takes the pixel.
template <class F> std::vector<float> make_half(int nxh, int ny, double apix, F f)
{
    std::vector<float> h((size_t)nxh * ny);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nxh; x++) {
            const double ky = y - ny / 2;
            const double s = std::sqrt(x * x + ky * ky) / (2.0 * (nxh - 1) * apix);
            const double th = std::atan2(ky, (double)x);
            if constexpr (std::is_invocable_v<F&, double, double, int, int>)
                h[(size_t)y * nxh + x] = (float)f(s, th, x, y);
            else
                h[(size_t)y * nxh + x] = (float)f(s, th);
        }
    return h;
}

} // namespace ctf_ref
