# The host side of Steinberg's VST3 SDK, compiled in place from the installed
# interfaces (KELP_VST3_SDK): interface ids, FUnknown, the host application
# object and memory streams. Module loading, the factory walk and the rest of
# the hosting layer are ours, in src/plugins/.
#
# The interface ids are defined here and nowhere else in the bridge binary;
# a second definition would break the link or, worse, shadow one at run time.
set(vst3sdk ${KELP_VST3_SDK})
if(NOT EXISTS ${vst3sdk}/pluginterfaces/base/funknown.h)
  message(FATAL_ERROR "VST3 SDK interfaces not found in ${vst3sdk} (install juce-modules-source-data)")
endif()

add_library(kelp_vst3sdk_host STATIC
  ${vst3sdk}/pluginterfaces/base/coreiids.cpp
  ${vst3sdk}/pluginterfaces/base/funknown.cpp
  ${vst3sdk}/pluginterfaces/base/ustring.cpp
  ${vst3sdk}/pluginterfaces/base/conststringtable.cpp
  ${vst3sdk}/public.sdk/source/vst/vstinitiids.cpp
  ${vst3sdk}/public.sdk/source/vst/hosting/hostclasses.cpp
  ${vst3sdk}/public.sdk/source/vst/hosting/pluginterfacesupport.cpp
  ${vst3sdk}/public.sdk/source/common/memorystream.cpp
  ${vst3sdk}/base/source/baseiids.cpp
  ${vst3sdk}/base/source/fobject.cpp
  ${vst3sdk}/base/source/fdebug.cpp
  ${vst3sdk}/base/source/fstring.cpp
  ${vst3sdk}/base/source/updatehandler.cpp
  ${vst3sdk}/base/thread/source/flock.cpp)
# SYSTEM keeps the SDK's own warnings out of our builds; RELEASE is what
# base/source/fdebug.h insists on seeing (one of its four build flavours).
target_include_directories(kelp_vst3sdk_host SYSTEM PUBLIC ${vst3sdk})
target_compile_definitions(kelp_vst3sdk_host PUBLIC RELEASE=1)
target_compile_options(kelp_vst3sdk_host PRIVATE -w)
target_link_libraries(kelp_vst3sdk_host PUBLIC Threads::Threads)

# Plug-in objects come from modules built without our type information, so
# the sanitizer's dynamic-type check would flag every call into a plug-in as a
# call on a wrong type. Everything that includes the SDK interfaces (and so may
# call a plug-in) turns that one check off; the rest of UBSan stays on.
if(KELP_ASAN OR KELP_FUZZ)
  target_compile_options(kelp_vst3sdk_host PUBLIC -fno-sanitize=vptr)
endif()
