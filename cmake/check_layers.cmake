# cmake -DSOURCE_DIR=<src> -DTABLE=<layers.txt> -P check_layers.cmake
#
# Every file under src/ belongs to the deepest folder the table names (src/platform/linux/x.cpp
# to platform/linux, src/state/x.cpp to state). Its includes of the program's own headers must
# name folders that unit may use, and only src/platform/linux may include the system's headers.

file(STRINGS ${TABLE} rows)
set(units "")
foreach(row ${rows})
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${row}")
  set(unit ${CMAKE_MATCH_1})
  string(REPLACE "," ";" allowed "${CMAKE_MATCH_2}")
  list(APPEND units ${unit})
  set(ALLOWED_${unit} ${allowed})
endforeach()

# The system's own interfaces and the libraries that wrap them (not the standard library,
# not portable third-party libraries).
set(OS_HEADER "^(unistd|pthread|fcntl|dirent|poll|netdb|signal|dlfcn|pwd|grp|termios|spawn|errno|time|semaphore|glib|glib-object|windows)\\.h$|^(sys|netinet|arpa|linux|pulse|curl|libsecret|glib|gio|gtk|gdk|X11|webkit2|webkitgtk)/")

function(unit_of relative out)
  # The deepest folder of `relative` that the table knows.
  get_filename_component(dir ${relative} DIRECTORY)
  while(dir)
    list(FIND units "${dir}" found)
    if(NOT found EQUAL -1)
      set(${out} ${dir} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(problems "")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
foreach(file ${files})
  unit_of(${file} unit)
  if(NOT unit)
    list(APPEND problems "${file}: its folder is no layer of the build")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target ${CMAKE_MATCH_1})
      unit_of(${target} target_unit)
      if(NOT target_unit)
        continue()  # a header of the same folder or a generated one
      endif()
      list(FIND ALLOWED_${unit} ${target_unit} ok)
      if(ok EQUAL -1)
        list(APPEND problems "${file}: ${unit} may not include ${target}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      if(header MATCHES "${OS_HEADER}" AND NOT unit STREQUAL "platform/linux")
        list(APPEND problems "${file}: system header <${header}> outside platform/linux")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "Layer check failed:\n  ${text}")
endif()
