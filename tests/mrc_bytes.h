// An independent MRC reader for the tests: whole files as bytes, and the
// header fields and voxels read at their plain MRC2014 byte offsets (it does
// not use the program's MRC_HEAD record).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace mrc_bytes {

// Every byte of a file; empty when it cannot be opened.
inline std::vector<unsigned char> read_bytes(const std::string& path)
{
    std::vector<unsigned char> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

template <class T>
T get_at(const std::vector<unsigned char>& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

inline int32_t i32(const std::vector<unsigned char>& b, size_t off) { return get_at<int32_t>(b, off); }
inline float f32(const std::vector<unsigned char>& b, size_t off) { return get_at<float>(b, off); }

// n floats stored from byte off on.
inline std::vector<float> floats(const std::vector<unsigned char>& b, size_t off, size_t n)
{
    std::vector<float> v(n);
    std::memcpy(v.data(), b.data() + off, n * sizeof(float));
    return v;
}

// Header fields by MRC2014 byte offsets.
struct RawHead {
    int32_t nx, ny, nz, mode;
    float amin, amax, amean;
    std::string map;
    unsigned char machst[4];
};

inline RawHead raw_head(const std::vector<unsigned char>& b)
{
    RawHead h;
    h.nx = get_at<int32_t>(b, 0);
    h.ny = get_at<int32_t>(b, 4);
    h.nz = get_at<int32_t>(b, 8);
    h.mode = get_at<int32_t>(b, 12);
    h.amin = get_at<float>(b, 76);
    h.amax = get_at<float>(b, 80);
    h.amean = get_at<float>(b, 84);
    h.map.assign(reinterpret_cast<const char*>(b.data() + 208), 4);
    std::memcpy(h.machst, b.data() + 212, 4);
    return h;
}

inline int raw_mode_bytes(int mode)
{
    return mode == 0 ? 1 : (mode == 1 || mode == 6) ? 2 : mode == 2 ? 4 : 0;
}

// Voxel i of the data (x fastest), converted exactly by the mode.
inline double raw_voxel(const std::vector<unsigned char>& b, int mode, size_t i)
{
    const size_t off = 1024 + i * raw_mode_bytes(mode);
    switch (mode) {
    case 0: return b[off];
    case 1: return get_at<int16_t>(b, off);
    case 6: return get_at<uint16_t>(b, off);
    default: return get_at<float>(b, off);
    }
}

} // namespace mrc_bytes
