# Runs the race helper under the environment of the test preset (its
# TSAN_OPTIONS with the project's suppressions) and passes only when
# ThreadSanitizer reported the race and stopped the helper.
# With ROUTE "recycle" it passes only when the helper ran clean.
execute_process(COMMAND ${HELPER} ${ROUTE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(ROUTE STREQUAL "recycle")
  if(NOT status EQUAL 0 OR err MATCHES "ThreadSanitizer")
    message(FATAL_ERROR "cairo's recycled clips were reported (${status}):\n${out}${err}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "the race went unreported:\n${out}${err}")
endif()
if(NOT err MATCHES "WARNING: ThreadSanitizer: data race")
  message(FATAL_ERROR "the helper failed (${status}) without a race report:\n${out}${err}")
endif()
# The library the report must pass through: LIBRARY, else cairo's or,
# for the "copy" route, pixman's.
set(library libcairo)
if(DEFINED LIBRARY)
  set(library ${LIBRARY})
elseif(ROUTE STREQUAL "copy")
  set(library libpixman)
endif()
if(NOT err MATCHES "\\(${library}[^)]*\\)")
  message(FATAL_ERROR "the report does not pass through ${library}:\n${err}")
endif()
message(STATUS "reported:\n${err}")
