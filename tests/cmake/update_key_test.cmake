# The configure of the program refuses an update key that the program could not read, and
# takes a real minisign key. Run as
#   cmake -DSOURCE=<source dir> -DSCRATCH=<scratch dir> [-DGENERATOR=<generator>] -P update_key_test.cmake
# Each case configures SOURCE in a build directory of its own under SCRATCH; nothing is built.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE SCRATCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT DEFINED GENERATOR)
  set(GENERATOR Ninja)
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")

find_program(MINISIGN minisign REQUIRED)
find_program(BASE64 base64 REQUIRED)
execute_process(COMMAND ${MINISIGN} -G -W -p "${SCRATCH}/key.pub" -s "${SCRATCH}/key.sec"
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign -G failed: ${rc}")
endif()
file(STRINGS "${SCRATCH}/key.pub" pub_lines)
list(GET pub_lines 0 comment_line)
list(GET pub_lines 1 key_line)

# The Base64 of a key file with the given text.
function(base64_of name text out)
  file(WRITE "${SCRATCH}/${name}" "${text}")
  execute_process(COMMAND ${BASE64} -w0 "${SCRATCH}/${name}" OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "base64 failed: ${rc}")
  endif()
  set(${out} "${b64}" PARENT_SCOPE)
endfunction()

base64_of(good.pub "${comment_line}\n${key_line}\n" good)
# `base64` without -w0 breaks its text into lines of 76.
execute_process(COMMAND ${BASE64} "${SCRATCH}/good.pub" OUTPUT_VARIABLE wrapped RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT wrapped MATCHES "\n.")
  message(FATAL_ERROR "base64 gave no wrapped text: ${rc}")
endif()
# The file's two lines encoded apart and joined: "=" inside the text.
base64_of(comment.part "${comment_line}\n" comment_part)
base64_of(key.part "${key_line}\n" key_part)
if(NOT comment_part MATCHES "=$")
  message(FATAL_ERROR "the comment line's Base64 has no padding: ${comment_part}")
endif()
base64_of(no-comment.pub "minisign public key\n${key_line}\n" no_comment)
base64_of(one-line.pub "${comment_line}\n" one_line)
string(SUBSTRING "${key_line}" 0 52 short_key_line)  # 39 bytes
base64_of(short.pub "${comment_line}\n${short_key_line}\n" short)
string(REGEX REPLACE "^RW" "RX" other_key_line "${key_line}")  # "Et…" instead of "Ed…"
base64_of(other.pub "${comment_line}\n${other_key_line}\n" other_algorithm)
string(REGEX REPLACE "^(....)." "\\1*" broken_key_line "${key_line}")
base64_of(broken.pub "${comment_line}\n${broken_key_line}\n" broken_line)
# A line loses one CR before its line feed; a second one stays in the key line.
base64_of(two-cr.pub "${comment_line}\r\n${key_line}\r\r\n" two_cr)

set(failures 0)
# Configures with the key; `want` is the reason the configure must give, or "" for success.
function(expect_configure name key want)
  set(build "${SCRATCH}/build-${name}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${build}" -G "${GENERATOR}"
            "-DVELMORA_UPDATE_PUBKEY=${key}" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(problem "")
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      set(problem "the configure failed (${rc}):\n${err}")
    else()
      # The key reaches the program as it was given.
      file(GLOB_RECURSE header "${build}/*/build_settings.hpp")
      file(READ "${header}" settings)
      string(FIND "${settings}" "\"${key}\"" at)
      if(at LESS 0)
        set(problem "the generated build settings do not hold the key")
      endif()
    endif()
  else()
    # The message text wraps at spaces; compare it with its line breaks and indents folded.
    string(REGEX REPLACE "[ \n]+" " " folded "${err}")
    set(head "VELMORA_UPDATE_PUBKEY is not the Base64 of a minisign public-key file: ${want}.")
    if(rc EQUAL 0)
      set(problem "the configure accepted the key")
    else()
      string(FIND "${folded}" "${head}" at)
      if(at LESS 0)
        set(problem "the message lacks \"${head}\":\n${err}")
      endif()
    endif()
  endif()
  if(problem)
    message(SEND_ERROR "${name}: ${problem}")
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()

expect_configure(empty "" "it is not Base64")
expect_configure(file-text "${comment_line}" "it is not Base64")
expect_configure(wrapped "${wrapped}" "it is not Base64")
expect_configure(joined "${comment_part}${key_part}" "it is not Base64")
expect_configure(bare-key-line "${key_line}"
                 "it is the key line of the file alone, without the comment line before it")
expect_configure(one-line "${one_line}" "its text is not two lines, a comment and the key")
expect_configure(no-comment "${no_comment}" "its first line does not begin with \"untrusted comment: \"")
expect_configure(broken-key-line "${broken_line}" "its key line is not Base64")
expect_configure(two-cr "${two_cr}" "its key line is not Base64")
expect_configure(short-key "${short}" "its key line holds 39 bytes, not 42")
expect_configure(other-algorithm "${other_algorithm}" "its key is not an Ed25519 key (it does not begin with \"Ed\")")
expect_configure(good "${good}" "")
