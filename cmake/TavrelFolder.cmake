# One library target per source folder; a folder without sources yet is an interface target,
# so that the dependency chain stays the same while the folder fills up.
function(tavrel_folder_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDE;DEPENDS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()
