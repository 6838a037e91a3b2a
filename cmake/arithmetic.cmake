# Bit-reproducible arithmetic on every target: no fused multiply-add and no
# x87 80-bit intermediates, so each sum and product is rounded to double in
# the order the code writes it.
include(GNUInstallDirs)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
     (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86"))
    add_compile_options(-msse2 -mfpmath=sse -mstackrealign)
  endif()
endif()
