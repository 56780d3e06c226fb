# The packages, made by the build from the project version (project(... VERSION ...)):
#   Linux:   packages/mervo-studio_<version>_amd64.deb   (scripts/package-linux.sh)
#   Windows: packages/mervo-studio-<version>-setup.exe   (scripts/package-windows.sh, NSIS)
# Each is made again only when one of its parts changed.

# The program's own version text and its Windows version record come from the same project
# version (config/version.h.in, written by CMakeLists.txt).

file(GLOB_RECURSE MERVO_PACKAGE_APP_SERVER CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app-server/*)

# mervo_linux_package(<target>): the Debian package of the program <target>.
function(mervo_linux_package target)
  file(GLOB parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/*)
  set(deb "${CMAKE_BINARY_DIR}/packages/mervo-studio_${PROJECT_VERSION}_amd64.deb")
  add_custom_command(OUTPUT "${deb}"
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-linux.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
    DEPENDS ${target} ${parts} ${MERVO_PACKAGE_APP_SERVER}
            ${CMAKE_SOURCE_DIR}/scripts/package-linux.sh ${CMAKE_SOURCE_DIR}/config/icons/mervo-studio.svg
    COMMENT "Building the Debian package packages/mervo-studio_${PROJECT_VERSION}_amd64.deb"
    VERBATIM)
  add_custom_target(deb_package ALL DEPENDS "${deb}")
  set(MERVO_DEB "${deb}" PARENT_SCOPE)
endfunction()

# mervo_windows_setup(): the setup program of the distributable folder (mervo_windows_distributable).
function(mervo_windows_setup)
  set(setup "${CMAKE_BINARY_DIR}/packages/mervo-studio-${PROJECT_VERSION}-setup.exe")
  add_custom_command(OUTPUT "${setup}"
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-windows.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
    DEPENDS "${CMAKE_BINARY_DIR}/dist/mervo-studio.zip"
            ${CMAKE_SOURCE_DIR}/packaging/windows/mervo-studio.nsi
            ${CMAKE_SOURCE_DIR}/scripts/package-windows.sh
            ${CMAKE_SOURCE_DIR}/config/windows/mervo-studio.ico
    COMMENT "Building the setup program packages/mervo-studio-${PROJECT_VERSION}-setup.exe"
    VERBATIM)
  add_custom_target(setup_program ALL DEPENDS "${setup}")
  add_dependencies(setup_program distributable)
endfunction()
