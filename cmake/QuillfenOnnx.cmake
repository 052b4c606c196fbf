# Compile options of the model runner (src/onnx). The program is built on the machine that
# runs it, so the kernels may use its instruction set; QUILLFEN_NATIVE_KERNELS=OFF builds
# portable code instead.
option(QUILLFEN_NATIVE_KERNELS "Build the model runner for this machine's instruction set" ON)
file(GLOB QUILLFEN_ONNX_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/onnx/*.cpp)
set(QUILLFEN_ONNX_OPTIONS -O3)
if(QUILLFEN_NATIVE_KERNELS)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-march=native QUILLFEN_HAS_MARCH_NATIVE)
  if(QUILLFEN_HAS_MARCH_NATIVE)
    list(APPEND QUILLFEN_ONNX_OPTIONS -march=native)
    # GCC 12 misreads its own AVX-512 intrinsics (_mm512_undefined_*) as uninitialised reads.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND QUILLFEN_ONNX_OPTIONS -Wno-uninitialized -Wno-maybe-uninitialized)
    endif()
  endif()
endif()
set_source_files_properties(${QUILLFEN_ONNX_SOURCES}
  PROPERTIES COMPILE_OPTIONS "${QUILLFEN_ONNX_OPTIONS}")
