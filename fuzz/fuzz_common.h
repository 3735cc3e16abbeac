// Shared pieces of the fuzz targets: console output goes nowhere, and each
// input is written to a scratch file of the process (the readers take paths).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zkfuzz {

// Console output of the readers (warnings, check lines) is not wanted.
inline void quiet_stdout()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

} // namespace zkfuzz

// Every target starts with its console output silenced (each target includes
// this header once).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zkfuzz::quiet_stdout();
    return 0;
}

namespace zkfuzz {

// A scratch file name of this process with the given ending.
inline std::string scratch(const char* ending)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/zk_fuzz_" + std::to_string(getpid()) + ending;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// A property the code must keep whatever the input: a violation is a crash.
inline void require(bool ok)
{
    if (!ok) __builtin_trap();
}

} // namespace zkfuzz
