# What `cmake --install` puts where, in two components: `daemon` (tav_sim,
# its start script, its systemd unit, its default file, the rotation of its
# log and its manual page;
# the Debian package tav-sim) and `tools` (the hosted companions, their
# units and pages; tav-sim-tools). Folders come from GNUInstallDirs; files
# that name installed paths are configured at install time for the prefix
# actually used (cmake/InstallPaths.cmake). Every test of the installed tree
# is registered here too.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/InstallPaths.cmake)

set(TAV_INSTALL_DIRS
  BINDIR=${CMAKE_INSTALL_BINDIR} SBINDIR=${CMAKE_INSTALL_SBINDIR}
  SYSCONFDIR=${CMAKE_INSTALL_SYSCONFDIR} LOCALSTATEDIR=${CMAKE_INSTALL_LOCALSTATEDIR}
  RUNSTATEDIR=${CMAKE_INSTALL_RUNSTATEDIR})
set(TAV_UNITDIR lib/systemd/system)
set(TAV_STAGE ${CMAKE_BINARY_DIR}/install-stage)

# Installs the template src, configured for the install's prefix, as
# <folder>/<name>, where folder is SYSCONFDIR/<sub> or a folder under the
# prefix.
function(tav_install_configured component src folder name type)
  # One staging folder per install destination: installs into two places
  # (a test's prefix, a package) may run at once.
  set(stage "${TAV_STAGE}/\${_tav_to}/${component}/${folder}/${name}")
  if(folder MATCHES "^SYSCONFDIR(/.*)$")
    set(dest "\${TAV_FULL_SYSCONFDIR}${CMAKE_MATCH_1}")
  else()
    set(dest "\${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  install(CODE "
    set(TAV_INSTALL_DIRS \"${TAV_INSTALL_DIRS}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPaths.cmake\")
    string(MD5 _tav_to \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    tav_configure_installed(\"\${CMAKE_INSTALL_PREFIX}\" \"${src}\" \"${stage}\")
    tav_full_install_dirs(\"\${CMAKE_INSTALL_PREFIX}\")
    file(INSTALL DESTINATION \"${dest}\" TYPE ${type} FILES \"${stage}\")
    " COMPONENT ${component})
endfunction()

# Manual pages, compressed as installed.
function(tav_install_man component)
  foreach(page ${ARGN})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${page} > ${gz}
      DEPENDS ${page} VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${gz})
    list(APPEND TAV_MAN_TARGETS man_${name})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  set(TAV_MAN_TARGETS ${TAV_MAN_TARGETS} PARENT_SCOPE)
endfunction()

set(TAV_MAN_DAEMON ${PROJECT_SOURCE_DIR}/app/tav_sim.8)
set(TAV_MAN_TOOLS
  ${PROJECT_SOURCE_DIR}/tools/syscfg/syscfgd.8 ${PROJECT_SOURCE_DIR}/tools/syscfg/syscfg.1
  ${PROJECT_SOURCE_DIR}/tools/board/tav_board.1 ${PROJECT_SOURCE_DIR}/tools/server/tav_server.1
  ${PROJECT_SOURCE_DIR}/tools/tav_demo.1 ${PROJECT_SOURCE_DIR}/tools/pcsc/tav_pcsc.1)

# The daemon.
if(TARGET tav_sim)
  install(TARGETS tav_sim RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
endif()
tav_install_configured(daemon ${PROJECT_SOURCE_DIR}/app/tav_sim.init.in SYSCONFDIR/init.d tav_sim PROGRAM)
tav_install_configured(daemon ${PROJECT_SOURCE_DIR}/app/tav_sim.default.in SYSCONFDIR/default tav_sim FILE)
tav_install_configured(daemon ${PROJECT_SOURCE_DIR}/app/tav_sim.service.in ${TAV_UNITDIR} tav_sim.service FILE)
tav_install_configured(daemon ${PROJECT_SOURCE_DIR}/app/tav_sim.logrotate.in SYSCONFDIR/logrotate.d tav_sim FILE)
tav_install_man(daemon ${TAV_MAN_DAEMON})

# The hosted companions, the units that run a simulated board and the daemon
# on it, and the reference server's unit.
if(TARGET tav_board)
  install(TARGETS tav_board syscfg tav_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS syscfgd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/demo.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME tav_demo COMPONENT tools)
  tav_install_configured(tools ${PROJECT_SOURCE_DIR}/tools/board/tav-board@.service.in ${TAV_UNITDIR}
    tav-board@.service FILE)
  tav_install_configured(tools ${PROJECT_SOURCE_DIR}/app/tav-sim@.service.in ${TAV_UNITDIR}
    tav-sim@.service FILE)
  tav_install_configured(tools ${PROJECT_SOURCE_DIR}/tools/server/tav-server.service.in ${TAV_UNITDIR}
    tav-server.service FILE)
  tav_install_man(tools ${TAV_MAN_TOOLS})
endif()

# The start script for the build tree's own tests, configured for the
# configured prefix.
tav_configure_installed("${CMAKE_INSTALL_PREFIX}" ${PROJECT_SOURCE_DIR}/app/tav_sim.init.in
  ${CMAKE_BINARY_DIR}/app/tav_sim.init)
if(TARGET app_proc_test)
  target_compile_definitions(app_proc_test PRIVATE TAV_INIT_SCRIPT="${CMAKE_BINARY_DIR}/app/tav_sim.init")
endif()

if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install.ManualPagesRenderWithoutWarnings
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_check.sh ${TAV_MAN_DAEMON} ${TAV_MAN_TOOLS})
  set_tests_properties(install.ManualPagesRenderWithoutWarnings PROPERTIES LABELS unit TIMEOUT 60)
  if(TARGET tav_board AND TARGET tav_sim)
    add_test(NAME install.ManualPagesNameEveryOptionOfTheHelp
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_options_check.sh
        $<TARGET_FILE:tav_sim> ${TAV_MAN_DAEMON}
        $<TARGET_FILE:syscfgd> ${PROJECT_SOURCE_DIR}/tools/syscfg/syscfgd.8
        $<TARGET_FILE:syscfg> ${PROJECT_SOURCE_DIR}/tools/syscfg/syscfg.1
        $<TARGET_FILE:tav_board> ${PROJECT_SOURCE_DIR}/tools/board/tav_board.1
        $<TARGET_FILE:tav_server> ${PROJECT_SOURCE_DIR}/tools/server/tav_server.1
        ${PROJECT_SOURCE_DIR}/tools/demo.sh ${PROJECT_SOURCE_DIR}/tools/tav_demo.1
        $<TARGET_FILE:tav_pcsc> ${PROJECT_SOURCE_DIR}/tools/pcsc/tav_pcsc.1)
    set_tests_properties(install.ManualPagesNameEveryOptionOfTheHelp PROPERTIES LABELS proc TIMEOUT 60)
    # The check itself fails on a --help that fails or prints nothing.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/silent_help "#!/bin/sh\n")
    file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/silent_help PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    foreach(prog /bin/false ${CMAKE_CURRENT_BINARY_DIR}/silent_help)
      get_filename_component(name ${prog} NAME)
      add_test(NAME install.ManualOptionsCheckFailsOnHelpOf_${name}
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_options_check.sh ${prog} ${TAV_MAN_DAEMON})
      set_tests_properties(install.ManualOptionsCheckFailsOnHelpOf_${name} PROPERTIES
        LABELS unit TIMEOUT 60 WILL_FAIL TRUE)
    endforeach()
    # Installs into a fresh prefix and runs the installed start script against
    # the installed board: the daemon binds its fixed ports.
    add_test(NAME install.PrefixInstallStartsAndStopsTheDaemon
      COMMAND ${TAV_NETNS} ${CMAKE_CURRENT_LIST_DIR}/install_check.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(install.PrefixInstallStartsAndStopsTheDaemon PROPERTIES
      LABELS proc TIMEOUT 120 ${TAV_PORT_LOCK})
  endif()
endif()
