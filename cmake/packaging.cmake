# The licence beside the programs, and the Debian package that
# `cpack -G DEB` makes from what cmake --install puts in place
# (scripts/debian-package.sh builds it with the prefix /usr).

# Debian keeps each package's licence as /usr/share/doc/PACKAGE/copyright, in
# its machine-readable form; other systems read it there too.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE MEADOWLIGHTS_LICENSE_TEXT)
string(REGEX REPLACE "^MIT License\n\n" "" MEADOWLIGHTS_LICENSE_BODY "${MEADOWLIGHTS_LICENSE_TEXT}")
string(REGEX REPLACE "^Copyright \\(c\\) ([^\n]*)\n\n" "" MEADOWLIGHTS_LICENSE_TERMS "${MEADOWLIGHTS_LICENSE_BODY}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${MEADOWLIGHTS_LICENSE_BODY}")
set(MEADOWLIGHTS_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
# Each line of the licence text indented by one space, empty lines as " .".
string(REGEX REPLACE "\n+$" "" MEADOWLIGHTS_LICENSE_TERMS "${MEADOWLIGHTS_LICENSE_TERMS}")
string(REPLACE "\n\n" "\n.\n" MEADOWLIGHTS_LICENSE_TERMS "${MEADOWLIGHTS_LICENSE_TERMS}")
string(REPLACE "\n" "\n " MEADOWLIGHTS_LICENSE_TERMS "${MEADOWLIGHTS_LICENSE_TERMS}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: meadowlights
Source: https://www.brantholm.example/

Files: *
Copyright: ${MEADOWLIGHTS_COPYRIGHT_HOLDER}
License: Expat

License: Expat
 ${MEADOWLIGHTS_LICENSE_TERMS}
")
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

option(MEADOWLIGHTS_DEBIAN_PACKAGE "Install the changelog the Debian package needs (for cpack -G DEB)" OFF)
if(MEADOWLIGHTS_DEBIAN_PACKAGE)
  string(TIMESTAMP MEADOWLIGHTS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${CMAKE_BINARY_DIR}/changelog
"meadowlights (${PROJECT_VERSION}) unstable; urgency=medium

  * Package built from the upstream tree with cpack.

 -- brantholm <meadowlights@brantholm.example>  ${MEADOWLIGHTS_CHANGELOG_DATE}
")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -n -9 -k -f ${CMAKE_BINARY_DIR}/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
  add_custom_target(meadowlights_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME meadowlights)
set(CPACK_PACKAGE_VENDOR brantholm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "brantholm <meadowlights@brantholm.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music player with its own synthesizer and singing voice")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Meadowlights plays its built-in song, computed sample by sample by its own
software synthesizer (64 voices, per-channel effects, a master section and a
formant speech synthesizer that sings), in a small window or a terminal, and
exports it to a WAV file.

Its command-line programs render and play any MIDI file through a built-in
bank of General MIDI sounds or a patch bank of your own, and compile MIDI
files and banks into song images. The synthesizer also comes as an LV2
instrument for music programs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.brantholm.example/")
# The libraries the programs link (SDL, GTK and what they need), from
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
