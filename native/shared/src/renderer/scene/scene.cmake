# The scene node table, its records, preparation, materials, queries and draws, the geometry arena
# and residency.
if(TARGET alder_renderer)
  set(_s ${CMAKE_CURRENT_LIST_DIR})
  add_library(alder_renderer_scene STATIC
      ${_s}/records.cpp
      ${_s}/scene.cpp
      ${_s}/arena.cpp
      ${_s}/residency.cpp
      ${_s}/prepare.cpp
      ${_s}/materials.cpp
      ${_s}/queries.cpp
      ${_s}/rt_sizes.cpp)
  target_link_libraries(alder_renderer_scene PUBLIC alder_renderer)
endif()
