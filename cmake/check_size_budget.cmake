# Fails when FILE is larger than BUDGET bytes (a firmware file's flash
# budget; images have the footprint tool).
#   cmake -DFILE=<path> -DBUDGET=<bytes> -P check_size_budget.cmake
if(NOT EXISTS ${FILE})
  message(FATAL_ERROR "${FILE} does not exist")
endif()
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
if(size GREATER BUDGET)
  message(FATAL_ERROR "${name}: ${size} bytes (budget ${BUDGET}, OVER)")
endif()
message(STATUS "${name}: ${size} bytes (budget ${BUDGET}, within)")
