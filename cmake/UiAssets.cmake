# The page table of the program: the folder ui/ plus the QR reader and its licence, which come
# from the npm package jsqr (installed by scripts/setup.sh) rather than from the repository.
include_guard(GLOBAL)

set(jsqr_dir "${CMAKE_SOURCE_DIR}/node_modules/jsqr")
set(terser "${CMAKE_SOURCE_DIR}/node_modules/.bin/terser")
if(NOT EXISTS "${jsqr_dir}/dist/jsQR.js" OR NOT EXISTS "${terser}")
  message(FATAL_ERROR "node_modules lacks jsqr or terser: run scripts/setup.sh (npm ci)")
endif()
find_program(VELMORA_NODE node REQUIRED)

# The package ships the reader unminified; the page gets one minified file that still
# defines the global jsQR when loaded as a plain script.
set(jsqr_min "${CMAKE_BINARY_DIR}/ui_extra/jsQR.min.js")
add_custom_command(
  OUTPUT "${jsqr_min}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/ui_extra"
  COMMAND "${VELMORA_NODE}" "${terser}" "${jsqr_dir}/dist/jsQR.js" --compress --mangle
          --comments false --output "${jsqr_min}"
  DEPENDS "${jsqr_dir}/dist/jsQR.js" "${jsqr_dir}/package.json" "${CMAKE_SOURCE_DIR}/package-lock.json"
  COMMENT "Minifying jsQR"
  VERBATIM)

# The page is packed from a copy of ui/ in which api.js carries the site address: the one
# build setting that the native side reads too, so the page holds no address of its own.
# configure_file copies again whenever a file of ui/ changes.
set(page_dir "${CMAKE_BINARY_DIR}/ui_page")
file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${CMAKE_SOURCE_DIR}/ui"
     "${CMAKE_SOURCE_DIR}/ui/*")
file(GLOB_RECURSE page_copies LIST_DIRECTORIES false RELATIVE "${page_dir}" "${page_dir}/*")
foreach(stale IN LISTS page_copies)
  if(NOT stale IN_LIST page_sources)
    file(REMOVE "${page_dir}/${stale}")
  endif()
endforeach()
foreach(page_file IN LISTS page_sources)
  if(page_file STREQUAL "api.js")
    configure_file("${CMAKE_SOURCE_DIR}/ui/${page_file}" "${page_dir}/${page_file}" @ONLY)
  else()
    configure_file("${CMAKE_SOURCE_DIR}/ui/${page_file}" "${page_dir}/${page_file}" COPYONLY)
  endif()
endforeach()

velmora_asset_table(ui_assets DIR "${page_dir}"
  FILE /jsQR.min.js "${jsqr_min}"
  FILE /jsQR.LICENSE.txt "${jsqr_dir}/LICENSE")
