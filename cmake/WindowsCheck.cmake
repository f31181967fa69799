# Compiles every Windows-only source (files named *_win.cpp under src/) with mingw-w64, so that the code
# that only the Windows program runs is checked on every build here. Nothing is linked or run.
file(GLOB_RECURSE VELMORA_WINDOWS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_win.cpp)
add_library(windows_check OBJECT ${PROJECT_SOURCE_DIR}/cmake/windows_check.cpp ${VELMORA_WINDOWS_SOURCES})
target_include_directories(windows_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(windows_check PRIVATE ${VELMORA_WARNINGS})
target_compile_definitions(windows_check PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
