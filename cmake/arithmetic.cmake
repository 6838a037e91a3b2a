# Bit-reproducible arithmetic on every target: no fused multiply-add and no
# x87 80-bit intermediates, so each sum and product is rounded to double in
# the order the code writes it.
include(GNUInstallDirs)
include(CheckLinkerFlag)

# Flags that let the compiler reorder sums, assume away NaN and infinity or
# flush subnormals to zero are refused wherever a build could pick them up.
# On the link line GCC and Clang add for them a startup file that switches
# flush-to-zero on for the whole process that loads the library.
set(relgrav_refused_flags -ffast-math -Ofast -funsafe-math-optimizations -ffinite-math-only
    -fassociative-math)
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
    foreach(flag IN LISTS relgrav_refused_flags)
      if(flag IN_LIST relgrav_words)
        message(FATAL_ERROR
          "${checked} contains ${flag}.  relgrav refuses it: the library's results are "
          "reproducible to the bit only when every operation is rounded in IEEE double "
          "precision in the order the code writes it, and ${flag} lets the compiler "
          "reorder sums and drop NaN, infinity or subnormal handling; on the link line it "
          "also adds a startup file that turns flush-to-zero on in every process that loads "
          "the library.  Remove the flag.")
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
