# Installable packages, built by scripts/package: on Windows an NSIS
# installer (both programs, a Start-menu entry, an uninstaller that leaves
# the user's folder and settings alone), on Linux a Debian package with a
# desktop entry for the tray program.
set(PELLIX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

if(WIN32)
  # In bin: the folder the installer's shortcuts name and the one it offers
  # to put on PATH.
  install(TARGETS pellix-files-tray pellix-files RUNTIME DESTINATION bin)
else()
  install(TARGETS pellix-files-tray pellix-files RUNTIME DESTINATION bin)
  install(FILES ${PELLIX_PACKAGING_DIR}/pellix-files-tray.desktop DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/src/tray/icons/svg/tray-idle.svg
    DESTINATION share/icons/hicolor/scalable/apps RENAME pellix-files.svg)
endif()

set(CPACK_PACKAGE_NAME "pellix-files")
set(CPACK_PACKAGE_VENDOR "Pellix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a folder in two-way sync with Pellix Files")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Pellix Files")
set(CPACK_PACKAGE_EXECUTABLES "pellix-files-tray" "Pellix Files")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX packages)

if(WIN32)
  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_FILE_NAME "pellix-files-${PROJECT_VERSION}-win64")
  set(CPACK_NSIS_PACKAGE_NAME "Pellix Files")
  set(CPACK_NSIS_DISPLAY_NAME "Pellix Files")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\pellix-files-tray.exe")
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/src/tray/icons/tray-idle.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/src/tray/icons/tray-idle.ico)
  # An options page offers to put the programs' folder on PATH (for the
  # user or for everyone), so that pellix-files works from any console; the
  # uninstaller takes it off again. Off unless chosen (and in silent
  # installs).
  set(CPACK_NSIS_MODIFY_PATH ON)
  # A 64-bit installer for a 64-bit product (and one that a 64-bit-only
  # Wine can run).
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  # A start-at-sign-in value left behind would start a program that is gone.
  # The sync folder and the settings folder stay: they are the user's.
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegValue HKCU \\\"Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\\\" \\\"PellixFiles\\\"")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellix Files maintainers <maintainers@pellix.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pellix-files-tray shows the sync in the notification area;\n pellix-files is the console program and daemon.")
endif()
include(CPack)

# The package tests build the package from this build and install it: the
# Debian package with dpkg (or by extraction when not root), the Windows
# installer silently under Wine.
if(PELLIX_BUILD_TESTS)
  if(WIN32)
    add_test(NAME pellix_package_windows
      COMMAND bash ${PELLIX_PACKAGING_DIR}/test-windows ${CMAKE_BINARY_DIR})
    set_tests_properties(pellix_package_windows PROPERTIES TIMEOUT 900 RESOURCE_LOCK pellix_package)
  else()
    add_test(NAME pellix_package_linux
      COMMAND bash ${PELLIX_PACKAGING_DIR}/test-linux ${CMAKE_BINARY_DIR})
    set_tests_properties(pellix_package_linux PROPERTIES TIMEOUT 900 RESOURCE_LOCK pellix_package)
  endif()
endif()
