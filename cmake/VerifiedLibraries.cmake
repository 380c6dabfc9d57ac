# The library versions the safety rules are written against. The SVG
# pre-scan (what aborts librsvg or runs without bound in it, and how libxml2
# reads a document for it), the filter caps, the far-geometry cuts (what
# cairo and pixman draw wrongly or not at all) and the tiling were each
# checked against these versions, as Debian 12 ships them; under another
# version a document they let through may abort the process, so the
# configure stops. Whoever checks the rules again against another version
# (the tests under renderer_core/tests/image show what librsvg still aborts
# on) adds it here, or configures with QUILLSPAR_ALLOW_UNVERIFIED_LIBRARIES=ON
# meanwhile.
#
# Included after find_package(PkgConfig). In script mode
# (cmake -DQS_FOUND_VERSIONS=module=version,... -P VerifiedLibraries.cmake)
# it checks the versions given instead of asking pkg-config.

set(QS_VERIFIED_LIBRARIES
  "librsvg-2.0=2.54.7"
  "cairo=1.16.0"
  "pixman-1=0.42.2"
  "libxml-2.0=2.9.14")

option(QUILLSPAR_ALLOW_UNVERIFIED_LIBRARIES
  "Build against library versions the safety rules were not checked against (after checking them again)" OFF)

# qs_check_verified_library(module found): stops the configure when `found`
# is not the version of `module` that was verified.
function(qs_check_verified_library module found)
  foreach(entry IN LISTS QS_VERIFIED_LIBRARIES)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    string(REGEX REPLACE "^[^=]+=" "" verified "${entry}")
    if(name STREQUAL module)
      if(found STREQUAL verified)
        return()
      endif()
      if(found STREQUAL "")
        set(found "not found")
      endif()
      set(text "${module} is ${found} here, but the safety rules (the SVG pre-scan, the filter caps, "
               "the far-geometry cuts, the tiling) were checked against ${verified} only. Check them again "
               "against this version (docs/working-on-quillspar.md, \"Library versions\"), then add it to "
               "cmake/VerifiedLibraries.cmake or configure with -DQUILLSPAR_ALLOW_UNVERIFIED_LIBRARIES=ON.")
      string(CONCAT text ${text})
      if(QUILLSPAR_ALLOW_UNVERIFIED_LIBRARIES)
        message(WARNING "${text}")
      else()
        message(FATAL_ERROR "${text}")
      endif()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${module} is not among the verified libraries")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "," ";" found_versions "${QS_FOUND_VERSIONS}")
  foreach(entry IN LISTS found_versions)
    string(REGEX REPLACE "=.*" "" module "${entry}")
    set(found "")
    if(entry MATCHES "=(.+)$")
      set(found "${CMAKE_MATCH_1}")
    endif()
    qs_check_verified_library("${module}" "${found}")
  endforeach()
  return()
endif()

foreach(entry IN LISTS QS_VERIFIED_LIBRARIES)
  string(REGEX REPLACE "=.*" "" module "${entry}")
  string(MAKE_C_IDENTIFIER "QS_VERIFIED_${module}" prefix)
  pkg_check_modules(${prefix} QUIET ${module})
  qs_check_verified_library("${module}" "${${prefix}_VERSION}")
endforeach()
