// Bodies of the score kernels declared in ctf/ctf_score.h.
// Included by that header only.

// out = spectrum * |CTF| * E inside the band, 0 outside.
ZK_KERNEL(cuda_ctf_sim_mul_real_2d_half, float* out, const float* spectrum, float apix, int nxh, int ny,
          float P, float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const float ky = (float)y - (float)(ny / 2);
    const float fx = (float)x;
    const float r = sqrtf(ky * ky + fx * fx);
    const float h = (float)(nxh - 1) * apix;
    const float s = r / (h + h);
    const int idx = y * nxh + x;
    float v = 0.0f;
    if (hd_ctf_model_in_band(s, resL, resH)) {
        const float lambda = hd_ctf_model_lambda(kV);
        const float Z = hd_ctf_model_defocus(atan2f(ky, fx), U, V, A);
        const float phi = hd_ctf_model_phase(s, Z, lambda, Cs, P);
        v = spectrum[idx] * fabsf(hd_ctf_model_value(phi, ac)) * hd_ctf_model_envelope(s, B);
    }
    out[idx] = v;
}

// out = in^2 inside the band, 0 outside; out and in may be the same array.
ZK_KERNEL(cuda_2d_half_res_based_square, float* out, const float* in, float apix, int nxh, int ny,
          float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const int idx = y * nxh + x;
    const float s = hd_ctf_model_s_half(x, y, nxh, ny, apix);
    float v = 0.0f;
    if (hd_ctf_model_in_band(s, resL, resH)) { v = in[idx]; v = v * v; }
    out[idx] = v;
}

// a = a * b inside the band, 0 outside.
ZK_KERNEL(cuda_x2d_half_res_based_multiply_inplace, float* a, const float* b, float apix, int nxh, int ny,
          float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    const int idx = y * nxh + x;
    const float s = hd_ctf_model_s_half(x, y, nxh, ny, apix);
    a[idx] = hd_ctf_model_in_band(s, resL, resH) ? a[idx] * b[idx] : 0.0f;
}

// ------------------------------------------------------------ the band score

// What every pixel of a band score shares. The defocus along azimuth theta,
// U cos^2(theta - a) + V sin^2(theta - a), is formed as mean + half
// (cos 2theta cos 2a + sin 2theta sin 2a) with cos 2theta and sin 2theta
// from the pixel's frequency components (no arc tangent, sine or cosine per
// pixel); the amplitude-contrast mix sqrt(1 - ac^2) sin(phi) + ac cos(phi) is
// sin(phi + asin(ac)), one sine per pixel, asin(ac) added to the phase in
// double before its single rounding.
struct CtfBandScore {
    float lambda, Cs, mean, half, c2a, s2a, B, resL, resH;
    double shift;  // P pi / 180 + asin(ac), radians
};

inline CtfBandScore ctf_band_score_setup(float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                         float resL, float resH)
{
    const double a = (double)(float)((double)A * 3.141592653589793 / 180.0);
    CtfBandScore m;
    m.lambda = hd_ctf_model_lambda(kV);
    m.Cs = Cs;
    m.mean = (float)(((double)U + (double)V) / 2.0);
    m.half = (float)(((double)U - (double)V) / 2.0);
    m.c2a = (float)cos(2.0 * a);
    m.s2a = (float)sin(2.0 * a);
    m.B = B;
    m.resL = resL;
    m.resH = resH;
    m.shift = (double)P * 3.141592653589793 / 180.0 + asin((double)ac);
    return m;
}

constexpr unsigned kScoreThreads = 128;  // threads per row of the band score

// One block per row y of the half spectrum: the row's sum of
// spectrum * |CTF| * E over its pixels inside the band, into row_sums[y].
// Only the columns that can lie in the band are visited (a range one pixel
// wider than the band's circles; the band test of each pixel decides).
// Thread t adds columns t, t + 128, ... in order, and a fixed pairwise tree
// adds the threads' sums, so the order of additions depends only on the row.
ZK_BLOCK_KERNEL(cuda_ctf_score_rows_2d_half, float* row_sums, const float* spectrum, float apix, int nxh, int ny,
                CtfBandScore m)
{
    ZK_SHARED_ARRAY(float, acc, kScoreThreads);
    const int y = (int)blockIdx.x;
    const int ky = y - ny / 2;
    const float h = (float)(nxh - 1) * apix;
    // Columns [x0, x1] hold every pixel of this row inside the band.
    const double den = (double)(h + h);
    const double ro = den / (double)m.resH + 1.0, ri = den / (double)m.resL - 1.0;
    const double ky2 = (double)ky * (double)ky;
    int x0 = 0, x1 = -1;
    if (ro > 0.0 && ro * ro > ky2) {
        const double xo = sqrt(ro * ro - ky2) + 1.0;
        x1 = xo < (double)(nxh - 1) ? (int)xo : nxh - 1;
        if (ri > 0.0 && ri * ri > ky2) x0 = (int)sqrt(ri * ri - ky2);
    }
    if (x1 < x0) {  // a row outside the band's outer circle
        ZK_THREADS_BELOW(1) { row_sums[y] = 0.0f; }
        return;
    }
    const float fky = (float)ky;
    ZK_THREADS {
        float a = 0.0f;
        for (int x = x0 + (int)threadIdx.x; x <= x1; x += (int)kScoreThreads) {
            const float fx = (float)x;
            const float r2 = fky * fky + fx * fx;
            const float s = sqrtf(r2) / (h + h);
            if (!hd_ctf_model_in_band(s, m.resL, m.resH)) continue;
            const float c2t = (fx * fx - fky * fky) / r2;
            const float s2t = (2.0f * fx * fky) / r2;
            const float Z = m.mean + m.half * (c2t * m.c2a + s2t * m.s2a);
            const float phi = hd_ctf_model_phase_plus(s, Z, m.lambda, m.Cs, m.shift);
            const float e = m.B == 0.0f ? 1.0f : hd_ctf_model_envelope(s, m.B);
            a += spectrum[y * nxh + x] * fabsf(sinf(phi)) * e;
        }
        acc[threadIdx.x] = a;
    }
    ZK_SYNC;
    for (unsigned st = kScoreThreads / 2; st > 0; st /= 2) {
        ZK_THREADS_BELOW(st) { acc[threadIdx.x] = acc[threadIdx.x] + acc[threadIdx.x + st]; }
        ZK_SYNC;
    }
    ZK_THREADS_BELOW(1) { row_sums[y] = acc[0]; }
}
