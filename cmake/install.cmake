# What `cmake --install` (and `make install PREFIX=...`) puts in place:
#   bin/zenk                         the program (host backend)
#   bin/zenk_cu<ver>                 the CUDA program, from a CUDA build tree
#                                    (component "cuda")
#   lib/libzenk_<layer>.a            the libraries platform, common, io,
#                                    spectra, ctf and toolkit
#   include/zenk/<layer>/*.h         their headers, included as <zenk/<layer>/x.h>
#                                    with only include/ on the include path
#   lib/cmake/zenk/                  the CMake package: find_package(zenk)
#                                    gives zenk::platform ... zenk::toolkit,
#                                    each bringing the layers below it, FFTW
#                                    and OpenMP
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZENK_INSTALL_LAYERS platform common io spectra ctf toolkit)
set(ZENK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zenk)

if(TARGET zenk)
  install(TARGETS zenk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(ZENK_CUDA AND TARGET ${ZENK_CUDA_NAME})
  install(TARGETS ${ZENK_CUDA_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cuda)
endif()

set(libs "")
foreach(layer ${ZENK_INSTALL_LAYERS})
  list(APPEND libs zenk_${layer})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${layer})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zenk/${layer}
            FILES_MATCHING PATTERN "*.h" PATTERN "*.inl")
  endif()
endforeach()
install(TARGETS ${libs} EXPORT zenkTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT zenkTargets NAMESPACE zenk:: DESTINATION ${ZENK_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zenkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zenkConfig.cmake INSTALL_DESTINATION ${ZENK_CMAKE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/zenkConfig.cmake DESTINATION ${ZENK_CMAKE_DIR})
