# The plug-in side of the installed VST3 SDK (component, controller, parameter
# and bus base classes with the base/ library under them), compiled in place
# for our own test plug-ins. Hidden visibility keeps every SDK symbol inside
# the bundle that links it, so a bundle exports only its three entry points.
set(_kelp_sdk ${KELP_VST3_SDK})
if(NOT EXISTS ${_kelp_sdk}/public.sdk/source/vst/vstcomponent.cpp)
  message(STATUS "VST3 SDK plug-in classes not found in ${_kelp_sdk}; test plug-ins are not built")
  return()
endif()

add_library(kelp_vst3sdk_plugin STATIC
  ${_kelp_sdk}/pluginterfaces/base/conststringtable.cpp
  ${_kelp_sdk}/pluginterfaces/base/coreiids.cpp
  ${_kelp_sdk}/pluginterfaces/base/funknown.cpp
  ${_kelp_sdk}/pluginterfaces/base/ustring.cpp
  ${_kelp_sdk}/base/source/baseiids.cpp
  ${_kelp_sdk}/base/source/fbuffer.cpp
  ${_kelp_sdk}/base/source/fdebug.cpp
  ${_kelp_sdk}/base/source/fobject.cpp
  ${_kelp_sdk}/base/source/fstreamer.cpp
  ${_kelp_sdk}/base/source/fstring.cpp
  ${_kelp_sdk}/base/source/updatehandler.cpp
  ${_kelp_sdk}/base/thread/source/flock.cpp
  ${_kelp_sdk}/public.sdk/source/common/pluginview.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vstbus.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vstcomponent.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vstcomponentbase.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vsteditcontroller.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vstinitiids.cpp
  ${_kelp_sdk}/public.sdk/source/vst/vstparameters.cpp)
set_target_properties(kelp_vst3sdk_plugin PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(kelp_vst3sdk_plugin SYSTEM PUBLIC ${_kelp_sdk})
# fdebug.h refuses to compile without one of these.
target_compile_definitions(kelp_vst3sdk_plugin PUBLIC RELEASE=1)
# Third-party code: its warnings are not ours to fix.
target_compile_options(kelp_vst3sdk_plugin PRIVATE -w)
target_link_libraries(kelp_vst3sdk_plugin PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
