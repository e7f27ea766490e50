# cmake -P ResultOk.cmake -- COMMAND [ARG...]
#
# Runs COMMAND and passes only when it exits 0 and printed the line
# "result: ok" on standard output. CTest's PASS_REGULAR_EXPRESSION alone
# ignores the exit code, so a tool that printed its verdict and then crashed
# in its teardown, or whose leaks the sanitizers report at exit, passed.
# What the command prints goes through as it comes.

set(command)
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "usage: cmake -P ResultOk.cmake -- COMMAND [ARG...]")
endif()

execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ECHO_OUTPUT_VARIABLE)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "failed: the command ended with ${status}")
endif()
if(NOT out MATCHES "(^|\n)result: ok\n")
  message(FATAL_ERROR "failed: the command exited 0 without the line \"result: ok\"")
endif()
