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
