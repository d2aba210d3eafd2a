# Install rules and packaging.
#
#   cmake --install <build>     the program, its man page and its docs
#   cpack -G DEB (in <build>)   a Debian package; it also holds the "deb"
#                               component: copyright, changelog.Debian.gz and
#                               lintian overrides
include(GNUInstallDirs)

# Directories made by an install are 0755 whatever the umask of the person
# building, so packages do not depend on it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(RACE_START_PACKAGE_MAINTAINER
    "The race-start developers <race-start@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(RACE_START_DEBIAN_RELEASE 1)
set(packaging_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(TARGETS race-start RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's copyright file (machine-readable format), made from LICENSE so the
# licence text lives in one place.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c)\" line")
endif()
set(licence_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" licence_body)
string(REPLACE "\n\n" "\n.\n" licence_body "${licence_body}")
string(REPLACE "\n" "\n " licence_body "${licence_body}")
file(CONFIGURE OUTPUT ${packaging_dir}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${licence_holder}
License: Expat
 ${licence_body}
")

# Debian's changelog for this package version, dated SOURCE_DATE_EPOCH when
# it is set (a reproducible build), else the last commit's time, else the
# time the sources were unpacked: never the time of configuring, which would
# make every build remake it.
set(changelog_date_format "%a, %d %b %Y %H:%M:%S +0000")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP changelog_date "${changelog_date_format}" UTC)
else()
  find_package(Git QUIET)
  set(commit_time "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    string(TIMESTAMP changelog_date "${changelog_date_format}" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt changelog_date
         "${changelog_date_format}" UTC)
  endif()
endif()
file(CONFIGURE OUTPUT ${packaging_dir}/changelog.Debian CONTENT
"${PROJECT_NAME} (${PROJECT_VERSION}-${RACE_START_DEBIAN_RELEASE}) unstable; urgency=medium

  * Package of ${PROJECT_NAME} ${PROJECT_VERSION}.

 -- ${RACE_START_PACKAGE_MAINTAINER}  ${changelog_date}
")

# The man page and the changelog are installed gzipped, as Debian wants
# them: compressed at build time with no name or time stamp in the header
# (-n), so the result depends only on the content.
configure_file(doc/race-start.1 ${packaging_dir}/race-start.1 COPYONLY)
set(man_page ${packaging_dir}/race-start.1)
set(changelog ${packaging_dir}/changelog.Debian)
find_program(RACE_START_GZIP gzip)
if(RACE_START_GZIP)
  foreach(file IN ITEMS ${man_page} ${changelog})
    add_custom_command(OUTPUT ${file}.gz
                       COMMAND ${RACE_START_GZIP} -9nkf ${file}
                       DEPENDS ${file} VERBATIM)
  endforeach()
  add_custom_target(race_start_gzipped_docs ALL
                    DEPENDS ${man_page}.gz ${changelog}.gz)
  set(man_page ${man_page}.gz)
  set(changelog ${changelog}.gz)
else()
  message(STATUS "gzip not found: man page and changelog stay uncompressed")
endif()
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${PROJECT_NAME} COMPONENT deb EXCLUDE_FROM_ALL)

# CPack: one Debian package with the default install and the "deb" component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "The race-start developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "motor-race start sequence for the terminal")
set(CPACK_PACKAGE_DESCRIPTION
"race-start prints the six status lines of a motor-race start sequence in
bold blue, each after a random pause of up to three seconds, then compares
the number of logical CPUs with a fixed value. On a match it prints a green
ready line and reveals a hidden message; on an ordinary machine it prints a
red failure line. Colour follows CLICOLOR_FORCE, NO_COLOR and CLICOLOR.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${RACE_START_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RACE_START_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RACE_START_PACKAGE_MAINTAINER}")
# "misc", not "games": Debian puts the programs of section games in
# /usr/games (and their pages in section 6), while race-start is installed
# as an ordinary command in /usr/bin with a section 1 page.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
