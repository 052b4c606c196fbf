# Packs pages/ into quillfen_surface (each file Brotli-compressed, with the policy hashes of
# its scripts) and draws the application icon from icons/quillfen.icon. Both run again
# when a page or the icon source changes.
add_executable(pack_pages ${PROJECT_SOURCE_DIR}/tools/pack_pages/pack_pages.cpp
                          ${PROJECT_SOURCE_DIR}/src/surface/page_scan.cpp)
target_include_directories(pack_pages PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(pack_pages PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
target_compile_options(pack_pages PRIVATE -O2)
quillfen_warnings(pack_pages)

file(GLOB_RECURSE QUILLFEN_PAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pages/*)
set(QUILLFEN_PAGES_SOURCE ${PROJECT_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${QUILLFEN_PAGES_SOURCE}
  COMMAND pack_pages ${QUILLFEN_PAGES_SOURCE} ${PROJECT_SOURCE_DIR}/pages ${QUILLFEN_PAGE_FILES}
  DEPENDS pack_pages ${QUILLFEN_PAGE_FILES}
  COMMENT "Packing the pages"
  VERBATIM)
target_sources(quillfen_surface PRIVATE ${QUILLFEN_PAGES_SOURCE})

add_executable(draw_icon ${PROJECT_SOURCE_DIR}/tools/draw_icon/draw_icon.cpp)
target_include_directories(draw_icon PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_options(draw_icon PRIVATE -O2)
quillfen_warnings(draw_icon)

set(QUILLFEN_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(QUILLFEN_ICON_SOURCE ${PROJECT_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${QUILLFEN_ICON_SOURCE} ${QUILLFEN_ICON_DIR}/32x32.png ${QUILLFEN_ICON_DIR}/128x128.png
         ${QUILLFEN_ICON_DIR}/128x128@2x.png ${QUILLFEN_ICON_DIR}/icon.png ${QUILLFEN_ICON_DIR}/icon-256x256.rgba
  COMMAND draw_icon ${PROJECT_SOURCE_DIR}/icons/quillfen.icon ${QUILLFEN_ICON_DIR} ${QUILLFEN_ICON_SOURCE}
  DEPENDS draw_icon ${PROJECT_SOURCE_DIR}/icons/quillfen.icon
  COMMENT "Drawing the application icon"
  VERBATIM)
target_sources(quillfen_surface PRIVATE ${QUILLFEN_ICON_SOURCE})
