# Texture store, texture files, alpha-coverage mips and the global resource tables. These sources are
# compiled into alder_renderer (renderer.cmake adds ALDER_TEXTURE_SOURCES to it).
set(ALDER_TEXTURE_SOURCES "")
