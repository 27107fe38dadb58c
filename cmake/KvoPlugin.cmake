# kvo_add_plugin(<target> <output name> SOURCES ...)
# A plug-in is a shared library <output name>.so.1 that carries the driver frame,
# names the host runtime library as needed and exports only its entry points and
# the two time globals (and, in a test build, the hook of the clock seams).
if(KVO_TEST_HOOKS)
  set(KVO_PLUGIN_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin-test.map)
else()
  set(KVO_PLUGIN_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin.map)
endif()

function(kvo_add_plugin target outname)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${outname}
    VERSION 1
    SOVERSION 1
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${KVO_PLUGIN_MAP})
  target_link_libraries(${target} PRIVATE kvoframe Qt5::Core ${P_LIBS}
    -Wl,--no-as-needed PelGux_x64 -Wl,--as-needed)
  target_link_options(${target} PRIVATE -Wl,--version-script=${KVO_PLUGIN_MAP})
  set_property(GLOBAL APPEND PROPERTY KVO_PLUGINS ${target})
endfunction()
