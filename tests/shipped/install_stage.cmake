# Installs the build as the Debian package lays it out (prefix /usr) under
# STAGE, through DESTDIR, so nothing reaches the machine itself (the loader
# cache is renewed only for an install without DESTDIR).
#   cmake -DBUILD=DIR -DSTAGE=DIR -P install_stage.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install ${BUILD} failed (${failed})")
endif()
