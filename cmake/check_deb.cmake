# Fails unless the .deb in DEB_DIR holds what a Debian user expects: the
# program, its compressed manual page, the bash completion, the copyright
# file and changelog.Debian.gz, owned by root, and control fields with the
# libraries the binary needs as Depends, and libpulse0 and libasound2 only as
# Recommends.
# Run with: cmake -DDEB_DIR=... -DVERSION=... -DSOURCE_DIR=... -P check_deb.cmake
file(GLOB debs ${DEB_DIR}/chime_${VERSION}-1_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one chime_${VERSION}-1_*.deb in ${DEB_DIR}: ${debs}")
endif()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(listing dpkg-deb --contents ${debs})
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(files)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--) root/root ")
    message(FATAL_ERROR "entry not owned by root or not world-readable: ${line}")
  endif()
  if(line MATCHES "^-.* \\./(.*)$")
    list(APPEND files ${CMAKE_MATCH_1})
  endif()
endforeach()
set(expected
    usr/bin/chime
    usr/share/bash-completion/completions/chime
    usr/share/doc/chime/changelog.Debian.gz
    usr/share/doc/chime/copyright
    usr/share/lintian/overrides/chime
    usr/share/man/man1/chime.1.gz)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the package holds ${files}, not ${expected}")
endif()

run(fields dpkg-deb --field ${debs})
foreach(want "Package: chime" "Version: ${VERSION}-1" "Section: sound"
        "Priority: optional" "Recommends: libpulse0, libasound2\n" "Installed-Size: [0-9]+"
        "Depends: [^\n]*libc6 \\(>= [^\n]*libstdc\\+\\+6 \\(>= "
        "Description: [^\n]+\n [^\n]+")
  if(NOT fields MATCHES "(^|\n)${want}")
    message(FATAL_ERROR "control has no ${want}:\n${fields}")
  endif()
endforeach()
# libpulse and libasound are loaded when present: no package may need
# them to be installed.
if(fields MATCHES "(^|\n)(Depends|Pre-Depends):[^\n]*(libasound|libpulse)")
  message(FATAL_ERROR "the package depends on libasound or libpulse:\n${fields}")
endif()

set(root ${DEB_DIR}/unpacked)
file(REMOVE_RECURSE ${root})
run(ignored dpkg-deb --extract ${debs} ${root})
file(READ ${root}/usr/share/doc/chime/copyright copyright)
file(READ ${SOURCE_DIR}/packaging/copyright want)
if(NOT copyright STREQUAL want OR NOT copyright MATCHES
   "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  message(FATAL_ERROR "copyright is not the machine-readable file of packaging/")
endif()
foreach(gz usr/share/doc/chime/changelog.Debian.gz usr/share/man/man1/chime.1.gz)
  run(text gzip -dc ${root}/${gz})
  set(${gz} "${text}")
endforeach()
if(NOT "${usr/share/doc/chime/changelog.Debian.gz}" MATCHES "^chime \\(${VERSION}-1\\) ")
  message(FATAL_ERROR "changelog.Debian.gz does not open with version ${VERSION}-1")
endif()
file(READ ${SOURCE_DIR}/docs/chime.1 want)
if(NOT "${usr/share/man/man1/chime.1.gz}" STREQUAL want)
  message(FATAL_ERROR "the manual page differs from docs/chime.1")
endif()
file(READ ${root}/usr/share/bash-completion/completions/chime completion)
file(READ ${SOURCE_DIR}/packaging/chime.bash want)
if(NOT completion STREQUAL want)
  message(FATAL_ERROR "the completion differs from packaging/chime.bash")
endif()
file(REMOVE_RECURSE ${root})
