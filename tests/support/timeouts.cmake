# ctest's time-outs grow with the machine's load the way the tests' own waits do.
#
# RYX_LOAD_FACTOR (a whole number, 1 unless set in the environment at configure time; scripts/test
# sets it from the CPUs it has) is the factor of tests/support/ready.sh, readiness.py and
# test_support.h. A test's time-out is its bound on an idle machine times that factor.
set(RYX_LOAD_FACTOR 1)
if(DEFINED ENV{RYX_LOAD_FACTOR} AND NOT "$ENV{RYX_LOAD_FACTOR}" STREQUAL "")
  set(RYX_LOAD_FACTOR "$ENV{RYX_LOAD_FACTOR}")
  if(NOT RYX_LOAD_FACTOR MATCHES "^[1-9][0-9]?[0-9]?$")
    message(FATAL_ERROR "RYX_LOAD_FACTOR must be a whole number from 1 to 999, not \"${RYX_LOAD_FACTOR}\"")
  endif()
endif()

# The bases of the shell helpers, read from tests/support/ready.sh so that there is one place for them.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/ready.sh ryx_lib_bases REGEX "^E2E_(READY|SETUP|CLEANUP)_BASE=[0-9]+")
foreach(line IN LISTS ryx_lib_bases)
  string(REGEX MATCH "^E2E_([A-Z]+)_BASE=([0-9]+)" _ "${line}")
  set(RYX_${CMAKE_MATCH_1}_BASE ${CMAKE_MATCH_2})
endforeach()
if(NOT RYX_READY_BASE OR NOT RYX_SETUP_BASE OR NOT RYX_CLEANUP_BASE)
  message(FATAL_ERROR "tests/support/ready.sh does not define E2E_READY_BASE, E2E_SETUP_BASE and E2E_CLEANUP_BASE")
endif()

# ryx_timeout(OUT SECONDS): SECONDS on an idle machine, times the factor.
function(ryx_timeout out seconds)
  math(EXPR t "${seconds} * ${RYX_LOAD_FACTOR}")
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# ryx_script_timeout(OUT SCRIPT): the time-out of a script of tests/e2e/lib.sh, from the plan on its
# e2e_begin or fault_begin line (readiness waits, other seconds): the sum of its steps' bounds,
# plus set-up and cleanup, exactly as lib.sh computes its overall limit. A script without a plan
# gets lib.sh's default limit plus cleanup.
function(ryx_script_timeout out script)
  file(STRINGS ${script} begin REGEX "^(e2e|fault)_begin( |$)" LIMIT_COUNT 1)
  if(begin MATCHES "^(e2e|fault)_begin +([0-9]+) +([0-9]+)")
    math(EXPR t "(${CMAKE_MATCH_2} * ${RYX_READY_BASE} + ${CMAKE_MATCH_3} + ${RYX_SETUP_BASE} + ${RYX_CLEANUP_BASE}) * ${RYX_LOAD_FACTOR}")
  else()
    math(EXPR t "(130 + ${RYX_CLEANUP_BASE}) * ${RYX_LOAD_FACTOR}")
  endif()
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# ryx_script_test(NAME SCRIPT [ARGS...] [ENV VAR=VALUE...] [LABELS ...]): registers a script of
# tests/e2e/lib.sh with its time-out from its plan; ctest passes that time-out on
# (RYX_CTEST_TIMEOUT), so the script's own limit always ends before it.
function(ryx_script_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ENV;LABELS")
  ryx_script_timeout(t ${script})
  add_test(NAME ${name} COMMAND ${script} ${arg_UNPARSED_ARGUMENTS})
  set(env "EDGE_BIN=$<TARGET_FILE:edge>" "SUPERNODE_BIN=$<TARGET_FILE:supernode>" "RYX_CTEST_TIMEOUT=${t}" ${arg_ENV})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}"
    SKIP_RETURN_CODE 77
    TIMEOUT ${t}
    LABELS "${arg_LABELS}")
endfunction()
