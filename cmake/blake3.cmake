# BLAKE3 from the official C sources that Debian ships with the blake3 crate.
file(GLOB LODRA_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT LODRA_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET LODRA_BLAKE3_DIRS 0 BLAKE3_SOURCE_DIR)
if(NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()

# The SIMD code is chosen at run time from CPUID; other processors get the portable code.
function(lodra_add_blake3 name)
  add_library(${name} STATIC
    ${BLAKE3_SOURCE_DIR}/blake3.c
    ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
    ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    target_sources(${name} PRIVATE
      ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
      ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
  else()
    target_compile_definitions(${name} PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  target_include_directories(${name} SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
  # Hashing is hot even in sanitizer builds; the library is third-party and well fuzzed.
  target_compile_options(${name} PRIVATE -O3 -fno-sanitize=all)
endfunction()

lodra_add_blake3(blake3)
