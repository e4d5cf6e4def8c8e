# Run by `cmake --install`: the link bin/velmora and the desktop entry, both naming the prefix of the install
# (not the one configured).

# The entry's Exec line names the program as one quoted argument: a control character cannot stand in it;
# a "%" written as the rules say ("%%") is not found by GLib, which looks for the program before it reads the
# field codes; and cmake --install reads a backslash as a folder separator. Checked before anything is
# installed.
function(velmora_refuse_unnamable_prefix)
  string(FIND "${CMAKE_INSTALL_PREFIX}" "%" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "Installationsziel abgelehnt: ${CMAKE_INSTALL_PREFIX} enthält ein „%“, mit dem die "
                        "Desktop-Datei das Programm nicht starten kann")
  endif()
  string(FIND "${CMAKE_INSTALL_PREFIX}" "\\" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "Installationsziel abgelehnt: ${CMAKE_INSTALL_PREFIX} enthält einen Backslash, den "
                        "cmake --install als Ordnertrenner liest")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} c)
    string(FIND "${CMAKE_INSTALL_PREFIX}" "${c}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "Installationsziel abgelehnt: ${CMAKE_INSTALL_PREFIX} enthält ein Steuerzeichen "
                          "(${code}), das die Desktop-Datei nicht nennen kann")
    endif()
  endforeach()
endfunction()

# Every other character stands in the quotes, escaped as the desktop entry rules say: a backslash before
# ", ` and $, doubled again for the value's own escapes. A macro: the files it writes go into the caller's
# manifest.
macro(velmora_install_entry bindir datadir bin_to_app entry_in)
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(VELMORA_EXEC "${CMAKE_INSTALL_PREFIX}/${bindir}/velmora")
  foreach(_c "\"" "`" "$")
    string(REPLACE "${_c}" "\\\\${_c}" VELMORA_EXEC "${VELMORA_EXEC}")
  endforeach()

  file(MAKE_DIRECTORY "${_root}/${bindir}")
  file(REMOVE "${_root}/${bindir}/velmora")
  file(CREATE_LINK "${bin_to_app}" "${_root}/${bindir}/velmora" SYMBOLIC)
  message(STATUS "Installing: ${_root}/${bindir}/velmora")
  configure_file("${entry_in}" "${_root}/${datadir}/applications/dev.velmora.velmora.desktop" @ONLY)
  message(STATUS "Installing: ${_root}/${datadir}/applications/dev.velmora.velmora.desktop")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${bindir}/velmora"
       "${CMAKE_INSTALL_PREFIX}/${datadir}/applications/dev.velmora.velmora.desktop")
endmacro()
