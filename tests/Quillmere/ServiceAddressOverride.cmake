# Run by CTest with -DSHIPPED=<the quillmere executable> -DTESTS=<the tests' build of it>: only the tests' build
# reads the variable that points the program at another service, so its name is in that build alone.
set(variable "QUILLMERE_SERVICE_URL")
file(STRINGS "${TESTS}" found REGEX "${variable}" LIMIT_COUNT 1)
if(NOT found)
  message(FATAL_ERROR "the tests' build ${TESTS} does not read ${variable}: this check would prove nothing")
endif()
file(STRINGS "${SHIPPED}" found REGEX "${variable}" LIMIT_COUNT 1)
if(found)
  message(FATAL_ERROR "the shipped program ${SHIPPED} reads ${variable}: the environment can move its service")
endif()
