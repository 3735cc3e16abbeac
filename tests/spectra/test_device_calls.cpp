// What the local refinement asks of the device per particle: the cut-out
// copies each box in one call, whatever its height; the stack spectrum keeps
// its transform buffer and its plans across stacks of any image count; a
// stack of an odd pixel count sums right from any start.
#include "spectra/particle_cutout.h"
#include "spectra/stack_spectra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "spectra_test_util.h"

namespace {

using zk::Call;

size_t calls_since(const zk::LayerCalls& before, Call kind) { return zk::layer_calls()[kind] - before[kind]; }

PTCL_BOX box(int x, int y, int w, int h)
{
    PTCL_BOX b{};
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.dist = (float)(x + y);
    return b;
}

// Centred sum over the nz images of |F_i| by direct DFT, in double: value t
// of the half spectrum (row t / nxh, column t % nxh) goes to (t + n/2) mod n.
std::vector<double> centred_sum_ref(const std::vector<float>& stack, int nx, int ny, int nz)
{
    const int nxh = nx / 2 + 1, n = nxh * ny;
    std::vector<double> s(n, 0.0);
    for (int i = 0; i < nz; i++) {
        const std::vector<float> img(stack.begin() + (size_t)i * nx * ny, stack.begin() + (size_t)(i + 1) * nx * ny);
        for (int t = 0; t < n; t++) s[(t + n / 2) % n] += std::abs(direct_dft(img, nx, 0, 0, nx, ny, t % nxh, t / nxh));
    }
    return s;
}

} // namespace

// One copy per accepted box and one for the distances, one wait: the count
// does not grow with the box height (row by row it was h per box).
TEST(DeviceCalls, CutoutCopiesEachBoxInOneCall)
{
    const int nx = 300, ny = 280;
    DevBuf<float> mic(random_floats((size_t)nx * ny, 0.f, 1.f, 3u));
    for (const int h : {4, 64, 200}) {
        const int w = 40;
        std::vector<PTCL_BOX> boxes{box(0, 0, w, h), box(-1, 5, w, h), box(10, 20, w, h), box(nx - w, 0, w, h),
                                    box(200, 70, w, h), box(259, 1, w, h)};
        DevBuf<float> stack((size_t)w * h * boxes.size()), dist(boxes.size());
        const zk::LayerCalls before = zk::layer_calls();
        const int m = hcuda_2d_read_ptcls_to_2ds_from_boxes(stack.p, boxes.data(), dist.p, (int)boxes.size(), mic.p,
                                                            nx, ny);
        EXPECT_EQ(m, 4) << h;
        EXPECT_EQ(calls_since(before, Call::copy), size_t(m) + 1) << h;
        EXPECT_EQ(calls_since(before, Call::wait), 1u) << h;
        EXPECT_EQ(zk::layer_calls().total() - before.total(), size_t(m) + 2) << h;
    }
}

// Stacks of changing image counts (particles near the edge have fewer
// boxes): one plan per member count for the whole run, none destroyed; the
// transform buffer grows to the largest batch once and is then kept.
TEST(DeviceCalls, StackSpectrumKeepsPlansAndBuffer)
{
    const int nx = 22, ny = 18, n = (nx / 2 + 1) * ny;  // a size no other test of this program sums
    const int hint = std::max(1, zk_fft_batch_hint());
    const int counts[] = {1, 2 * hint + 1, hint, 3, 1, hint + 1, 2 * hint + 1, 2};
    const int most = *std::max_element(std::begin(counts), std::end(counts));
    const auto stack = random_floats((size_t)nx * ny * most, -1.f, 1.f, 17u);
    DevBuf<float> ds(stack), spec(n);

    std::set<int> members;  // member counts of the batches so far
    const zk::LayerCalls start = zk::layer_calls();
    size_t allocations_after_growth = 0;
    for (size_t c = 0; c < std::size(counts); c++) {
        const int nz = counts[c];
        const int batch = std::min(nz, hint);
        members.insert(batch);
        if (nz % batch) members.insert(nz % batch);
        hcuda_2ds_fft_r2c_amp_ave(ds.p, spec.p, nx, ny, nz);
        EXPECT_EQ(calls_since(start, Call::fft_plan), members.size()) << "after stack " << c;
        EXPECT_EQ(calls_since(start, Call::fft_destroy), 0u) << "after stack " << c;
        if (c == 1) allocations_after_growth = calls_since(start, Call::allocation);
        if (c >= 1) {
            EXPECT_EQ(calls_since(start, Call::allocation), allocations_after_growth) << "after stack " << c;
        }
    }
    EXPECT_LE(allocations_after_growth, 2u);
    // The kept buffer and plans still give the right sum.
    const auto ref = centred_sum_ref(stack, nx, ny, 2);
    const auto got = spec.download();
    for (int j = 0; j < n; j++) ASSERT_NEAR(got[j], ref[j], 2e-5 * ref[j]) << j;
}

// Images of 7 x 5 pixels start 4 bytes off the FFT library's alignment every
// second image; a stack may also start off it. Every start sums right.
TEST(DeviceCalls, OddStackSpectrumFromAnyStart)
{
    const int nx = 7, ny = 5, nz = 5, n = (nx / 2 + 1) * ny;
    const auto stack = random_floats((size_t)nx * ny * nz, -1.f, 2.f, 23u);
    const auto ref = centred_sum_ref(stack, nx, ny, nz);
    for (const int offset : {0, 1}) {
        std::vector<float> held(stack.size() + offset, 0.f);
        std::copy(stack.begin(), stack.end(), held.begin() + offset);
        DevBuf<float> ds(held), spec(n);
        hcuda_2ds_fft_r2c_amp_ave(ds.p + offset, spec.p, nx, ny, nz);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const auto got = spec.download();
        for (int j = 0; j < n; j++) ASSERT_NEAR(got[j], ref[j], 2e-5 * ref[j]) << "offset " << offset << ", " << j;
    }
}
