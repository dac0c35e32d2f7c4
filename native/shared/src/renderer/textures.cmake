# Texture store, texture files and the global resource tables are compiled into alder_renderer
# (renderer.cmake adds ALDER_TEXTURE_SOURCES to it). The CPU-only pieces (mip chains, KTX2) form
# alder_texture_cpu, which needs no GPU.
add_library(alder_texture_cpu STATIC
    ${CMAKE_CURRENT_LIST_DIR}/alpha_coverage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../compressed_texture.cpp)
target_include_directories(alder_texture_cpu PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(alder_texture_cpu PUBLIC alder_base)

set(ALDER_TEXTURE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/texture_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/texture_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/material_indirection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_target.cpp)

# alder_renderer is defined after this file; link our libraries into it once it exists.
function(alder_textures_link_renderer)
  if(TARGET alder_renderer)
    target_link_libraries(alder_renderer PUBLIC alder_texture_cpu alder_image alder_font)
  endif()
endfunction()
cmake_language(DEFER CALL alder_textures_link_renderer)
