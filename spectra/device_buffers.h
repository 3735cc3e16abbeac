// Temporary device buffers and FFT plans of one spectrum call. A failed
// allocation or plan ends the run with the standard fatal line naming it,
// so no output is ever computed from memory that was never obtained.
#pragma once

#include <cstddef>
#include <map>

#include "../common/messages.h"
#include "../platform/zk_gpu.h"

// Allocates count elements of T on the device or stops the run.
template <class T> inline T* spectra_device_alloc(size_t count, const char* func, const char* module, int line)
{
    T* p = nullptr;
    if (cudaMalloc(&p, sizeof(T) * (count > 0 ? count : 1)) != cudaSuccess || p == nullptr)
        zk_fatal(func, module, line, "GPU memory allocation failed");
    return p;
}

// Creates a 2-D plan of rows x cols of the given type or stops the run.
inline cufftHandle spectra_plan_2d(int rows, int cols, cufftType type, const char* func, const char* module, int line)
{
    cufftHandle plan = 0;
    if (cufftPlan2d(&plan, rows, cols, type) != CUFFT_SUCCESS) zk_fatal(func, module, line, "FFT plan creation failed");
    return plan;
}

// Creates a real-to-complex plan of rows x cols or stops the run.
inline cufftHandle spectra_plan_r2c(int rows, int cols, const char* func, const char* module, int line)
{
    return spectra_plan_2d(rows, cols, CUFFT_R2C, func, module, line);
}

// The reason a failed transform ends the run with: memory the FFT library
// could not have for its work, or a failure of the transform itself.
inline const char* spectra_exec_failure(cufftResult r)
{
    return r == CUFFT_ALLOC_FAILED ? "GPU memory allocation failed" : "FFT execution failed";
}

// Runs a forward real-to-complex transform or stops the run.
inline void spectra_exec_r2c(cufftHandle plan, float* in, float2* out, const char* func, const char* module, int line)
{
    const cufftResult r = cufftExecR2C(plan, in, out);
    if (r != CUFFT_SUCCESS) zk_fatal(func, module, line, spectra_exec_failure(r));
}

// Creates a complex-to-real plan of rows x cols or stops the run.
inline cufftHandle spectra_plan_c2r(int rows, int cols, const char* func, const char* module, int line)
{
    return spectra_plan_2d(rows, cols, CUFFT_C2R, func, module, line);
}

// Runs an inverse complex-to-real transform (the spectrum may be
// overwritten, as the FFT library does) or stops the run.
inline void spectra_exec_c2r(cufftHandle plan, float2* in, float* out, const char* func, const char* module, int line)
{
    const cufftResult r = cufftExecC2R(plan, in, out);
    if (r != CUFFT_SUCCESS) zk_fatal(func, module, line, spectra_exec_failure(r));
}

// Batched real-to-complex plans of one work space, by member count: the plan
// of `count` members of rows x cols, members in_dist and out_dist elements
// apart (the input's rows in_pitch apart; 0: packed members, cols apart), is
// made on first use and kept; a plan that cannot be made stops the run.
struct SpectraBatchPlans {
    std::map<int, cufftHandle> plans;
    cufftHandle get(int count, int rows, int cols, int in_pitch, int in_dist, const char* func, const char* module,
                    int line)
    {
        auto it = plans.find(count);
        if (it != plans.end()) return it->second;
        int shape[2] = {rows, cols};
        int in_embed[2] = {rows, in_pitch}, out_embed[2] = {rows, cols / 2 + 1};
        cufftHandle plan = 0;
        const cufftResult r =
            in_pitch == 0 ? cufftPlanMany(&plan, 2, shape, nullptr, 1, 0, nullptr, 1, 0, CUFFT_R2C, count)
                          : cufftPlanMany(&plan, 2, shape, in_embed, 1, in_dist, out_embed, 1, (cols / 2 + 1) * rows,
                                          CUFFT_R2C, count);
        if (r != CUFFT_SUCCESS) zk_fatal(func, module, line, "FFT plan creation failed");
        plans[count] = plan;
        return plan;
    }
    void clear()
    {
        for (auto& kv : plans) cufftDestroy(kv.second);
        plans.clear();
    }
};

// Copies bytes between host and device or stops the run.
inline void spectra_copy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, const char* func,
                         const char* module, int line)
{
    if (cudaMemcpy(dst, src, bytes, kind) != cudaSuccess) zk_fatal(func, module, line, "GPU memory copy failed");
}

// Stops the run, naming what failed, unless a launcher's wait succeeded.
inline void spectra_require(int status, const char* func, const char* module, int line, const char* what)
{
    if (status != cudaSuccess) zk_fatal(func, module, line, what);
}
