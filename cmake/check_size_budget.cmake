# A firmware file's flash budget (images have the footprint tool): fails
# when FILE is larger than BUDGET bytes. With REPORT, writes the line to
# that file instead and does not fail (the build leaves the report; the
# test is what fails). Without BUDGET the line gives the size alone.
#   cmake -DFILE=<path> [-DBUDGET=<bytes>] [-DREPORT=<path>] -P check_size_budget.cmake
if(NOT EXISTS ${FILE})
  message(FATAL_ERROR "${FILE} does not exist")
endif()
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
set(over FALSE)
if(NOT DEFINED BUDGET)
  set(line "${name}: ${size} bytes")
elseif(size GREATER BUDGET)
  set(line "${name}: ${size} bytes (budget ${BUDGET}, OVER)")
  set(over TRUE)
else()
  set(line "${name}: ${size} bytes (budget ${BUDGET}, within)")
endif()
if(REPORT)
  file(WRITE ${REPORT} "${line}\n")
elseif(over)
  message(FATAL_ERROR "${line}")
else()
  message(STATUS "${line}")
endif()
