# Scene shader text and its specialisations, shader includes, lighting layout and froxels.
alder_area_enabled(renderer _alder_materials_on)
if(_alder_materials_on AND TARGET alder_renderer)
  set(_m ${CMAKE_CURRENT_LIST_DIR})
  # The embedded WGSL texts: name = file. One generated source holds them all.
  set(_wgsl_entries
      scene_shader=${_m}/scene_shader.wgsl
      scene_shading_low_tier=${_m}/scene_shading_low_tier.wgsl
      scene_shading_mobile=${_m}/scene_shading_mobile.wgsl
      froxel_assign=${_m}/froxel_assign.wgsl
      froxel_scene_declarations=${_m}/froxel_scene_declarations.wgsl
      froxel_scene_loop=${_m}/froxel_scene_loop.wgsl)
  set(_wgsl_files "")
  foreach(_e IN LISTS _wgsl_entries)
    string(REGEX REPLACE "^[^=]*=" "" _f "${_e}")
    list(APPEND _wgsl_files ${_f})
  endforeach()
  set(_wgsl_cpp ${CMAKE_CURRENT_BINARY_DIR}/materials_embedded_wgsl.cpp)
  add_custom_command(
      OUTPUT ${_wgsl_cpp}
      COMMAND ${CMAKE_COMMAND} -DOUT=${_wgsl_cpp} -DNAMESPACE=alder::embedded_wgsl
              "-DENTRIES=${_wgsl_entries}" -P ${_m}/embed_wgsl.cmake
      DEPENDS ${_wgsl_files} ${_m}/embed_wgsl.cmake
      COMMENT "Embedding the materials WGSL texts"
      VERBATIM)
  add_library(alder_renderer_materials STATIC
      ${_wgsl_cpp}
      ${_m}/scene_shader.cpp
      ${_m}/scene_specialize.cpp
      ${_m}/scene_pipelines.cpp
      ${_m}/shader_include.cpp
      ${_m}/lighting.cpp
      ${_m}/froxel.cpp)
  target_link_libraries(alder_renderer_materials PUBLIC alder_renderer alder_gpu alder_base alder_os alder_core)
endif()
