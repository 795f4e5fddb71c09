# What the Debian package installs, and the package itself (cpack -G DEB,
# run by scripts/package.sh). The version is the project version; the
# dependencies on Debian's shared libraries are what dpkg-shlibdeps finds in
# the programs. brastow-scan-service, a development stand-in, is left out.

# brastow-unpack, the archive reader that the scan runs in a process of its
# own, is looked for beside the program that scans.
install(TARGETS brastow-agent brastow-scan brastow-features brastow-unpack RUNTIME DESTINATION bin)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/linux/start-agent DESTINATION lib/brastow-agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brastow-agent.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brastow-agent.png
        DESTINATION share/icons/hicolor/256x256/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/brastow-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brastow-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brastow)
set(CPACK_PACKAGE_CONTACT "Brastow Agent maintainers <agent@brastow.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks executable files for ransomware and other malware")
# The package's long description (cpack puts the summary above it and indents it).
set(CPACK_PACKAGE_DESCRIPTION
"For every PE, ELF or Mach-O file in a folder the agent computes static
features locally, sends them with the file's SHA-256, name and size to a
scanning service over HTTPS, and shows each verdict in a page it serves on
127.0.0.1:19080. brastow-scan gives the same rows on the command line;
brastow-features prints what would be sent.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
