# Embeds every file under data/ (but its README and licence texts) into quillfen_base (base/embedded.hpp).
add_executable(embed_files ${PROJECT_SOURCE_DIR}/tools/embed/embed_files.cpp)
target_include_directories(embed_files PRIVATE ${PROJECT_SOURCE_DIR}/tools)
file(GLOB_RECURSE QUILLFEN_DATA_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/*)
list(FILTER QUILLFEN_DATA_FILES EXCLUDE REGEX "/(README[^/]*|LICENSE[^/]*)$")
set(QUILLFEN_EMBEDDED_SOURCE ${PROJECT_BINARY_DIR}/generated/embedded_data.cpp)
add_custom_command(
  OUTPUT ${QUILLFEN_EMBEDDED_SOURCE}
  COMMAND embed_files ${QUILLFEN_EMBEDDED_SOURCE} ${PROJECT_SOURCE_DIR}/data ${QUILLFEN_DATA_FILES}
  DEPENDS embed_files ${QUILLFEN_DATA_FILES}
  COMMENT "Embedding data files"
  VERBATIM)
target_sources(quillfen_base PRIVATE ${QUILLFEN_EMBEDDED_SOURCE})
