# Debian packages by CPack, one per install component (cmake/Install.cmake):
# tav-sim (the daemon, its start script, unit, default file and manual page)
# for the build's architecture, and where the tools are built tav-sim-tools
# (board, store, server, demo, the hosted units). `make deb` builds them
# natively and for armhf from the ARM cross build. The maintainer scripts
# enable and start nothing (the units and the start script are there for the
# administrator to use); they have the service manager read the units again
# where systemd runs.
set(TAV_DEB_MAINTAINER "tav_sim developers <tav-sim@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(TAV_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)")
    set(TAV_DEB_ARCH powerpc)
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TAV_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(TAV_DEB_PACKAGES tav-sim)
set(CPACK_COMPONENTS_ALL daemon)
if(TARGET tav_board)
  list(APPEND TAV_DEB_PACKAGES tav-sim-tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

# Each package's copyright and changelog, as Debian has them.
set(deb ${PROJECT_SOURCE_DIR}/cmake/deb)
foreach(pkg ${TAV_DEB_PACKAGES})
  if(pkg STREQUAL "tav-sim")
    set(component daemon)
  else()
    set(component tools)
  endif()
  set(TAV_DEB_PACKAGE ${pkg})
  configure_file(${deb}/changelog.in ${CMAKE_BINARY_DIR}/deb/${pkg}/changelog @ONLY)
  # CPack takes control files by their own names.
  configure_file(${deb}/${pkg}.postinst ${CMAKE_BINARY_DIR}/deb/${pkg}/postinst COPYONLY)
  configure_file(${deb}/${pkg}.postrm ${CMAKE_BINARY_DIR}/deb/${pkg}/postrm COPYONLY)
  set(gz ${CMAKE_BINARY_DIR}/deb/${pkg}/changelog.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/deb/${pkg}/changelog > ${gz}
    DEPENDS ${deb}/changelog.in VERBATIM)
  add_custom_target(deb_changelog_${pkg} ALL DEPENDS ${gz})
  install(FILES ${deb}/copyright ${gz} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()
if(CMAKE_CROSSCOMPILING)
  install(FILES ${deb}/tav-sim.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME tav-sim COMPONENT daemon)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tav-sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tav_sim developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tav-sim)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "SIM-slot daemon of a SIM bank board
tav_sim keeps, for every SIM slot of the board, a channel (UDP or TCP,
optionally RC4) to a server, relays the card's T=0 traffic both ways,
reports slot events and obeys the server's resets, power switching and
reboots. It reads its settings from the board's configuration store and
takes commands on a named pipe.

This package holds the daemon, its start script, its systemd unit and
its default file. Nothing is enabled or started on installation.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${deb}/conffiles ${CMAKE_BINARY_DIR}/deb/tav-sim/postinst
  ${CMAKE_BINARY_DIR}/deb/tav-sim/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tav-sim-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "tav-sim (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "hosted companions of the tav_sim SIM-slot daemon
The simulated board tav_board (virtual GSM SIM cards on pseudo-terminals,
the GPIO controller, the keypad, the control pipe), the configuration
store server syscfgd and its client syscfg, the reference server
tav_server, the PC/SC bridge tav_pcsc, the demo tav_demo and a Wireshark
dissector of the channel protocol, which run, test and study the daemon on
any Linux machine without the board.

The systemd units tav-board@.service and tav-sim@.service run a
simulated board and the daemon on it, tav-server.service the reference
server. Nothing is enabled or started on installation.")
# tav_pcsc serves its readers through pcscd's virtual reader driver; the
# captures of the README are read with tshark.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "pcscd, vsmartcard-vpcd")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/tav-sim-tools/postinst
  ${CMAKE_BINARY_DIR}/deb/tav-sim-tools/postrm)

include(CPack)

# What the packages take from the tree, for `make deb` to build just that
# in the cross tree.
add_custom_target(deb_inputs)
add_dependencies(deb_inputs tav_sim ${TAV_MAN_TARGETS})
foreach(pkg ${TAV_DEB_PACKAGES})
  add_dependencies(deb_inputs deb_changelog_${pkg})
endforeach()
if(TARGET tav_board)
  add_dependencies(deb_inputs tav_board syscfgd syscfg tav_server)
endif()

# Packaged are the native tree and the ARM cross build, never a sanitizer
# build.
if(BUILD_TESTING AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize" AND
   (NOT CMAKE_CROSSCOMPILING OR TAV_DEB_ARCH STREQUAL "armhf"))
  # Builds the packages from this tree into a temporary folder and checks
  # them as an archive tool and lintian see them.
  add_test(NAME install.DebianPackagesPassLintian
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb_check.sh ${CMAKE_BINARY_DIR} ${TAV_DEB_ARCH} ${PROJECT_VERSION}
      ${TAV_DEB_PACKAGES})
  set_tests_properties(install.DebianPackagesPassLintian PROPERTIES
    LABELS unit TIMEOUT 300 RESOURCE_LOCK tav_install)
endif()
