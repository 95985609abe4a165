# Installation and the Debian package.
#
#   cmake --install build --prefix P     P/bin: tuneplay, devrank, mkpatchlib, skq-render
#                                        P/share/skq: the data folder (drive C:)
#                                        P/share/man/man1, man5: the manuals (gzipped)
#                                        P/share/doc/skq: README and licences
#   cpack -G DEB (in build/)             skq-audio-kit_<version>_<arch>.deb, prefix /usr
#
# The programs look for their data folder as <exe dir>/data, else <exe dir>/../share/skq, so
# bin/ and share/skq/ keep this relation under every prefix.

set(SKQ_VERSION "1.0.0")
set(SKQ_PACKAGE "skq-audio-kit")
set(SKQ_MAINTAINER "SKQ audio kit developers <skq-audio-kit@example.org>")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(SKQ_READABLE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS tuneplay devrank mkpatchlib skq-render RUNTIME DESTINATION bin)
# skq-render --version names the package's version.
target_compile_definitions(skq-render PRIVATE SKQ_VERSION="${SKQ_VERSION}")

# The data folder: what the build puts there (patch libraries, the FM bank) and the source
# tree's data/ folder when it has one.
install(DIRECTORY "${SKQ_DATA_DIR}/" DESTINATION share/skq
        FILE_PERMISSIONS ${SKQ_READABLE})
if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/data")
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/data/" DESTINATION share/skq
          FILE_PERMISSIONS ${SKQ_READABLE})
endif()

# Manual pages, compressed as man expects them installed.
set(SKQ_MANPAGES tuneplay.1 devrank.1 mkpatchlib.1 skq-render.1 skq-driver.toml.5)
set(SKQ_MAN_BUILD "${CMAKE_BINARY_DIR}/man")
set(SKQ_MAN_GZ)
foreach(page IN LISTS SKQ_MANPAGES)
  set(src "${CMAKE_SOURCE_DIR}/man/${page}")
  set(gz "${SKQ_MAN_BUILD}/${page}.gz")
  add_custom_command(
    OUTPUT "${gz}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${SKQ_MAN_BUILD}"
    COMMAND gzip -9 -n -c "${src}" > "${gz}"
    DEPENDS "${src}"
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND SKQ_MAN_GZ "${gz}")
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES "${gz}" DESTINATION "share/man/man${section}" PERMISSIONS ${SKQ_READABLE})
endforeach()
add_custom_target(manpages ALL DEPENDS ${SKQ_MAN_GZ})

# README and licences. A licence that comes with a part of the data folder is installed under
# that part's name too (LICENSE.fm-bank), so that share/doc holds every licence.
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION share/doc/skq
        PERMISSIONS ${SKQ_READABLE})
file(GLOB SKQ_TOP_LICENSES CONFIGURE_DEPENDS
     "${CMAKE_SOURCE_DIR}/LICENSE*" "${CMAKE_SOURCE_DIR}/COPYING*")
if(SKQ_TOP_LICENSES)
  install(FILES ${SKQ_TOP_LICENSES} DESTINATION share/doc/skq PERMISSIONS ${SKQ_READABLE})
endif()
file(GLOB_RECURSE SKQ_DATA_LICENSES CONFIGURE_DEPENDS
     "${CMAKE_SOURCE_DIR}/data/LICENSE*" "${CMAKE_SOURCE_DIR}/data/*/LICENSE*")
foreach(lic IN LISTS SKQ_DATA_LICENSES)
  get_filename_component(dir "${lic}" DIRECTORY)
  get_filename_component(part "${dir}" NAME)
  install(FILES "${lic}" DESTINATION share/doc/skq RENAME "LICENSE.${part}"
          PERMISSIONS ${SKQ_READABLE})
endforeach()

# What only the Debian package carries: its copyright file and changelog, in the folder named
# after the package. A plain `cmake --install` leaves this component out.
set(SKQ_DEB_BUILD "${CMAKE_BINARY_DIR}/debian")
# The copyright file (machine-readable, DEP-5) carries the licence texts of the source tree: of
# the kit (LICENSE) and of the FM bank, each from the line FROM on, as the body of a License
# paragraph (every line indented by one blank, an empty line as " .").
function(skq_dep5_licence_text file from out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  string(FIND "${text}" "${from}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${file} has no line \"${from}\" where its licence text begins")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n [ \t]*(\n|$)" "\n .\\1" text "${text}")
  string(REGEX REPLACE "\n [ \t]*(\n|$)" "\n .\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
skq_dep5_licence_text("${CMAKE_SOURCE_DIR}/LICENSE" "Permission is hereby granted" SKQ_EXPAT_TEXT)
skq_dep5_licence_text("${CMAKE_SOURCE_DIR}/data/fm-bank/LICENSE" "Redistribution and use"
                      SKQ_FM_BANK_TEXT)
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in" "${SKQ_DEB_BUILD}/copyright" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${SKQ_DEB_BUILD}/changelog" @ONLY)
add_custom_command(
  OUTPUT "${SKQ_DEB_BUILD}/changelog.gz"
  COMMAND gzip -9 -n -c "${SKQ_DEB_BUILD}/changelog" > "${SKQ_DEB_BUILD}/changelog.gz"
  DEPENDS "${SKQ_DEB_BUILD}/changelog"
  VERBATIM)
add_custom_target(debian_doc ALL DEPENDS "${SKQ_DEB_BUILD}/changelog.gz")
install(FILES "${SKQ_DEB_BUILD}/copyright" "${SKQ_DEB_BUILD}/changelog.gz"
        DESTINATION "share/doc/${SKQ_PACKAGE}" PERMISSIONS ${SKQ_READABLE}
        COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${SKQ_PACKAGE}")
set(CPACK_PACKAGE_VERSION "${SKQ_VERSION}")
set(CPACK_PACKAGE_VENDOR "The SKQ audio kit developers")
set(CPACK_PACKAGE_CONTACT "${SKQ_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MIDI file player and device utility for the SKQ audio driver")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake")  # prefix /usr
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FluidSynth is loaded at run time, so the package tools do not see it among the programs'
# libraries: its package (Debian's name for the library's SONAME) is named here.
string(REGEX REPLACE "^(lib[A-Za-z0-9_-]+)\\.so\\.([0-9]+)$" "\\1\\2" SKQ_FLUIDSYNTH_PACKAGE
       "${SKQ_FLUIDSYNTH_SONAME}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "timgm6mb-soundfont, ${SKQ_FLUIDSYNTH_PACKAGE}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openttd-openmsx")
# CPack puts the summary first; this is the extended description that follows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tuneplay plays Standard MIDI Files and devrank lists the audio devices and
moves their preference levels, as the DOS programs of the SKQ audio kit do.
Here they run over a model of the PC and an emulated resident driver whose
devices are real: a FluidSynth synthesizer with a General MIDI SoundFont, a
capture device that records what it receives, raw MIDI ports, an FM
synthesizer whose General MIDI patch library is built from the Freedoom
FM instrument bank, and a wavetable synthesizer with a sample memory of its
own, whose patches come from a library split from the TimGM6mb SoundFont.
skq-render renders songs to WAV, FLAC or Ogg Vorbis
files, and mkpatchlib writes patch library files for the driver's devices.")
set(CPACK_SOURCE_GENERATOR TGZ)
# CPack writes these patterns into a CMake file of its own, so each backslash is doubled once
# more to reach the regular expression.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "\\\\.deb$" "\\\\.wav$")
include(CPack)
