# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix the files
# will live under: puts the Python and PHP classes where those languages look
# for them and writes the systemd units with the programs' paths.
# file(INSTALL) puts DESTDIR in front by itself.
set(root "${CMAKE_INSTALL_PREFIX}")

# Debian's Python searches /usr/lib/python3/dist-packages for its own
# packages and PREFIX/lib/python3.N/dist-packages for local ones.
set(python_dir lib/python3/dist-packages)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  execute_process(COMMAND python3 -c "import sys; print('python%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(NOT failed)
    set(python_dir lib/${python}/dist-packages)
  endif()
endif()
file(INSTALL ${QUORLIN_PYTHON_CLIENT} DESTINATION "${root}/${python_dir}")

# PHP's include_path holds /usr/share/php: pages require 'Quorlin/CTamsek.php'.
# The class reads tamsek.h beside itself.
file(INSTALL ${QUORLIN_PHP_CLIENT} DESTINATION "${root}/share/php/Quorlin")

set(BINDIR "${CMAKE_INSTALL_PREFIX}/${QUORLIN_BINDIR}")
set(LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${QUORLIN_LIBEXECDIR}")
file(GLOB units "${QUORLIN_PACKAGING_SOURCE}/systemd/*")
foreach(unit ${units})
  get_filename_component(name "${unit}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${unit}" "${QUORLIN_PACKAGING_BINARY}/units/${name}" @ONLY)
  file(INSTALL "${QUORLIN_PACKAGING_BINARY}/units/${name}" DESTINATION "${root}/lib/systemd/system")
endforeach()
# The system user the units run as, for systemd-sysusers.
file(INSTALL "${QUORLIN_PACKAGING_SOURCE}/sysusers/quorlin.conf" DESTINATION "${root}/lib/sysusers.d")

# A library installed by hand outside a package is found by the loader once
# its cache is renewed.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND ldconfig RESULT_VARIABLE ignored ERROR_QUIET)
endif()
