# `cmake --install` into a fresh prefix whose path holds what the desktop entry must escape (a blank, $,
# quotes, a backtick): the entry passes desktop-file-validate and starts the installed program,
# the icons are in the hicolor theme, and the program finds its bridge script beside it; a prefix with a
# line break, a % or a backslash is refused with a message.
# Arguments: -DBUILD=<build folder> -DVALIDATE=<desktop-file-validate> -DGIO=<gio>
set(prefix "${BUILD}/install-test/prefix with space $HOME \"q\" 'a' `b`")
file(REMOVE_RECURSE "${BUILD}/install-test")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install fehlgeschlagen (${rc}):\n${out}")
endif()

set(entry "${prefix}/share/applications/dev.velmora.velmora.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "keine Desktop-Datei: ${entry}")
endif()
execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
# hints are suggestions; errors and warnings fail
if(NOT rc EQUAL 0 OR out MATCHES "(error|warning):")
  message(FATAL_ERROR "desktop-file-validate (${rc}):\n${out}")
endif()

file(READ "${entry}" text)
# one line each; the values hold semicolons, so they are looked for in the text, not in a CMake list
foreach(w "Exec=\"[^\n]+/bin/velmora\"" "Icon=dev.velmora.velmora" "Categories=Development[;]"
          "StartupWMClass=Velmora" "Type=Application" "Comment=[^\n]+")
  if(NOT text MATCHES "(^|\n)${w}\n")
    message(FATAL_ERROR "Zeile fehlt in der Desktop-Datei: ${w}\n${text}")
  endif()
endforeach()

foreach(size 32x32 128x128 128x128@2 512x512)
  if(NOT EXISTS "${prefix}/share/icons/hicolor/${size}/apps/dev.velmora.velmora.png")
    message(FATAL_ERROR "Icon fehlt: hicolor/${size}")
  endif()
endforeach()

# bin/velmora leads to the program; the bridge script and the stand-in agent lie in its folder's scripts/
file(REAL_PATH "${prefix}/bin/velmora" program)
if(NOT IS_SYMLINK "${prefix}/bin/velmora" OR NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "bin/velmora führt nicht zum Programm: ${program}")
endif()
get_filename_component(appdir "${program}" DIRECTORY)
foreach(f scripts/rirova-bridge.js scripts/package.json scripts/agents/standin.js)
  if(NOT EXISTS "${appdir}/${f}")
    message(FATAL_ERROR "fehlt neben dem Programm: ${f}")
  endif()
endforeach()
# The entry starts exactly the program under bin/ (here a stand-in that writes the path it was started as).
set(started "${BUILD}/install-test/started")
file(REMOVE "${prefix}/bin/velmora")
file(WRITE "${prefix}/bin/velmora" "#!/bin/sh\nprintf '%s' \"$0\" > '${started}'\n")
file(CHMOD "${prefix}/bin/velmora" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${GIO} launch "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gio launch fehlgeschlagen (${rc}):\n${out}")
endif()
# the launch returns once the program is started; its first line follows within moments
foreach(i RANGE 100)
  if(EXISTS "${started}")
    file(READ "${started}" was)
    if(was STREQUAL "${prefix}/bin/velmora")
      break()
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
endforeach()
if(NOT was STREQUAL "${prefix}/bin/velmora")
  message(FATAL_ERROR "die Desktop-Datei startet nicht ${prefix}/bin/velmora, sondern: '${was}'\n${out}")
endif()

# A prefix the entry cannot name is refused before anything is written under it.
foreach(bad "zeilen\numbruch" "pro%dzent" "back\\slash")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${BUILD}/install-test/${bad}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "Installationsziel abgelehnt" OR EXISTS "${BUILD}/install-test/${bad}")
    message(FATAL_ERROR "das Ziel ${bad} wurde nicht abgelehnt (${rc}):\n${out}")
  endif()
endforeach()
message(STATUS "installiert und geprüft: ${prefix}")
