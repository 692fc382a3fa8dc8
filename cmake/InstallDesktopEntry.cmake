# Run by `cmake --install` (see the install rules of the top CMakeLists.txt),
# with KORVALIN_ENTRY (the desktop entry of the source tree), KORVALIN_BINDIR
# and KORVALIN_DATADIR (relative to the prefix, or absolute) set.
#
# The entry is installed with the installed program's full path in its Exec
# line: a call link opened from a browser or a file manager must start this
# copy of the client, not whichever "korvalin" a PATH of the desktop session
# happens to find first. Then the entry becomes the user's default handler
# of the x-scheme-handler types it lists, so that xdg-open hands call links
# to it. A staged install (DESTDIR, for packages) registers nothing: the
# package's own scripts do that on the target machine.

foreach(kind BINDIR DATADIR)
  if(IS_ABSOLUTE "${KORVALIN_${kind}}")
    set(full_${kind} "${KORVALIN_${kind}}")
  else()
    set(full_${kind} "${CMAKE_INSTALL_PREFIX}/${KORVALIN_${kind}}")
  endif()
endforeach()

# The Exec value: quoted as desktop-file-validate and xdg-open expect when the
# path holds a reserved character, and every backslash doubled once more for
# the string value that holds it.
set(program "${full_BINDIR}/korvalin")
if(program MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
  string(REPLACE "\\" "\\\\" program "${program}")
endif()

file(READ "${KORVALIN_ENTRY}" entry)
string(REPLACE "\nExec=korvalin " "\nExec=${program} " installed "${entry}")
if(installed STREQUAL entry)
  message(FATAL_ERROR "${KORVALIN_ENTRY} has no line \"Exec=korvalin ...\" to point at the installed program")
endif()

set(applications "${full_DATADIR}/applications")
set(target "$ENV{DESTDIR}${applications}/korvalin.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${installed}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "DESTDIR is set: the call-link schemes are not registered")
  return()
endif()

# The types come from the entry itself, so the registration and the entry
# cannot name different schemes.
string(REGEX MATCH "\nMimeType=([^\n]*)" line "${entry}")
string(REPLACE ";" " " types "${CMAKE_MATCH_1}")
separate_arguments(types UNIX_COMMAND "${types}")
list(FILTER types INCLUDE REGEX "^x-scheme-handler/")
if(NOT types)
  message(FATAL_ERROR "${KORVALIN_ENTRY} lists no x-scheme-handler type in its MimeType line")
endif()
list(JOIN types " " shown)

find_program(update_desktop_database update-desktop-database)
if(update_desktop_database)
  execute_process(COMMAND "${update_desktop_database}" "${applications}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "update-desktop-database ${applications} failed (${rc})")
  endif()
endif()

find_program(xdg_mime xdg-mime)
if(NOT xdg_mime)
  message(WARNING "xdg-mime (xdg-utils) is not installed: korvalin.desktop is not made the handler of ${shown}")
  return()
endif()
execute_process(COMMAND "${xdg_mime}" default korvalin.desktop ${types} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xdg-mime default korvalin.desktop ${shown} failed (${rc})")
endif()
message(STATUS "Registered korvalin.desktop as the default handler of ${shown}")
