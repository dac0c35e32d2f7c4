# Writes a C++ source that holds .wgsl files as raw string literals; alder_embed_wgsl (top-level
# CMakeLists.txt) runs it at build time:
#   cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DENTRIES="<name>=<path>;..." -P embed_wgsl.cmake
# Each entry becomes `const std::string_view <name>` in namespace <ns>, declared by a header of
# the code that owns the texts.
set(_body "// Generated at build time from .wgsl sources; edit those instead.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(_entry IN LISTS ENTRIES)
  string(FIND "${_entry}" "=" _eq)
  string(SUBSTRING "${_entry}" 0 ${_eq} _name)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${_entry}" ${_from} -1 _path)
  file(READ "${_path}" _text)
  string(FIND "${_text}" ")alder_wgsl\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_path} contains the raw-string delimiter")
  endif()
  string(APPEND _body "\nnamespace {\nconstexpr char k_${_name}[] = R\"alder_wgsl(${_text})alder_wgsl\";\n}\n"
                      "extern const std::string_view ${_name};\n"
                      "const std::string_view ${_name}(k_${_name}, sizeof(k_${_name}) - 1);\n")
endforeach()
string(APPEND _body "\n}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so dependants are not rebuilt needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_body}")
