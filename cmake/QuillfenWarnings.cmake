function(quillfen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # g++ 12 at -O2 and above reports std::string internals as overlapping copies and
  # frees of stack objects (GCC bugs 105329 and 105651); these two are noise there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-free-nonheap-object)
  endif()
  if(QUILLFEN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
