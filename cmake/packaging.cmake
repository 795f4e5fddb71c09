# What the Debian package installs, and the package itself (cpack -G DEB,
# run by scripts/package.sh). The version is the project version; the
# dependencies on Debian's shared libraries are what dpkg-shlibdeps finds in
# the programs. brastow-scan-service, a development stand-in, is left out.

install(TARGETS brastow-agent brastow-scan brastow-features RUNTIME DESTINATION bin)
# brastow-unpack, the archive reader that the scan runs in a process of its
# own, is a helper and no command: the programs look for it beside
# themselves, then here, relative to their own folder.
install(TARGETS brastow-unpack RUNTIME DESTINATION libexec/brastow-agent)
# Why the archive reader is static, for lintian.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/lintian-overrides
        DESTINATION share/lintian/overrides RENAME brastow-agent)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/linux/start-agent DESTINATION lib/brastow-agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brastow-agent.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/brastow-agent.png
        DESTINATION share/icons/hicolor/256x256/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/brastow-agent)

set(brastow_doc ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${brastow_doc})

# The copyright file in Debian's machine-readable format: the project's own
# paragraph, then the notices of the libraries built into the programs.
file(READ ${PROJECT_SOURCE_DIR}/packaging/linux/copyright-head brastow_copyright)
file(READ ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES brastow_notices)
string(FIND "${brastow_notices}" "\nFiles: " brastow_first_files)
string(SUBSTRING "${brastow_notices}" ${brastow_first_files} -1 brastow_notices)
string(STRIP "${brastow_notices}" brastow_notices)
file(WRITE ${brastow_doc}/copyright "${brastow_copyright}\n${brastow_notices}\n\nLicense: Apache-2.0\n"
     " On Debian systems the full text of the Apache License 2.0 is in\n"
     " /usr/share/common-licenses/Apache-2.0.\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/linux/copyright-head ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES)
install(FILES ${brastow_doc}/copyright DESTINATION share/doc/brastow-agent)

# A native package's changelog, of the project version; its date is the
# build's (SOURCE_DATE_EPOCH when set, so that one source builds one package).
string(TIMESTAMP BRASTOW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/changelog.in ${brastow_doc}/changelog @ONLY)

# The manual pages are made from the programs' own --help and --version at
# build time, so they never drift from them; gzip -n keeps no time stamp.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(brastow_docs ${brastow_doc}/changelog.gz)
add_custom_command(OUTPUT ${brastow_doc}/changelog.gz
  COMMAND ${GZIP} -9nc ${brastow_doc}/changelog > ${brastow_doc}/changelog.gz
  DEPENDS ${brastow_doc}/changelog VERBATIM)
foreach(entry "brastow-agent|scan folders for malware and show the verdicts in a local page"
              "brastow-scan|scan files and folders for malware from the command line"
              "brastow-features|print the static features of executable files")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  add_custom_command(OUTPUT ${brastow_doc}/${program}.1.gz
    COMMAND ${HELP2MAN} --no-info --section=1 --source=Brastow "--name=${summary}"
            --output=${brastow_doc}/${program}.1 $<TARGET_FILE:${program}>
    COMMAND ${GZIP} -9nf ${brastow_doc}/${program}.1
    DEPENDS ${program} VERBATIM)
  list(APPEND brastow_docs ${brastow_doc}/${program}.1.gz)
  install(FILES ${brastow_doc}/${program}.1.gz DESTINATION share/man/man1)
endforeach()
add_custom_target(brastow-package-docs ALL DEPENDS ${brastow_docs})
install(FILES ${brastow_doc}/changelog.gz DESTINATION share/doc/brastow-agent)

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
