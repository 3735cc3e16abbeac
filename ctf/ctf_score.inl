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
