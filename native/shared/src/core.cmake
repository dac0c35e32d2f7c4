# Engine core: modules that need neither the renderer, the text renderer nor audio.
set(_core ${CMAKE_CURRENT_LIST_DIR})
add_library(alder_core STATIC
  ${_core}/handles.cpp
  ${_core}/string_header.cpp
  ${_core}/switches.cpp
  ${_core}/asset_paths.cpp
  ${_core}/hot_reload.cpp
  ${_core}/frame_callbacks.cpp
  ${_core}/drs.cpp
  ${_core}/input.cpp
  ${_core}/frame_timing.cpp
  ${_core}/language.cpp)
target_include_directories(alder_core PUBLIC ${_core})
target_link_libraries(alder_core PUBLIC alder_base alder_os alder_gamepad)

# Engine state and the frame bracket: need the renderer, the text renderer and audio, whose list
# files are included after this one, so the target is made at the end of this directory.
function(_alder_engine_target dir)
  if(TARGET alder_renderer AND TARGET alder_text AND TARGET alder_audio)
    add_library(alder_engine STATIC ${dir}/engine_state.cpp ${dir}/frame.cpp)
    target_link_libraries(alder_engine PUBLIC alder_core alder_renderer alder_renderer_scene alder_text alder_audio)
  endif()
endfunction()
cmake_language(DEFER CALL _alder_engine_target ${_core})
