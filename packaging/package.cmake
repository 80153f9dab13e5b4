# Installation and the Debian package: the install rules of the binary, its man
# page, completions and documents, and the CPack settings that make one .deb of
# them (cpack -G DEB in the build directory). Included by the root
# CMakeLists.txt, so that relative paths are the source tree's and its outputs
# land at the top of the build tree, where cpack looks for CPackConfig.cmake.
set(TEND_VERSION 0.1.0)
# The copyright holder as LICENSE names them; the package's copyright file
# says the same.
file(STRINGS LICENSE tend_notice REGEX "^Copyright \\(c\\) [0-9]+ .*<[^<>]+>$" LIMIT_COUNT 1)
if(NOT tend_notice)
  message(FATAL_ERROR "LICENSE names no copyright holder in the form: Copyright (c) YEAR Name <address>")
endif()
string(REGEX REPLACE "^Copyright \\(c\\) ([0-9]+) (.*<([^<>]+)>)$" "\\1;\\2;\\3" tend_notice "${tend_notice}")
list(GET tend_notice 0 TEND_COPYRIGHT_YEAR)
list(GET tend_notice 1 TEND_COPYRIGHT_HOLDER)
list(GET tend_notice 2 tend_holder_address)
# The package's Maintainer is the project under the address of whoever builds
# it: given at configure time, or else the one Debian's own packaging tools
# take (DEBEMAIL, then EMAIL, each either an address or "Name <address>"),
# or else the copyright holder's.
set(tend_default_address ${tend_holder_address})
foreach(var EMAIL DEBEMAIL)
  if("$ENV{${var}}" MATCHES "^([^<>@ ]+@[^<>@ ]+)$|<([^<>@ ]+@[^<>@ ]+)>$")
    set(tend_default_address ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  endif()
endforeach()
set(TEND_MAINTAINER_ADDRESS ${tend_default_address} CACHE STRING "The mail address in the package's Maintainer field")
set(TEND_MAINTAINER "tend maintainers <${TEND_MAINTAINER_ADDRESS}>")

# Debian wants manual pages and changelogs compressed; -n leaves the name and
# time out of the header, so the bytes depend on the text alone.
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(packaging/changelog.in changelog @ONLY)
# The copyright file gives LICENSE's terms in Debian's layout: each line
# indented by one blank, an empty line written as " .".
file(READ LICENSE TEND_LICENCE_TERMS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" TEND_LICENCE_TERMS "${TEND_LICENCE_TERMS}")
string(STRIP "${TEND_LICENCE_TERMS}" TEND_LICENCE_TERMS)
string(REPLACE "\n\n" "\n.\n" TEND_LICENCE_TERMS "${TEND_LICENCE_TERMS}")
string(REPLACE "\n" "\n " TEND_LICENCE_TERMS " ${TEND_LICENCE_TERMS}")
configure_file(packaging/copyright.in copyright @ONLY)
add_custom_command(OUTPUT tend.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/tend.1 tend.1
  COMMAND ${GZIP_PROGRAM} -9nf tend.1
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tend.1 VERBATIM)
add_custom_command(OUTPUT changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(tend_docs DEPENDS tend.1.gz changelog.gz)
# Built with the binary, so that an install right after `--target tend` finds them.
add_dependencies(tend tend_docs)

install(TARGETS tend RUNTIME DESTINATION bin)
# The compilers' version strings (.comment) serve no one at run time; Debian's
# own strip step drops them too. The build tree's binary keeps them.
install(CODE "set(tend_objcopy \"${CMAKE_OBJCOPY}\")")
install(CODE [[
  if(tend_objcopy)
    execute_process(COMMAND "${tend_objcopy}" --remove-section=.comment
                            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/tend"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tend.1.gz DESTINATION share/man/man1)
install(FILES completions/tend.bash DESTINATION share/bash-completion/completions RENAME tend)
install(FILES completions/tend.fish DESTINATION share/fish/vendor_completions.d)
# Debian's zsh reads packaged completions from vendor-completions and reads
# site-functions only under /usr/local. The prefix is known only at install
# time (cpack installs under /usr), so the choice is made then.
install(CODE "set(tend_zsh_completion \"${CMAKE_CURRENT_SOURCE_DIR}/completions/_tend\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(tend_zsh_dir vendor-completions)
  else()
    set(tend_zsh_dir site-functions)
  endif()
  file(INSTALL "${tend_zsh_completion}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/zsh/${tend_zsh_dir}")
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION share/doc/tend)
# Lintian reads overrides from installed packages only: a plain install has no
# use for them, so they go into the package alone (its component, below).
install(FILES packaging/tend.lintian-overrides DESTINATION share/lintian/overrides RENAME tend
        COMPONENT package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
# One package of every install rule, the package's own component included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package)
set(CPACK_PACKAGE_NAME tend)
set(CPACK_PACKAGE_VERSION ${TEND_VERSION})
set(CPACK_PACKAGE_CONTACT ${TEND_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a command each time something in a directory changes")
set(CPACK_PACKAGE_DESCRIPTION
  "tend watches one directory with inotify and, for every change the kernel\n"
  "reports in it, runs the command written after -- on its command line,\n"
  "waits for it to finish and prints what it wrote to standard output. Leave\n"
  "it running in a terminal while you edit, to re-run a build or the tests on\n"
  "every save.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TEND_MAINTAINER})
# A static binary needs nothing at run time; any other build lists the shared
# libraries it was linked with.
if(NOT (TEND_STATIC_LINKS AND NOT TEND_SANITIZE))
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# cpack asks dpkg for the architecture, which names the build machine's: a
# cross build's package is the target's (cmake/debian-cross.cmake).
if(CMAKE_CROSSCOMPILING AND tend_cross_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tend_cross_arch})
endif()
# Dates the package to the last commit and fixes its directories' modes, so
# that packing one commit twice gives the same bytes.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/reproducible.cmake)
set(CPACK_TEND_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
include(CPack)
