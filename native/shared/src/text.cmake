# Text renderer with the built-in font embedded at build time.
set(ALDER_BUILTIN_FONT /usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf
    CACHE FILEPATH "font file embedded as the built-in default font")
if(NOT EXISTS ${ALDER_BUILTIN_FONT})
  message(FATAL_ERROR "built-in font ${ALDER_BUILTIN_FONT} is missing (Debian package fonts-liberation2)")
endif()
set(_alder_font_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_font.cpp)
add_custom_command(OUTPUT ${_alder_font_cpp}
  COMMAND embed_font ${ALDER_BUILTIN_FONT} ${_alder_font_cpp}
  DEPENDS embed_font ${ALDER_BUILTIN_FONT}
  COMMENT "Embedding the built-in font")
add_library(alder_text STATIC ${CMAKE_CURRENT_LIST_DIR}/text_renderer.cpp ${_alder_font_cpp})
target_link_libraries(alder_text PUBLIC alder_base alder_font)
