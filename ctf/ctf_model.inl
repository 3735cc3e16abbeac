// Bodies of the CTF simulation kernels declared in ctf/ctf_model.h.
// Included by that header only.

// 1D |CTF| E curve at defocus Z.
ZK_KERNEL(cuda_ctf_mod_simulate_1d, float* out, float apix, int n, float P, float kV, float Cs,
          float ac, float Z, float B, float resL, float resH)
{
    const int i = (int)ZK_GLOBAL_X;
    if (i >= n) return;
    const float lambda = hd_ctf_model_lambda(kV);
    const float s = hd_ctf_model_s_1d(i, n, apix);
    out[i] = hd_ctf_model_mod(s, Z, lambda, P, Cs, ac, B, resL, resH);
}

// 1D phase curve phi + asin(ac) at defocus Z (no envelope).
ZK_KERNEL(cuda_ctf_phase_simulate_1d, float* out, float apix, int n, float P, float kV, float Cs,
          float ac, float Z, float B, float resL, float resH)
{
    (void)B;
    const int i = (int)ZK_GLOBAL_X;
    if (i >= n) return;
    const float lambda = hd_ctf_model_lambda(kV);
    const float s = hd_ctf_model_s_1d(i, n, apix);
    float v = 0.0f;
    if (hd_ctf_model_in_band(s, resL, resH)) v = hd_ctf_model_phase(s, Z, lambda, Cs, P) + asinf(ac);
    out[i] = v;
}

// nrows copies of the same 1D |CTF| E curve.
ZK_KERNEL(cuda_ctf_mod_simulate_1ds, float* out, float apix, int n, int nrows, float P, float kV,
          float Cs, float ac, float Z, float B, float resL, float resH)
{
    const int i = (int)ZK_GLOBAL_X;
    const int j = (int)ZK_GLOBAL_Y;
    if (i >= n || j >= nrows) return;
    const float lambda = hd_ctf_model_lambda(kV);
    const float s = hd_ctf_model_s_1d(i, n, apix);
    out[j * n + i] = hd_ctf_model_mod(s, Z, lambda, P, Cs, ac, B, resL, resH);
}

// One 1D |CTF| E curve per listed defocus, row j at defocus[j].
ZK_KERNEL(cuda_ctf_mod_simulate_1ds_multi_defocus, float* out, float apix, int n, float P, float kV,
          float Cs, float ac, const float* defocus, int ndef, float B, float resL, float resH)
{
    const int i = (int)ZK_GLOBAL_X;
    const int j = (int)ZK_GLOBAL_Y;
    if (i >= n || j >= ndef) return;
    const float lambda = hd_ctf_model_lambda(kV);
    const float s = hd_ctf_model_s_1d(i, n, apix);
    out[j * n + i] = hd_ctf_model_mod(s, defocus[j], lambda, P, Cs, ac, B, resL, resH);
}

// Full-plane |CTF| E, centre (nx/2, ny/2), s = r / (nx apix).
ZK_KERNEL(cuda_ctf_mod_simulate_2d, float* out, float apix, int nx, int ny, float P, float kV,
          float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nx || y >= ny) return;
    const int kx = x - nx / 2;
    const int ky = y - ny / 2;
    const float s = sqrtf((float)(kx * kx + ky * ky)) / ((float)nx * apix);
    float v = 0.0f;
    if (hd_ctf_model_in_band(s, resL, resH)) {
        const float lambda = hd_ctf_model_lambda(kV);
        const float Z = hd_ctf_model_defocus(hd_ctf_model_azimuth(kx, ky), U, V, A);
        v = hd_ctf_model_mod(s, Z, lambda, P, Cs, ac, B, resL, resH);
    }
    out[y * nx + x] = v;
}

// |CTF| E of element (x, y) of a half spectrum in the layout of the measured
// one; 0 outside the band. The azimuth and defocus are formed only inside it.
ZK_HD float hd_ctf_model_mod_half(int x, int y, int nxh, int ny, float apix, float P, float kV, float Cs, float ac,
                                  float U, float V, float A, float B, float resL, float resH)
{
    const float s = hd_ctf_model_s_half(x, y, nxh, ny, apix);
    if (!hd_ctf_model_in_band(s, resL, resH)) return 0.0f;
    const float lambda = hd_ctf_model_lambda(kV);
    const float Z = hd_ctf_model_defocus(hd_ctf_model_azimuth(x, y - ny / 2), U, V, A);
    return hd_ctf_model_mod(s, Z, lambda, P, Cs, ac, B, resL, resH);
}

// CTF^2 E of element (x, y) of a half spectrum (the envelope is not
// squared); 0 outside the band.
ZK_HD float hd_ctf_model_modsquare_half(int x, int y, int nxh, int ny, float apix, float P, float kV, float Cs,
                                        float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int ky = y - ny / 2;
    const float s = hd_ctf_model_s_half(x, y, nxh, ny, apix);
    if (!hd_ctf_model_in_band(s, resL, resH)) return 0.0f;
    const float lambda = hd_ctf_model_lambda(kV);
    const float Z = hd_ctf_model_defocus(atan2f((float)ky, (float)x), U, V, A);
    const float phi = hd_ctf_model_phase(s, Z, lambda, Cs, P);
    // The product of two evaluations of the same value: one evaluation, squared.
    const float c = hd_ctf_model_value(phi, ac);
    return fabsf(c * c) * hd_ctf_model_envelope(s, B);
}

// Half-spectrum |CTF| E in the layout of the measured half spectrum.
ZK_KERNEL(cuda_ctf_mod_simulate_2d_half, float* out, float apix, int nxh, int ny, float P, float kV,
          float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    out[y * nxh + x] = hd_ctf_model_mod_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH);
}

// Half-spectrum CTF^2 E (the envelope is not squared).
ZK_KERNEL(cuda_ctf_modsquare_simulate_2d_half, float* out, float apix, int nxh, int ny, float P,
          float kV, float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    const int x = (int)ZK_GLOBAL_X;
    const int y = (int)ZK_GLOBAL_Y;
    if (x >= nxh || y >= ny) return;
    out[y * nxh + x] = hd_ctf_model_modsquare_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH);
}

// Row y of a half-spectrum model: f(x) on the columns of the band's row
// range, 0 on the others (where no pixel lies in the band).
#define CTF_MODEL_ROW(out, f)                                                                         \
    const int y = (int)blockIdx.x;                                                                    \
    int x0, x1;                                                                                       \
    hd_ctf_band_row_range(y - ny / 2, nxh, (float)(nxh - 1) * apix, resL, resH, x0, x1);              \
    float* o = (out) + (size_t)y * nxh;                                                               \
    ZK_THREADS {                                                                                      \
        for (int x = (int)threadIdx.x; x < nxh; x += (int)kCtfRowThreads)                             \
            o[x] = x >= x0 && x <= x1 ? (f) : 0.0f;                                                   \
    }

ZK_BLOCK_KERNEL(cuda_ctf_mod_simulate_2d_half_rows, float* out, float apix, int nxh, int ny, float P, float kV,
                float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    CTF_MODEL_ROW(out, hd_ctf_model_mod_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH))
}

ZK_BLOCK_KERNEL(cuda_ctf_modsquare_simulate_2d_half_rows, float* out, float apix, int nxh, int ny, float P, float kV,
                float Cs, float ac, float U, float V, float A, float B, float resL, float resH)
{
    CTF_MODEL_ROW(out, hd_ctf_model_modsquare_half(x, y, nxh, ny, apix, P, kV, Cs, ac, U, V, A, B, resL, resH))
}
