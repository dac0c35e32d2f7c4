# Audio: decoding, command ring, music streams, mixer, output thread, statistics.
alder_area_enabled(audio _alder_audio_on)
if(_alder_audio_on)
  pkg_check_modules(ALDER_AUDIO_CODECS REQUIRED IMPORTED_TARGET vorbisfile libmpg123)
  set(_a ${CMAKE_CURRENT_LIST_DIR})
  add_library(alder_audio STATIC
    ${_a}/decode.cpp ${_a}/stream.cpp ${_a}/render.cpp ${_a}/stats.cpp ${_a}/state.cpp ${_a}/output.cpp)
  target_link_libraries(alder_audio
    PUBLIC alder_base alder_os alder_audio_endpoint
    PRIVATE PkgConfig::ALDER_AUDIO_CODECS)
  target_compile_options(alder_audio PRIVATE -ffp-contract=off)
  if(ALDER_FUZZ)
    target_compile_options(alder_audio PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
  # Handle tables and ASCII helpers come from the engine core.
  target_link_libraries(alder_audio PUBLIC alder_core)
endif()
