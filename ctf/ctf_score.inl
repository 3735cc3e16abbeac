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
    double pl, k;  // pi lambda and pi/2 Cs lambda^3 of the phase
    float mean, half, c2a, s2a, B, resL, resH;
    double shift;  // P pi / 180 + asin(ac), radians
};

inline CtfBandScore ctf_band_score_setup(float P, float kV, float Cs, float ac, float U, float V, float A, float B,
                                         float resL, float resH)
{
    const double a = (double)(float)((double)A * 3.141592653589793 / 180.0);
    CtfBandScore m;
    const float lambda = hd_ctf_model_lambda(kV);
    m.pl = hd_ctf_model_phase_pl(lambda);
    m.k = hd_ctf_model_phase_k(lambda, Cs);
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

// What a band pixel's term takes from its place in the half spectrum
// (frequency components fx, fky; h = (nxh - 1) apix): its frequency s and
// cos 2theta, sin 2theta of its azimuth.
struct CtfBandPixel {
    float s, c2t, s2t;
};

ZK_HD CtfBandPixel hd_ctf_band_pixel(float fx, float fky, float h)
{
    const float r2 = fky * fky + fx * fx;
    CtfBandPixel p;
    p.s = sqrtf(r2) / (h + h);
    p.c2t = (fx * fx - fky * fky) / r2;
    p.s2t = (2.0f * fx * fky) / r2;
    return p;
}

// The envelope of a band pixel (1 without a B-factor).
ZK_HD float hd_ctf_band_envelope(float s, float B) { return B == 0.0f ? 1.0f : hd_ctf_model_envelope(s, B); }

// The phase (plus shift) of one band pixel of a trial: s2 = s^2 in double,
// cs_term its spherical-aberration phase term.
ZK_HD float hd_ctf_band_phase(const CtfBandScore& m, float c2t, float s2t, double s2, double cs_term)
{
    const float Z = m.mean + m.half * (c2t * m.c2a + s2t * m.s2a);
    return hd_ctf_model_phase_terms(m.pl, Z, s2, cs_term, m.shift);
}

// The term spectrum * |CTF| * E of one band pixel from its spectrum value
// sp, the sine of its phase and its envelope e.
ZK_HD float hd_ctf_band_value(float sp, float sine, float e) { return sp * fabsf(sine) * e; }

// The sine of a band pixel's phase: on the host the correctly rounded sine
// of hd_sincosf, which the band table's kernel also forms in vector lanes.
ZK_HD float hd_ctf_band_sine(float phi)
{
#if defined(__CUDACC__)
    return sinf(phi);
#else
    float s, c;
    hd_sincosf(phi, s, c);
    return s;
#endif
}

ZK_HD float hd_ctf_band_term(const CtfBandScore& m, float sp, float c2t, float s2t, double s2, double cs_term, float e)
{
    return hd_ctf_band_value(sp, hd_ctf_band_sine(hd_ctf_band_phase(m, c2t, s2t, s2, cs_term)), e);
}

// One block per row y: out = in^2 inside the band and 0 outside (out may be
// in), the values of cuda_2d_half_res_based_square; only the columns of
// hd_ctf_band_row_range are tested.
ZK_BLOCK_KERNEL(cuda_2d_half_band_square_rows, float* out, const float* in, float apix, int nxh, int ny, float resL,
                float resH)
{
    const int y = (int)blockIdx.x;
    int x0, x1;
    hd_ctf_band_row_range(y - ny / 2, nxh, (float)(nxh - 1) * apix, resL, resH, x0, x1);
    float* o = out + (size_t)y * nxh;
    const float* r = in + (size_t)y * nxh;
    ZK_THREADS {
        for (int x = (int)threadIdx.x; x < nxh; x += (int)kCtfRowThreads) {
            float v = 0.0f;
            if (x >= x0 && x <= x1 && hd_ctf_model_in_band(hd_ctf_model_s_half(x, y, nxh, ny, apix), resL, resH)) {
                v = r[x];
                v = v * v;
            }
            o[x] = v;
        }
    }
}

// One block per row y, for one model: sq = M^2 inside the band and 0
// outside, M = |CTF| E as cuda_ctf_mod_simulate_2d_half forms it (what
// cuda_2d_half_res_based_square makes of M's plane), and out = CTF^2 E as
// cuda_ctf_modsquare_simulate_2d_half forms it; only the columns of
// hd_ctf_band_row_range are evaluated.
ZK_BLOCK_KERNEL(cuda_ctf_mod_square_and_modsquare_rows, float* sq, float* out, float apix, int nxh, int ny, float P,
                float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int y = (int)blockIdx.x;
    int x0, x1;
    hd_ctf_band_row_range(y - ny / 2, nxh, (float)(nxh - 1) * apix, resL, resH, x0, x1);
    float* q = sq + (size_t)y * nxh;
    float* o = out + (size_t)y * nxh;
    ZK_THREADS {
        for (int x = (int)threadIdx.x; x < nxh; x += (int)kCtfRowThreads) {
            float m2 = 0.0f, c2 = 0.0f;
            if (x >= x0 && x <= x1) {
                const float m = hd_ctf_model_mod_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH);
                if (hd_ctf_model_in_band(hd_ctf_model_s_half(x, y, nxh, ny, apix), resL, resH)) m2 = m * m;
                c2 = hd_ctf_model_modsquare_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH);
            }
            q[x] = m2;
            o[x] = c2;
        }
    }
}

// The fixed pairwise tree over the threads' sums of a score row, into *out.
#define CTF_BAND_ROW_TREE(acc, out)                                                                   \
    ZK_SYNC;                                                                                          \
    for (unsigned st = kScoreThreads / 2; st > 0; st /= 2) {                                          \
        ZK_THREADS_BELOW(st) { acc[threadIdx.x] = acc[threadIdx.x] + acc[threadIdx.x + st]; }         \
        ZK_SYNC;                                                                                      \
    }                                                                                                 \
    ZK_THREADS_BELOW(1) { *(out) = acc[0]; }

// One block per row y of the half spectrum: the row's sum of
// spectrum * |CTF| * E over its pixels inside the band, into row_sums[y].
// Only the columns of hd_ctf_band_row_range are visited.
// Thread t adds columns x0 + t, x0 + t + 128, ... in order, and a fixed
// pairwise tree adds the threads' sums, so the order of additions depends
// only on the row.
ZK_BLOCK_KERNEL(cuda_ctf_score_rows_2d_half, float* row_sums, const float* spectrum, float apix, int nxh, int ny,
                CtfBandScore m)
{
    ZK_SHARED_ARRAY(float, acc, kScoreThreads);
    const int y = (int)blockIdx.x;
    const int ky = y - ny / 2;
    const float h = (float)(nxh - 1) * apix;
    int x0, x1;
    hd_ctf_band_row_range(ky, nxh, h, m.resL, m.resH, x0, x1);
    if (x1 < x0) {  // a row outside the band's outer circle
        ZK_THREADS_BELOW(1) { row_sums[y] = 0.0f; }
        return;
    }
    const float fky = (float)ky;
    ZK_THREADS {
        float a = 0.0f;
        for (int x = x0 + (int)threadIdx.x; x <= x1; x += (int)kScoreThreads) {
            const CtfBandPixel p = hd_ctf_band_pixel((float)x, fky, h);
            if (!hd_ctf_model_in_band(p.s, m.resL, m.resH)) continue;
            const double s2 = (double)p.s * (double)p.s;
            a += hd_ctf_band_term(m, spectrum[y * nxh + x], p.c2t, p.s2t, s2, hd_ctf_model_phase_cs_term(m.k, s2),
                                  hd_ctf_band_envelope(p.s, m.B));
        }
        acc[threadIdx.x] = a;
    }
    CTF_BAND_ROW_TREE(acc, &row_sums[y])
}

// ------------------------------------------------------------ the band table

// Row record of a band table: the first table entry of the row, the column
// x0 that anchors the threads' columns (as in the score above), and the
// row's band pixels [b0, b1] (b1 < b0: none).
struct CtfBandRow {
    int off, x0, b0, b1;
};

// The per-pixel parts of the score that do not depend on the trial, one
// entry per band pixel, row after row: s^2 and the spherical-aberration
// term (double), cos 2theta, sin 2theta, the envelope and the spectrum value.
ZK_BLOCK_KERNEL(cuda_ctf_band_table_fill, const CtfBandRow* rows, double* s2, double* cs_term, float* c2t, float* s2t,
                float* env, float* sp, const float* spectrum, float apix, int nxh, int ny, double k, float B)
{
    const int y = (int)blockIdx.x;
    const CtfBandRow r = rows[y];
    const float fky = (float)(y - ny / 2);
    const float h = (float)(nxh - 1) * apix;
    ZK_THREADS {
        for (int x = r.b0 + (int)threadIdx.x; x <= r.b1; x += (int)kScoreThreads) {
            const int i = r.off + (x - r.b0);
            const CtfBandPixel p = hd_ctf_band_pixel((float)x, fky, h);
            const double q = (double)p.s * (double)p.s;
            s2[i] = q;
            cs_term[i] = hd_ctf_model_phase_cs_term(k, q);
            c2t[i] = p.c2t;
            s2t[i] = p.s2t;
            env[i] = hd_ctf_band_envelope(p.s, B);
            sp[i] = spectrum[y * nxh + x];
        }
    }
}

#if !defined(__CUDACC__)
// The host's terms of band row r from the band table into the sums acc of
// the kScoreThreads threads: the row is walked in column order, each term
// going to the sum of the thread that owns its column, so every thread's
// terms are added in the same order as on the device. The phases of a run of
// columns are formed together (vector instructions), then their sines.
inline void hd_ctf_score_row_table(float* acc, const CtfBandRow& r, const double* s2, const double* cs_term,
                                   const float* c2t, const float* s2t, const float* env, const float* sp,
                                   const CtfBandScore& m)
{
    const int T = (int)kScoreThreads;
    constexpr int kRun = 64;
    for (int t = 0; t < T; t++) acc[t] = 0.0f;
    const int n = r.b1 - r.b0 + 1;
    const int lane0 = (r.b0 - r.x0) % T;
    float phi[kRun], sine[kRun];
    for (int j0 = 0; j0 < n; j0 += kRun) {
        const int len = n - j0 < kRun ? n - j0 : kRun;
        const int i0 = r.off + j0;
#pragma omp simd
        for (int j = 0; j < len; j++) phi[j] = hd_ctf_band_phase(m, c2t[i0 + j], s2t[i0 + j], s2[i0 + j], cs_term[i0 + j]);
        // hd_ctf_band_sine: lanes for the phases hd_sincosf_lanes takes, the
        // rest (huge or not finite) one by one.
        int far = 0;
#pragma omp simd reduction(| : far)
        for (int j = 0; j < len; j++) {
            const bool near = fabsf(phi[j]) <= kSincosLanesMax;
            float cs;
            hd_sincosf_lanes(hd_select_lanes(near, phi[j], 0.0f), sine[j], cs);
            far |= !near;
        }
        if (far)
            for (int j = 0; j < len; j++)
                if (!(fabsf(phi[j]) <= kSincosLanesMax)) sine[j] = hd_ctf_band_sine(phi[j]);
        // Consecutive columns belong to consecutive threads, wrapping at T.
        for (int j1 = 0; j1 < len;) {
            const int lane = (lane0 + j0 + j1) % T;
            const int seg = len - j1 < T - lane ? len - j1 : T - lane;
            float* a = acc + lane;
            const float* v = sine + j1;
            const float* spj = sp + i0 + j1;
            const float* ej = env + i0 + j1;
#pragma omp simd
            for (int j = 0; j < seg; j++) a[j] += hd_ctf_band_value(spj[j], v[j], ej[j]);
            j1 += seg;
        }
    }
}

// The same compiled for processors with 16-float registers.
ZK_WIDE16_HELPER inline void hd_ctf_score_row_table_16(float* acc, const CtfBandRow& r, const double* s2,
                                                       const double* cs_term, const float* c2t, const float* s2t,
                                                       const float* env, const float* sp, const CtfBandScore& m)
{
    hd_ctf_score_row_table(acc, r, s2, cs_term, c2t, s2t, env, sp, m);
}
#endif

// The score of cuda_ctf_score_rows_2d_half from a band table: the same terms
// added in the same order.
ZK_BLOCK_KERNEL(cuda_ctf_score_rows_table, float* row_sums, const CtfBandRow* rows, const double* s2,
                const double* cs_term, const float* c2t, const float* s2t, const float* env, const float* sp,
                CtfBandScore m)
{
    ZK_SHARED_ARRAY(float, acc, kScoreThreads);
    const int y = (int)blockIdx.x;
    const CtfBandRow r = rows[y];
#if !defined(__CUDACC__)
    if (zk::wide16_cpu()) hd_ctf_score_row_table_16(acc, r, s2, cs_term, c2t, s2t, env, sp, m);
    else hd_ctf_score_row_table(acc, r, s2, cs_term, c2t, s2t, env, sp, m);
#else
    const int T = (int)kScoreThreads;
    ZK_THREADS {
        float a = 0.0f;
        int x = r.x0 + (int)threadIdx.x;
        if (x < r.b0) x += (r.b0 - x + T - 1) / T * T;
        for (; x <= r.b1; x += T) {
            const int i = r.off + (x - r.b0);
            a += hd_ctf_band_term(m, sp[i], c2t[i], s2t[i], s2[i], cs_term[i], env[i]);
        }
        acc[threadIdx.x] = a;
    }
#endif
    CTF_BAND_ROW_TREE(acc, &row_sums[y])
}
