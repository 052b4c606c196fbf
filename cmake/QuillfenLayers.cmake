# One static library per layer of src/, each linking only the layers below it.
#
#   quillfen_layer(<name> [FLAT] DEPENDS <lower layers>... [SOURCES <extra sources>...]
#                  [EXCLUDE <files of src/name>...] [ALSO_INCLUDES <folders>...])
#
# makes quillfen_<name> from the .cpp files under src/<name>/ (FLAT: only those directly in it)
# and records which folders of src/ its files may
# include: its own and everything its lower layers may. The check below reads that table
# before anything compiles, so an include that points up, a platform implementation reached
# from outside the composition root, or an OS header outside src/platform/linux fails the
# build.

set_property(GLOBAL PROPERTY QUILLFEN_LAYER_TABLE "")

function(quillfen_record_layer unit)
  set(allowed ${ARGN})
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QUILLFEN_ALLOWED_${unit} "${allowed}")
  string(REPLACE ";" "," allowed_text "${allowed}")
  set_property(GLOBAL APPEND PROPERTY QUILLFEN_LAYER_TABLE "${unit}=${allowed_text}")
endfunction()

function(quillfen_allowed_of out)
  set(result "")
  foreach(unit ${ARGN})
    get_property(allowed GLOBAL PROPERTY QUILLFEN_ALLOWED_${unit})
    if(NOT allowed)
      message(FATAL_ERROR "layer ${unit} is used before it is defined")
    endif()
    list(APPEND result ${allowed})
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(quillfen_layer name)
  cmake_parse_arguments(LAYER "FLAT" "" "DEPENDS;SOURCES;EXCLUDE;ALSO_INCLUDES" ${ARGN})
  if(LAYER_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  endif()
  foreach(excluded ${LAYER_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/src/${name}/${excluded})
  endforeach()
  add_library(quillfen_${name} STATIC ${sources} ${LAYER_SOURCES})
  target_include_directories(quillfen_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  foreach(dep ${LAYER_DEPENDS})
    target_link_libraries(quillfen_${name} PUBLIC quillfen_${dep})
  endforeach()
  add_dependencies(quillfen_${name} quillfen_layer_check)
  quillfen_warnings(quillfen_${name})
  quillfen_allowed_of(lower ${LAYER_DEPENDS})
  quillfen_record_layer(${name} ${name} ${lower} ${LAYER_ALSO_INCLUDES})
endfunction()

# A folder below a layer's folder with its own rule (the platform's implementations and fakes).
function(quillfen_sublayer unit)
  cmake_parse_arguments(SUB "" "" "DEPENDS" ${ARGN})
  quillfen_allowed_of(lower ${SUB_DEPENDS})
  quillfen_record_layer(${unit} ${unit} ${lower})
endfunction()

add_custom_target(quillfen_layer_check)

# Writes the table and runs the check on every build in which a source file changed.
function(quillfen_check_layers)
  get_property(table GLOBAL PROPERTY QUILLFEN_LAYER_TABLE)
  set(table_file ${PROJECT_BINARY_DIR}/generated/layers.txt)
  string(REPLACE ";" "\n" table_text "${table}")
  file(WRITE ${table_file} "${table_text}\n")
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.cpp)
  set(stamp ${PROJECT_BINARY_DIR}/generated/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src -DTABLE=${table_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${checked} ${table_file} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the layers' includes"
    VERBATIM)
  add_custom_target(quillfen_layer_check_run DEPENDS ${stamp})
  add_dependencies(quillfen_layer_check quillfen_layer_check_run)
endfunction()
