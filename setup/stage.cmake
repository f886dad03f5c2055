# Fills Setup's staging folder from a build: the setup script and one payload file per
# script entry. Run through the "stage" target:
#   cmake -DKORVALO=... -DKORVALO_CLI=... -DKORVALO_SETUP=... -DSOURCE_DIR=... -P stage.cmake
# The staging folder is KVFiles_Setup_Temp in $TMPDIR (or /tmp).

foreach(var KORVALO KORVALO_CLI KORVALO_SETUP SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage.cmake needs -D${var}=...")
  endif()
endforeach()

set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp "/tmp")
endif()
string(REGEX REPLACE "/+$" "" tmp "${tmp}")
set(stage "${tmp}/KVFiles_Setup_Temp")

# The folder is made anew, readable by this user only, and only by this run: a folder of
# that name that cannot be removed (another user's, in a shared /tmp) stops the staging
# instead of receiving the payload. A link of that name is removed, never followed.
if(IS_SYMLINK "${stage}")
  file(REMOVE "${stage}")
endif()
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND mkdir -m 0700 "${stage}" RESULT_VARIABLE made ERROR_VARIABLE why)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "The staging folder ${stage} could not be made anew for this user: ${why}")
endif()

set(crlf "\r\n")
set(script "")
set(n 0)

# stage_entry(<source file> <path in the installation, with backslashes> <shortcut VALUE> <marks>)
function(stage_entry source path value marks)
  math(EXPR next "${n} + 1")
  set(n ${next} PARENT_SCOPE)
  file(COPY_FILE "${source}" "${stage}/KVFiles${next}.tmp")
  file(CHMOD "${stage}/KVFiles${next}.tmp" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT "${value}" STREQUAL "NULL")
    file(CHMOD "${stage}/KVFiles${next}.tmp"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(script "${script}<LNK${next}=${value}<P${next}=\"${path}\">${marks}${crlf}" PARENT_SCOPE)
endfunction()

stage_entry("${KORVALO}" "korvalo" "PROG,N=\"Korvalo\"" "<RUN>")
stage_entry("${SOURCE_DIR}/setup/readme.txt" "readme.txt" "NULL" "")
stage_entry("${KORVALO_CLI}" "korvalo-cli" "NULL" "")
stage_entry("${KORVALO_SETUP}" "korvalo-setup" "PROG,N=\"Uninstall Korvalo\"" "<SETUP>")
# korvalo-cli is a program without a menu entry: give it back its execute bits.
file(CHMOD "${stage}/KVFiles3.tmp"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(GLOB_RECURSE help_pages RELATIVE "${SOURCE_DIR}/doc/help" "${SOURCE_DIR}/doc/help/*")
list(SORT help_pages)
foreach(page IN LISTS help_pages)
  string(REPLACE "/" "\\" windows_path "doc/help/${page}")
  stage_entry("${SOURCE_DIR}/doc/help/${page}" "${windows_path}" "NULL" "")
endforeach()

set(uninstall_key "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalo")
string(APPEND script
  "<REGISTRY>${crlf}"
  "<R1=\"${uninstall_key}\">${crlf}"
  "<VAL1=\"Korvalo\"><TYPE=\"REG_SZ\"><NAME=\"DisplayName\"></VAL1>${crlf}"
  "<VAL2=\"korvalo-setup\"><TYPE=\"REG_SZ\"><NAME=\"UninstallString\"></VAL2>${crlf}"
  "<VAL3=\"korvalo\"><TYPE=\"REG_SZ\"><NAME=\"DisplayIcon\"></VAL3>${crlf}"
  "<VAL4=\"1.0\"><TYPE=\"REG_SZ\"><NAME=\"DisplayVersion\"></VAL4>${crlf}"
  "<VAL5=\"Korvalo\"><TYPE=\"REG_SZ\"><NAME=\"Publisher\"></VAL5>${crlf}"
  "</R1>${crlf}"
  "<DEL<R1=\"${uninstall_key}\">${crlf}"
  "</REGISTRY>${crlf}")
file(WRITE "${stage}/KVFiles0.tmp" "${script}")
message(STATUS "Staged ${n} files for Setup in ${stage}")
