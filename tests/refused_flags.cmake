# Configuring with a flag that breaks IEEE arithmetic fails, with the reason,
# whichever flag variable carries it.  Run with -DSOURCE=<tree> -DWORK=<dir>
# -DGENERATOR=<name>.
set(cases
  "CMAKE_CXX_FLAGS=-ffast-math"
  "CMAKE_C_FLAGS=-O2 -Ofast"
  "CMAKE_SHARED_LINKER_FLAGS=-funsafe-math-optimizations"
  "CMAKE_CXX_FLAGS_RELEASE=-O3 -ffinite-math-only"
  "CMAKE_EXE_LINKER_FLAGS_DEBUG=-fassociative-math"
  "CMAKE_CXX_FLAGS=-O2 -freciprocal-math"
  "CMAKE_C_FLAGS_RELWITHDEBINFO=-fno-signed-zeros"
  "CMAKE_SHARED_LINKER_FLAGS_RELEASE=-ffp-model=fast"
  "CMAKE_C_FLAGS=-ffp-contract=off -ffp-contract=fast"
  "CMAKE_CXX_FLAGS_MINSIZEREL=-ffp-contract=on"
  "CMAKE_MODULE_LINKER_FLAGS=-ffp-contract=fast-honor-pragmas")
set(index 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "=" at)
  string(SUBSTRING "${case}" 0 ${at} variable)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${case}" ${from} -1 value)
  file(REMOVE_RECURSE "${WORK}/${index}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${index} -G ${GENERATOR}
            -DCMAKE_BUILD_TYPE=Release "-D${variable}=${value}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted ${variable}=${value}")
  endif()
  if(NOT err MATCHES "${variable}[A-Z_]* contains -[a-zA-Z=-]+\\..*refuses")
    message(FATAL_ERROR "configure with ${variable}=${value} failed without the reason:\n${err}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
# The one contraction setting that keeps every product rounded is accepted.
file(REMOVE_RECURSE "${WORK}/accepted")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/accepted -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-ffp-contract=off"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure refused -ffp-contract=off:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "every fast-math and contraction flag refused, -ffp-contract=off accepted")
