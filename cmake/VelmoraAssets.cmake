# velmora_asset_table(<name> DIR <folder> [FILE <key> <path>]...)
#
# Packs every file below <folder> (key "/" + relative path) and each extra <path> (under
# <key>, which starts with "/") into a static library <name> that defines
#   namespace assets { const shell::AssetTable& <name>(); }
# and ships the header "<name>.hpp" declaring it. The table is packed again whenever a file
# of the folder or an extra file changes, or a file is added to or removed from the folder.
include_guard(GLOBAL)

function(velmora_asset_table name)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "velmora_asset_table: '${name}' is not a C++ identifier")
  endif()
  set(dir "")
  set(file_args "")
  set(extra_paths "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest word)
    if(word STREQUAL "DIR")
      list(POP_FRONT rest dir)
    elseif(word STREQUAL "FILE")
      list(LENGTH rest left)
      if(left LESS 2)
        message(FATAL_ERROR "velmora_asset_table(${name}): FILE wants <key> <path>")
      endif()
      list(POP_FRONT rest key path)
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND file_args --file "${key}=${path}")
      list(APPEND extra_paths "${path}")
    else()
      message(FATAL_ERROR "velmora_asset_table(${name}): unexpected argument '${word}'")
    endif()
  endwhile()
  if(dir STREQUAL "")
    message(FATAL_ERROR "velmora_asset_table(${name}): DIR is required")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  # A file that leaves the folder changes no input that is left: the list itself is one,
  # written only when it changes.
  file(CONFIGURE OUTPUT "${out}/files.txt" CONTENT "${page_files}\n")
  add_custom_command(
    OUTPUT "${out}/${name}.cpp" "${out}/${name}.hpp"
    COMMAND pack_assets --name ${name} --dir "${dir}" --out "${out}" ${file_args}
    DEPENDS pack_assets ${page_files} ${extra_paths} "${out}/files.txt"
    COMMENT "Packing the asset table ${name}"
    VERBATIM)
  add_library(${name} STATIC "${out}/${name}.cpp" "${out}/${name}.hpp")
  target_include_directories(${name} PUBLIC "${out}")
  target_link_libraries(${name} PUBLIC shell_assets)
endfunction()
