# The renderer: device negotiation, construction, the 2D path and frame, lazy pipelines, profiler.
# The texture store's sources (textures.cmake, included before this file) compile into it too.
alder_area_enabled(renderer _alder_renderer_on)
if(_alder_renderer_on AND TARGET alder_gpu)
  set(_r ${CMAKE_CURRENT_LIST_DIR})
  set(_renderer_sources
      ${_r}/render_tier.cpp
      ${_r}/device_negotiation.cpp
      ${_r}/draw2d.cpp
      ${_r}/formats.cpp
      ${_r}/lighting_upload.cpp
      ${_r}/lazy_pipeline.cpp
      ${_r}/mod.cpp
      ${_r}/frame_2d.cpp
      ${_r}/matrix_bounds.cpp
      ${_r}/uv_density.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../profiler.cpp)
  if(NOT DEFINED ALDER_TEXTURE_SOURCES)
    set(ALDER_TEXTURE_SOURCES "")
  endif()
  # Exact float results: no fused multiply-adds.
  set_source_files_properties(${_r}/matrix_bounds.cpp ${_r}/uv_density.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
  add_library(alder_renderer STATIC ${_renderer_sources} ${ALDER_TEXTURE_SOURCES})
  target_include_directories(alder_renderer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(alder_renderer PUBLIC alder_gpu alder_base alder_os alder_core alder_image alder_renderer_graph)
endif()
