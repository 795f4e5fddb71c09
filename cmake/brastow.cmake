# Shared helpers: warning flags for project code and the platform file filter.

function(brastow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Collects the sources of a module directory (recursively), keeping only the
# operating-system files of the platform being built for.
function(brastow_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The unpacking child and its test build: every library linked statically
# (see BRASTOW_STATIC_CHILD in src/CMakeLists.txt). Linux links it as a
# static position-independent program (no dynamic loader to run at start,
# its addresses still random); the sanitizers need the dynamic C library,
# so their builds keep it and link the rest statically.
function(brastow_static_child target)
  set_target_properties(${target} PROPERTIES BRASTOW_STATIC_CHILD ON)
  if(NOT WIN32 AND NOT BRASTOW_SANITIZE AND NOT BRASTOW_FUZZ)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
