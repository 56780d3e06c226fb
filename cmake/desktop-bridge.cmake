# The page's API as the npm package @mervo/desktop-bridge (packages/desktop-bridge/).
#
# mervo-api-declarations, a tool of the build linked from the program's own command table, writes
# the package's declarations (api.d.ts) into build/packages/desktop-bridge beside copies of the
# package's other files, whose package.json takes the product's version; `npm pack` makes
# build/packages/mervo-desktop-bridge-<version>.tgz of it. The repository keeps a copy of api.d.ts
# for workspaces and reviews; the test DesktopBridge.DeclarationsAreCurrent says when it is behind
# the table, and the target desktop_bridge_update copies the build's over it.
#
# TypeScript, which the tests of tests/desktop_bridge use, is pinned by the package's lock file
# and installed by scripts/setup.sh into packages/desktop-bridge/node_modules.

set(MERVO_BRIDGE_PACKAGE_SOURCE ${CMAKE_SOURCE_DIR}/packages/desktop-bridge)
set(MERVO_BRIDGE_PACKAGE ${CMAKE_BINARY_DIR}/packages/desktop-bridge)
set(MERVO_BRIDGE_TARBALL
    ${CMAKE_BINARY_DIR}/packages/mervo-desktop-bridge-${PROJECT_VERSION}.tgz)
set(MERVO_TSC ${MERVO_BRIDGE_PACKAGE_SOURCE}/node_modules/typescript/bin/tsc)

add_executable(mervo-api-declarations src/app/main_declarations.cpp)
target_link_libraries(mervo-api-declarations PRIVATE mervo_app)

add_custom_command(
  OUTPUT ${MERVO_BRIDGE_PACKAGE}/api.d.ts
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MERVO_BRIDGE_PACKAGE}
  COMMAND mervo-api-declarations ${MERVO_BRIDGE_PACKAGE}/api.d.ts
  DEPENDS mervo-api-declarations
  COMMENT "Writing the page's API declarations from the command table"
  VERBATIM)

set(copied README.md index.js index.d.ts)
set(copies ${MERVO_BRIDGE_PACKAGE}/package.json)
foreach(file ${copied})
  list(APPEND copies ${MERVO_BRIDGE_PACKAGE}/${file})
endforeach()
add_custom_command(
  OUTPUT ${copies}
  COMMAND ${CMAKE_COMMAND} -DFROM=${MERVO_BRIDGE_PACKAGE_SOURCE} -DTO=${MERVO_BRIDGE_PACKAGE}
          "-DFILES=${copied}" -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/desktop-bridge-copy.cmake
  DEPENDS ${MERVO_BRIDGE_PACKAGE_SOURCE}/package.json
          ${CMAKE_SOURCE_DIR}/cmake/desktop-bridge-copy.cmake
          ${MERVO_BRIDGE_PACKAGE_SOURCE}/README.md ${MERVO_BRIDGE_PACKAGE_SOURCE}/index.js
          ${MERVO_BRIDGE_PACKAGE_SOURCE}/index.d.ts
  COMMENT "Assembling the @mervo/desktop-bridge package"
  VERBATIM)

find_program(MERVO_NPM npm)
if(MERVO_NPM)
  add_custom_command(
    OUTPUT ${MERVO_BRIDGE_TARBALL}
    COMMAND ${MERVO_NPM} pack --silent --pack-destination ${CMAKE_BINARY_DIR}/packages
    WORKING_DIRECTORY ${MERVO_BRIDGE_PACKAGE}
    DEPENDS ${MERVO_BRIDGE_PACKAGE}/api.d.ts ${copies}
    COMMENT "Packing @mervo/desktop-bridge"
    VERBATIM)
  add_custom_target(desktop_bridge ALL DEPENDS ${MERVO_BRIDGE_TARBALL})
else()
  message(STATUS "npm not found: the @mervo/desktop-bridge tarball is not made "
                 "(scripts/setup.sh installs npm)")
  add_custom_target(desktop_bridge ALL DEPENDS ${MERVO_BRIDGE_PACKAGE}/api.d.ts ${copies})
endif()

add_custom_target(desktop_bridge_update
  COMMAND ${CMAKE_COMMAND} -E copy ${MERVO_BRIDGE_PACKAGE}/api.d.ts
          ${MERVO_BRIDGE_PACKAGE_SOURCE}/api.d.ts
  DEPENDS ${MERVO_BRIDGE_PACKAGE}/api.d.ts
  COMMENT "Copying the build's api.d.ts into packages/desktop-bridge"
  VERBATIM)
