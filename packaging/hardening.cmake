# The hardening Debian builds its packages with (dpkg-buildflags' defaults
# plus bindnow), for every target of the tree: position-independent
# executables, read-only relocations resolved at start, stack protectors,
# and the checked variants of glibc's string and memory functions. The last
# needs optimisation, so a Debug build (-O0) goes without it rather than
# warn on every file. Included once, from the top-level CMakeLists.txt,
# before any target is made.
option(QUORLIN_HARDENING "Build with Debian's hardening flags (PIE, relro, bindnow, fortify, stack protector)" ON)
if(QUORLIN_HARDENING)
  # CMAKE_POSITION_INDEPENDENT_CODE (set above) compiles executables with
  # -fPIE; this links them as PIE too.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
