# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes the packages:
# libtamsek1's library dependencies, from dpkg-shlibdeps run on the library
# the build made, since cpack itself does not scan that package (see
# CMakeLists.txt beside this file).
if(CPACK_GENERATOR STREQUAL "DEB")
  file(READ "${CPACK_QUORLIN_LIBRARY_FILE}" library)
  set(scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/libtamsek1-shlibdeps")
  file(MAKE_DIRECTORY "${scratch}/debian")
  file(WRITE "${scratch}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O "-e${library}" WORKING_DIRECTORY "${scratch}"
                  OUTPUT_VARIABLE substvars ERROR_VARIABLE errors RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${scratch}")
  if(failed OR NOT substvars MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps on ${library} failed: ${errors}")
  endif()
  set(CPACK_DEBIAN_LIBTAMSEK1_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
