# Sources are found by folder so that a new file needs no build edit; a target
# whose folder holds no source yet is simply not made.
function(corvane_sources out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARGN})
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A static library from the given globs; nothing is made when they match nothing.
function(corvane_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;EXCLUDE" ${ARGN})
  corvane_sources(srcs ${L_SOURCES})
  foreach(ex ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# Links only those of the given libraries that exist.
function(corvane_link target)
  foreach(lib ${ARGN})
    if(TARGET ${lib} OR NOT lib MATCHES "^corvane_")
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()
