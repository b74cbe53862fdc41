# What third-party code a shipped binary carries, read from the build's own targets: the
# libraries it links and compiles with, followed through our static and object libraries.
#
# A component is compiled into the binary when it is
#   - an imported static library,
#   - an imported header-only library (an interface target with headers and no library file),
#   - a source file marked with the source property QUILLET_THIRD_PARTY (data or code taken
#     from elsewhere and compiled in, such as an embedded model); its value names it.
# Imported shared libraries are only linked and are no component of the binary: the package
# depends on them, or ships their file as one of its own (quillet_ship_imported_library). Our own shared
# libraries are shipped files of their own: their components are theirs, not the caller's.
#
# A component is named by its imported target's namespace (nlohmann_json::nlohmann_json is
# "nlohmann_json", Eigen3::Eigen is "Eigen3"), a pkg-config target by its module prefix.
include_guard(GLOBAL)

function(_quillet_component_name out target)
  if(target MATCHES "^PkgConfig::(.+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(target MATCHES "^([^:]+)::")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${target}" PARENT_SCOPE)
  endif()
endfunction()

# The link items of `items` that name targets or libraries, with the generator expressions
# that only wrap a target ($<LINK_ONLY:x>, $<BUILD_INTERFACE:x>) unwrapped; CMake's own
# directory markers (::@...) and other expressions dropped.
function(_quillet_link_items out)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE):([^$<>]+)>$")
      set(item "${CMAKE_MATCH_2}")
    endif()
    if(item STREQUAL "" OR item MATCHES "^::@" OR item MATCHES "\\$<")
      continue()
    endif()
    list(APPEND result "${item}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Walks `target` into the caller's `components` and `seen` variables. `root` is the shipped
# binary whose components are collected.
function(_quillet_walk target root)
  if(NOT TARGET "${target}")
    if(target MATCHES "::")
      message(FATAL_ERROR "${root} links ${target}, which is not seen from ${CMAKE_CURRENT_SOURCE_DIR}: "
                          "make it a global imported target, so that what it carries can be told")
    elseif(target MATCHES "\\.a$")
      # A static archive named by its file.
      get_filename_component(name "${target}" NAME_WE)
      list(APPEND components "${name}")
      set(components "${components}" PARENT_SCOPE)
    endif()
    return()
  endif()
  get_target_property(aliased "${target}" ALIASED_TARGET)
  if(aliased)
    set(target "${aliased}")
  endif()
  if("${target}" IN_LIST seen)
    return()
  endif()
  list(APPEND seen "${target}")
  get_target_property(type "${target}" TYPE)
  get_target_property(imported "${target}" IMPORTED)
  if(imported)
    get_target_property(links "${target}" INTERFACE_LINK_LIBRARIES)
    _quillet_link_items(links ${links})
    set(compiled_in FALSE)
    if(type STREQUAL "STATIC_LIBRARY")
      set(compiled_in TRUE)
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      # Headers and nothing to link: its code is compiled into whatever includes it.
      get_target_property(includes "${target}" INTERFACE_INCLUDE_DIRECTORIES)
      set(binaries "")
      foreach(item IN LISTS links)
        if(NOT TARGET "${item}")
          list(APPEND binaries "${item}")
        endif()
      endforeach()
      if(includes AND NOT binaries)
        set(compiled_in TRUE)
      endif()
    endif()
    if(compiled_in)
      _quillet_component_name(name "${target}")
      list(APPEND components "${name}")
    endif()
    foreach(item IN LISTS links)
      _quillet_walk("${item}" "${root}")
    endforeach()
    set(components "${components}" PARENT_SCOPE)
    set(seen "${seen}" PARENT_SCOPE)
    return()
  endif()

  if(NOT target STREQUAL root AND type MATCHES "^(SHARED|MODULE)_LIBRARY$|^EXECUTABLE$")
    return()  # a binary of its own
  endif()
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links "${target}" INTERFACE_LINK_LIBRARIES)
    set(sources "")
  else()
    get_target_property(links "${target}" LINK_LIBRARIES)
    get_target_property(sources "${target}" SOURCES)
  endif()
  _quillet_link_items(links ${links})
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:([^$<>]+)>$")
      _quillet_walk("${CMAKE_MATCH_1}" "${root}")
    elseif(NOT source MATCHES "\\$<")
      get_source_file_property(origin "${source}" TARGET_DIRECTORY "${target}" QUILLET_THIRD_PARTY)
      if(origin)
        list(APPEND components "${origin}")
      endif()
    endif()
  endforeach()
  foreach(item IN LISTS links)
    _quillet_walk("${item}" "${root}")
  endforeach()
  set(components "${components}" PARENT_SCOPE)
  set(seen "${seen}" PARENT_SCOPE)
endfunction()

# quillet_third_party_components(<out> <target>): the sorted names of the components that
# <target>'s binary carries.
function(quillet_third_party_components out target)
  set(components "")
  set(seen "")
  _quillet_walk("${target}" "${target}")
  list(REMOVE_DUPLICATES components)
  list(SORT components)
  set(${out} "${components}" PARENT_SCOPE)
endfunction()

# quillet_ship_target(<target> <destination>): installs one of our binaries into <destination>
# and records the components it carries, with the binary's file in the build tree (the package
# test reads from the build which headers its compile included: code that a header-only
# library carries from a third party is a component too).
function(quillet_ship_target target destination)
  install(TARGETS "${target}" RUNTIME DESTINATION "${destination}" LIBRARY DESTINATION "${destination}")
  quillet_third_party_components(components "${target}")
  list(JOIN components " " names)
  set_property(GLOBAL APPEND PROPERTY QUILLET_SHIPPED_COMPONENT_LINES
               "${destination}/$<TARGET_FILE_NAME:${target}>\t${names}\t$<TARGET_FILE:${target}>")
endfunction()

# quillet_ship_imported_library(<target> <destination> [RENAME <name>]): installs the file of
# an imported shared library with the package; it is a component of that file, not of the
# binaries that link it.
function(quillet_ship_imported_library target destination)
  cmake_parse_arguments(S "" "RENAME" "" ${ARGN})
  get_target_property(file "${target}" IMPORTED_LOCATION)
  get_filename_component(name "${file}" NAME)
  if(S_RENAME)
    set(name "${S_RENAME}")
  endif()
  install(FILES "${file}" DESTINATION "${destination}" RENAME "${name}")
  _quillet_component_name(component "${target}")
  set_property(GLOBAL APPEND PROPERTY QUILLET_SHIPPED_COMPONENT_LINES "${destination}/${name}\t${component}")
endfunction()

# quillet_write_shipped_components(<file>): writes, at generation time, one line per shipped
# binary: its path below the installation prefix, a tab, and its components separated by
# blanks; for our own binaries another tab and the binary's file in the build tree. The
# package test compares these with the copyright file.
function(quillet_write_shipped_components file)
  get_property(lines GLOBAL PROPERTY QUILLET_SHIPPED_COMPONENT_LINES)
  list(SORT lines)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${file}" CONTENT "${content}\n")
endfunction()
