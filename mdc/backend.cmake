# corvane_backend(NAME SOURCES src... [LIBS lib...])
#   A metadata-controller back-end plug-in: a MODULE library that links no copy of the runtime.
#   Its runtime symbols (logging, allocator, FSUNI helpers) resolve against the corvaned binary,
#   which carries the whole corvane_rt and exports it, so daemon and back-ends share one log
#   setting and one allocator. Only FS_ entry points should be exported by the plug-in.
#   Output: <build>/lib/lib<NAME>.so (copy or link it into /opt/Corvane/lib to load it).
include_guard(GLOBAL)

function(corvane_backend name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${B_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  # Headers of the runtime only; the symbols come from the daemon at load time.
  if(B_LIBS)
    target_link_libraries(${name} PRIVATE ${B_LIBS})
  endif()
endfunction()

# corvane_link_daemon_runtime(TARGET)
#   Link the whole runtime into an executable and export it, so plug-ins bind to it.
function(corvane_link_daemon_runtime target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_rt>" pthread dl)
endfunction()
