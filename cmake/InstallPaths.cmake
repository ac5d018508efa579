# The paths of an installed tree, worked out from the prefix the install
# actually uses: `cmake --install --prefix DIR` and CPack choose it only at
# install time, so the files that name installed paths (the start script,
# the systemd units, the default file) are configured then, through
# tav_configure_installed(). Included both by the build and by the install
# scripts.
#
# The GNUInstallDirs rule: a relative folder lies under the prefix, except
# that the prefix /usr keeps its configuration under /etc and its state under
# /var. Nothing else leaves the prefix.

# TAV_FULL_<name> for each folder of TAV_INSTALL_DIRS (name=relative pairs).
macro(tav_full_install_dirs prefix)
  string(REGEX REPLACE "/+$" "" _tav_prefix "${prefix}")
  foreach(_tav_pair ${TAV_INSTALL_DIRS})
    string(REPLACE "=" ";" _tav_pair "${_tav_pair}")
    list(GET _tav_pair 0 _tav_name)
    list(GET _tav_pair 1 _tav_rel)
    if(IS_ABSOLUTE "${_tav_rel}")
      set(TAV_FULL_${_tav_name} "${_tav_rel}")
    elseif(_tav_prefix STREQUAL "/usr" AND _tav_name MATCHES "^(SYSCONFDIR|LOCALSTATEDIR|RUNSTATEDIR)$")
      set(TAV_FULL_${_tav_name} "/${_tav_rel}")
    else()
      set(TAV_FULL_${_tav_name} "${_tav_prefix}/${_tav_rel}")
    endif()
  endforeach()
endmacro()

# The variables the configured files use, for an install under prefix.
macro(tav_installed_settings prefix)
  tav_full_install_dirs("${prefix}")
  set(TAV_SIM_PATH "${TAV_FULL_SBINDIR}/tav_sim")
  set(TAV_SYSCFGD_PATH "${TAV_FULL_SBINDIR}/syscfgd")
  set(TAV_BOARD_PATH "${TAV_FULL_BINDIR}/tav_board")
  set(TAV_SERVER_PATH "${TAV_FULL_BINDIR}/tav_server")
  set(TAV_SYSCONFDIR "${TAV_FULL_SYSCONFDIR}")
  set(TAV_DEFAULTS_FILE "${TAV_FULL_SYSCONFDIR}/default/tav_sim")
  set(TAV_PID_FILE "${TAV_FULL_RUNSTATEDIR}/tav_sim.pid")
  set(TAV_LOG_FILE "${TAV_FULL_LOCALSTATEDIR}/log/tav_sim.log")
endmacro()

# Configures src (an @VAR@ template) into dst for an install under prefix.
function(tav_configure_installed prefix src dst)
  tav_installed_settings("${prefix}")
  configure_file("${src}" "${dst}" @ONLY)
endfunction()
