# kvu_unity_groups(TARGET SIZE [ALONE sources...]): TARGET's C++ sources compiled SIZE to a unit
# (a generated file includes them one after another), in the target's source order. The layers'
# and their tests' units spend much of their time on the same TensorFlow templates; one unit
# instantiates them once for its whole group.
#
# A source whose file-local names (an anonymous namespace, a static function, a namespace alias)
# clash with those of another source of its group, or that fails to compile after another one, is
# listed in ALONE (a path relative to the calling directory) and compiled on its own. Groups are
# fixed by position, so leaving a source out of its group moves no other source to another group:
# a new clash is resolved by adding the new file, or the one that clashes with it, to ALONE.
# Sources with compile settings of their own (definitions, options, include directories) are
# always compiled alone; call this after those settings are made.
# -DKVU_UNITY_BUILD=OFF compiles every source on its own (to check that each includes what it uses).
option(KVU_UNITY_BUILD "Compile the plug-in's layers and their tests in groups of sources" ON)

function(kvu_unity_groups target size)
  if(NOT KVU_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set(alone "")
  foreach(path IN LISTS ARG_ALONE)
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND alone "${path}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  set(position 0)
  set(grouped 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(own_settings FALSE)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    if(own_settings)
      continue()
    endif()
    math(EXPR group "${position} / ${size}")
    math(EXPR position "${position} + 1")
    if(path IN_LIST alone)
      list(REMOVE_ITEM alone "${path}")
      continue()
    endif()
    set_property(SOURCE "${path}" PROPERTY UNITY_GROUP "${target}_${group}")
    math(EXPR grouped "${grouped} + 1")
  endforeach()
  if(alone)
    message(FATAL_ERROR "kvu_unity_groups(${target}): not sources of the target: ${alone}")
  endif()
  if(grouped GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()
