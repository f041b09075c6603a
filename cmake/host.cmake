enable_testing()
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
add_compile_options(-Wall -Wextra)

option(SELVARK_SANITIZE "Build host code with AddressSanitizer and UBSan" OFF)
if(SELVARK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The loader's own code and the demo kernel, through the cross toolchain.
include(ExternalProject)
set(SELVARK_TARGET_DIR ${CMAKE_BINARY_DIR}/target)
ExternalProject_Add(selvark_target
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${SELVARK_TARGET_DIR}
  CMAKE_ARGS
    -DSELVARK_TARGET=ON
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mipsel-toolchain.cmake
    -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
