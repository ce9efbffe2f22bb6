# tolmd's file layer (RootedFs and TolmService), which tolmd is built on and
# the tests and fuzz targets that drive it directly link. Included by
# host/CMakeLists.txt, and by cmake/DevicePlatform.cmake when the device
# platform folder holds the host stand-in.
add_library(tolmd_service STATIC
  ${CMAKE_SOURCE_DIR}/host/tolm/Confinement.cpp
  ${CMAKE_SOURCE_DIR}/host/tolm/Changes.cpp
  ${CMAKE_SOURCE_DIR}/host/tolm/Reads.cpp
  ${CMAKE_SOURCE_DIR}/host/tolm/Writes.cpp
  ${CMAKE_SOURCE_DIR}/host/tolm/Temporaries.cpp
  ${CMAKE_SOURCE_DIR}/host/tolm/TolmService.cpp)
target_include_directories(tolmd_service PUBLIC ${CMAKE_SOURCE_DIR}/host/tolm)
target_link_libraries(tolmd_service PUBLIC tolm)
target_compile_definitions(tolmd_service PRIVATE _FILE_OFFSET_BITS=64)
target_compile_options(tolmd_service PRIVATE ${TOLM_WARNINGS})
