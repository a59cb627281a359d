# The update key is read by the program only when it checks an update, and a key it cannot
# parse makes every update fail for good: no update can bring a better key. So the configure
# reads it the way shell/minisign.cpp's parse_public_key does and refuses what that refuses.

find_program(VELMORA_BASE64 base64 REQUIRED)

# Decodes `text` into the file `to` when it is Base64 as the program takes it (padding, no white
# space, "=" only at the end, a length that is a multiple of four); `ok` tells whether it was.
# base64 -d alone would also take line breaks and "=" between groups, which the program refuses.
function(_velmora_decode_base64 text to ok)
  set(${ok} FALSE PARENT_SCOPE)
  string(LENGTH "${text}" len)
  math(EXPR rem "${len} % 4")
  if(len EQUAL 0 OR NOT rem EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]*=?=?$")
    return()
  endif()
  file(WRITE "${to}.b64" "${text}")
  execute_process(COMMAND "${VELMORA_BASE64}" -d "${to}.b64" OUTPUT_FILE "${to}"
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Why `key` is not the Base64 of a minisign public-key file, in `out`; empty when it is one.
function(velmora_update_key_fault key out)
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/update-key")
  _velmora_decode_base64("${key}" "${dir}/file" ok)
  if(NOT ok)
    set(${out} "it is not Base64" PARENT_SCOPE)
    return()
  endif()
  # The bytes in lower-case hex, each followed by a space ("75 6e "), so that a byte is matched
  # without slipping across a byte boundary.
  file(READ "${dir}/file" file HEX)
  string(REGEX REPLACE "(..)" "\\1 " file "${file}")
  string(LENGTH "${file}" file_len)
  if(file_len EQUAL 126 AND file MATCHES "^45 64 ")
    set(${out} "it is the key line of the file alone, without the comment line before it" PARENT_SCOPE)
    return()
  endif()
  # The file's lines: a last line feed ends the last line.
  string(REGEX REPLACE "0a $" "" file "${file}")
  string(REPLACE "0a " ";" lines "${file}")
  list(LENGTH lines count)
  if(file STREQUAL "" OR NOT count EQUAL 2)
    set(${out} "its text is not two lines, a comment and the key" PARENT_SCOPE)
    return()
  endif()
  list(GET lines 0 comment)
  list(GET lines 1 key_line)
  # "untrusted comment: "
  if(NOT comment MATCHES "^75 6e 74 72 75 73 74 65 64 20 63 6f 6d 6d 65 6e 74 3a 20 ")
    set(${out} "its first line does not begin with \"untrusted comment: \"" PARENT_SCOPE)
    return()
  endif()
  # A line ends before one CR at its end, as the program reads it.
  string(REGEX REPLACE "0d $" "" key_line "${key_line}")
  # The key line as text. Only printable ASCII can make Base64; every other byte, and ";",
  # which would split the text as a list, becomes "!", which is outside the alphabet too.
  set(key_text "")
  string(REGEX MATCHALL "[0-9a-f]+" key_bytes "${key_line}")
  foreach(byte IN LISTS key_bytes)
    math(EXPR code "0x${byte}")
    if(code LESS 33 OR code GREATER 126 OR code EQUAL 59)
      set(code 33)
    endif()
    string(ASCII ${code} char)
    string(APPEND key_text "${char}")
  endforeach()
  _velmora_decode_base64("${key_text}" "${dir}/key" ok)
  if(NOT ok)
    set(${out} "its key line is not Base64" PARENT_SCOPE)
    return()
  endif()
  file(READ "${dir}/key" raw HEX)
  string(LENGTH "${raw}" raw_len)
  if(NOT raw_len EQUAL 84)  # 42 bytes: "Ed", the 8-byte key id, the 32-byte Ed25519 key
    math(EXPR bytes "${raw_len} / 2")
    set(${out} "its key line holds ${bytes} bytes, not 42" PARENT_SCOPE)
    return()
  endif()
  if(NOT raw MATCHES "^4564")
    set(${out} "its key is not an Ed25519 key (it does not begin with \"Ed\")" PARENT_SCOPE)
    return()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(velmora_check_update_key key)
  velmora_update_key_fault("${key}" fault)
  if(fault)
    message(FATAL_ERROR
      "VELMORA_UPDATE_PUBKEY is not the Base64 of a minisign public-key file: ${fault}.\n"
      "A program built with it could never install an update. Give the Base64 of the whole "
      "file that `minisign -G` wrote (both lines), for example "
      "-DVELMORA_UPDATE_PUBKEY=$(base64 -w0 minisign.pub)")
  endif()
endfunction()
