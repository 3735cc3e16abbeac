# Builds zenk_cu<major><minor>: the same sources compiled by nvcc for compute
# capability 7.5 and newer, with PTX for later devices.
if(NOT CMAKE_CUDA_COMPILER AND EXISTS /usr/local/cuda/bin/nvcc)
  set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
endif()
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(ZENK_CUDA_NAME zenk_cu${CUDAToolkit_VERSION_MAJOR}${CUDAToolkit_VERSION_MINOR})

set(cu_srcs "")
foreach(layer common io spectra ctf toolkit app)
  foreach(src ${ZENK_SOURCES_${layer}})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.cpp$" ".cu" cu ${rel})
    set(out ${CMAKE_BINARY_DIR}/cuda_src/${cu})
    file(GENERATE OUTPUT ${out} CONTENT "#include \"${src}\"\n")
    list(APPEND cu_srcs ${out})
  endforeach()
endforeach()
list(APPEND cu_srcs ${CMAKE_BINARY_DIR}/cuda_src/app/main.cu)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cuda_src/app/main.cu CONTENT "#include \"${CMAKE_SOURCE_DIR}/app/main.cpp\"\n")

add_executable(${ZENK_CUDA_NAME} ${cu_srcs})
# The oldest compute capability the program runs on: machine code for it and
# PTX for newer devices; the start-up check refuses older ones.
set(ZENK_CUDA_ARCH 75)
set_target_properties(${ZENK_CUDA_NAME} PROPERTIES CUDA_ARCHITECTURES "${ZENK_CUDA_ARCH}"
                      CUDA_SEPARABLE_COMPILATION OFF EXPORT_COMPILE_COMMANDS ON)
target_include_directories(${ZENK_CUDA_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(${ZENK_CUDA_NAME} PRIVATE ZK_MIN_COMPUTE_CAPABILITY=${ZENK_CUDA_ARCH})
# Fused multiply-adds only where the code asks for them, in the kernels
# (--fmad=false) and in the host code, which the host compiler builds with
# the flags of the C++ targets (on a host whose baseline has FMA it would
# otherwise contract host-side arithmetic, such as the band rows of the
# score, that the kernels assume uncontracted).
string(REPLACE ";" "," zenk_host_flags "-fopenmp;${ZENK_HOST_FP_FLAGS}")
target_compile_options(${ZENK_CUDA_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false -O3 -Xcompiler=${zenk_host_flags}>)
target_link_libraries(${ZENK_CUDA_NAME} PRIVATE CUDA::cudart_static CUDA::cufft OpenMP::OpenMP_CXX)
add_custom_target(zenk_cuda DEPENDS ${ZENK_CUDA_NAME})
message(STATUS "CUDA target: ${ZENK_CUDA_NAME}")
