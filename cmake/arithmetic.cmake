# Bit-reproducible arithmetic on every target: no fused multiply-add and no
# x87 80-bit intermediates, so each sum and product is rounded to double in
# the order the code writes it.
include(GNUInstallDirs)
include(CheckLinkerFlag)

# Flags that let the compiler reorder sums, replace a division by a product
# with a reciprocal, fuse a product into its sum, assume away NaN, infinity or
# the sign of zero, or flush subnormals to zero are refused wherever a build
# could pick them up: in any flag variable of any configuration, whether set
# on the command line, in the cache or from CFLAGS, CXXFLAGS and LDFLAGS.  The
# project's own -ffp-contract=off and -fno-fast-math come later on the command
# line and would override most of them, but a refused flag is a mistake to be
# told, not one to be mended silently.  On the link line GCC and Clang add for
# fast-math a startup file that switches flush-to-zero on for the whole
# process that loads the library.
set(relgrav_refused_flags -ffast-math -Ofast -funsafe-math-optimizations -ffinite-math-only
    -fassociative-math -freciprocal-math -fno-signed-zeros)
set(relgrav_flag_variables CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS
    CMAKE_SHARED_LINKER_FLAGS CMAKE_MODULE_LINKER_FLAGS)
set(relgrav_configs Debug Release RelWithDebInfo MinSizeRel ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
foreach(variable IN LISTS relgrav_flag_variables)
  set(relgrav_checked ${variable})
  foreach(config IN LISTS relgrav_configs)
    string(TOUPPER "${config}" config)
    list(APPEND relgrav_checked ${variable}_${config})
  endforeach()
  list(REMOVE_DUPLICATES relgrav_checked)
  foreach(checked IN LISTS relgrav_checked)
    separate_arguments(relgrav_words UNIX_COMMAND "${${checked}}")
    foreach(flag IN LISTS relgrav_words)
      # Every -ffp-contract but off fuses products into sums; -ffp-model=fast
      # (and Clang's aggressive) is fast-math with contraction.
      if(flag IN_LIST relgrav_refused_flags OR
         (flag MATCHES "^-ffp-contract=" AND NOT flag STREQUAL "-ffp-contract=off") OR
         flag MATCHES "^-ffp-model=(fast|aggressive)")
        message(FATAL_ERROR
          "${checked} contains ${flag}.  relgrav refuses it: the library's results are "
          "reproducible to the bit only when every operation is rounded in IEEE double "
          "precision in the order the code writes it, each product before its sum, and "
          "${flag} lets the compiler fuse multiplies into adds, reorder sums, replace "
          "divisions by reciprocals or drop NaN, infinity, signed-zero or subnormal "
          "handling; on the link line a fast-math flag also adds a startup file that "
          "turns flush-to-zero on in every process that loads the library.  Remove the "
          "flag (-ffp-contract=off is the one contraction setting accepted).")
      endif()
    endforeach()
  endforeach()
endforeach()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
     (CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "86"))
    add_compile_options(-msse2 -mfpmath=sse -mstackrealign)
  endif()
  # Last on the link line, so the driver adds no fast-math startup file.
  check_linker_flag(CXX -fno-fast-math RELGRAV_LINKER_HAS_NO_FAST_MATH)
  if(RELGRAV_LINKER_HAS_NO_FAST_MATH)
    add_link_options(-fno-fast-math)
  endif()
endif()
