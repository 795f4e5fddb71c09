# The Windows programs' resources: a version resource (FileVersion,
# ProductVersion, ProductName, FileDescription, OriginalFilename) from the
# project version, an application manifest, and for the agent its icon,
# compiled by mingw-w64's windres.

set(BRASTOW_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# brastow_windows_resources(TARGET DESCRIPTION [ICON])
function(brastow_windows_resources target description)
  cmake_parse_arguments(R "ICON" "" "" ${ARGN})
  set(BRASTOW_RC_NAME ${target})
  set(BRASTOW_RC_DESCRIPTION "${description}")
  set(BRASTOW_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(BRASTOW_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(dir ${CMAKE_BINARY_DIR}/generated/resources)
  set(BRASTOW_RC_MANIFEST ${dir}/${target}.manifest)
  set(BRASTOW_RC_ICON "")
  if(R_ICON)
    set(BRASTOW_RC_ICON "1 ICON \"${BRASTOW_PACKAGING_DIR}/windows/brastow-agent.ico\"")
  endif()
  configure_file(${BRASTOW_PACKAGING_DIR}/windows/app.manifest.in ${BRASTOW_RC_MANIFEST} @ONLY)
  configure_file(${BRASTOW_PACKAGING_DIR}/windows/version.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # windres reads the manifest and the icon itself: a change to either must
  # compile the resource again.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${BRASTOW_RC_MANIFEST};${BRASTOW_PACKAGING_DIR}/windows/brastow-agent.ico")
endfunction()
