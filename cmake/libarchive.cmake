# build/qobtar-libarchive-3.8.9: qobtar built against libarchive 3.8.9 from
# third_party/libarchive, so that the tests see it work on a current
# libarchive as well as on the system's. Included by clients/qobtar when
# the tests are built. libarchive is configured and built once into
# build/libarchive-3.8.9 (a few minutes), and again only when its sources
# or the settings below change.
include(ExternalProject)

# The version, for the tests too.
set(QOB_LIBARCHIVE_VERSION 3.8.9 CACHE INTERNAL "")
set(la_prefix ${PROJECT_BINARY_DIR}/libarchive-${QOB_LIBARCHIVE_VERSION})
set(la_source ${la_prefix}/src/libarchive)
set(la_binary ${la_prefix}/src/libarchive-build)
set(la_library ${la_binary}/libarchive/libarchive.so)

# Under make, libarchive's build shares the outer make's jobs.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(la_build_command $(MAKE) archive)
else()
  set(la_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target archive)
endif()
set(la_extract_option)
if(NOT CMAKE_VERSION VERSION_LESS 3.24)
  set(la_extract_option DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
endif()

# Only the shared library: no programs, no tests, no install. The codecs
# it finds (zlib, bzip2, liblzma, lz4, zstd, libxml2, OpenSSL) are the
# system's, as for the system's libarchive.
ExternalProject_Add(libarchive_${QOB_LIBARCHIVE_VERSION}
  URL ${PROJECT_SOURCE_DIR}/third_party/libarchive/libarchive-${QOB_LIBARCHIVE_VERSION}.tar.xz
  URL_HASH SHA256=25ab4888cdd754135cd6748c82f44ec8c90265db37fa5bd31592378071dddc0c
  ${la_extract_option}
  PREFIX ${la_prefix}
  SOURCE_DIR ${la_source}
  BINARY_DIR ${la_binary}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF
    -DENABLE_WERROR=OFF -DENABLE_INSTALL=OFF
  BUILD_COMMAND ${la_build_command}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${la_library}
  LOG_CONFIGURE TRUE
  LOG_BUILD TRUE
  LOG_OUTPUT_ON_FAILURE TRUE)

set(la_target qobtar-libarchive-${QOB_LIBARCHIVE_VERSION})
qobtar_core_for(qobtar_core_libarchive_${QOB_LIBARCHIVE_VERSION} ${la_source}/libarchive
  ${la_library})
add_dependencies(qobtar_core_libarchive_${QOB_LIBARCHIVE_VERSION}
  libarchive_${QOB_LIBARCHIVE_VERSION})
add_executable(${la_target} cli/main.cpp ${qobtar_allocator})
target_link_libraries(${la_target} PRIVATE qobtar_core_libarchive_${QOB_LIBARCHIVE_VERSION})
target_compile_definitions(${la_target} PRIVATE QOB_VERSION="${PROJECT_VERSION}")
target_compile_options(${la_target} PRIVATE ${QOB_WARNINGS})
# Found by its own path (DT_RPATH, which LD_LIBRARY_PATH does not
# override), never the system's libarchive.so.13 of the same name.
set_target_properties(${la_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  BUILD_RPATH ${la_binary}/libarchive)
target_link_options(${la_target} PRIVATE -Wl,--disable-new-dtags)
