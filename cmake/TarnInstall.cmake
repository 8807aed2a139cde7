# Install rules and the Debian package (cpack -G DEB, `make package`).
#
#   bin/                      TarnwickMacAgent, PermitBroker (found beside the agent), ostrel-pair
#   libexec/ostrel/           tarnwick-server (the agent's program search), OstrelPowerDaemon
#   lib/systemd/system/       ostrel-power.service
#   lib/systemd/user/         tarnwick-agent.service, tarnwick-server.service
#   lib/tmpfiles.d, lib/sysusers.d   /run/ostrel and the ostrel group
#   share/applications, share/icons/hicolor   the desktop app's entry and icon "ostrel"
#   share/doc/ostrel/         README.md (and, in the package, copyright and changelog)
#   /etc/ostrel/power.env     the daemon's settings; an existing one is never overwritten
#
# The prefix is /usr/local for `make install` and /usr in the package. The units name the
# programs by full path, so they are written at install time from the prefix in force then.
include(GNUInstallDirs)

set(TARN_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian package")
set(TARN_PACKAGE_MAINTAINER "Ostrel developers <developers@ostrel.example>"
    CACHE STRING "Maintainer field of the Debian package")
# systemd reads the daemon's settings from here whatever the prefix.
set(TARN_CONFDIR "/etc/ostrel" CACHE PATH "Folder of the power daemon's settings file power.env")

set(TARN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TARN_PACKAGING_GEN ${CMAKE_BINARY_DIR}/packaging)
# Relative to the prefix; the doc folder is named after the package, not the project.
set(TARN_LIBEXEC_OSTREL ${CMAKE_INSTALL_LIBEXECDIR}/ostrel)
set(TARN_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel)
set(TARN_SYSTEMD_SYSTEM_DIR lib/systemd/system)
set(TARN_SYSTEMD_USER_DIR lib/systemd/user)

# The programs `make install` and `make package` build first: installing never builds the
# tests and benchmarks.
set(TARN_INSTALLED_PROGRAMS tarnwick-server TarnwickMacAgent PermitBroker OstrelPowerDaemon)
if(TARGET ostrel-pair)
  list(APPEND TARN_INSTALLED_PROGRAMS ostrel-pair)
endif()
add_custom_target(tarn_install_programs DEPENDS ${TARN_INSTALLED_PROGRAMS})
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY TRUE)

install(TARGETS TarnwickMacAgent PermitBroker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ostrel-pair)
  install(TARGETS ostrel-pair RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tarnwick-server RUNTIME DESTINATION ${TARN_LIBEXEC_OSTREL})
install(TARGETS OstrelPowerDaemon RUNTIME DESTINATION ${TARN_LIBEXEC_OSTREL})

# The units, written from their templates with the install-time prefix (CMAKE_INSTALL_PREFIX
# is only known when cmake --install or cpack runs), each prefix in a folder of its own so
# a package build and an install at the same time do not meet.
install(CODE "
  set(OSTREL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(OSTREL_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${TARN_LIBEXEC_OSTREL}\")
  set(OSTREL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${TARN_DOCDIR}\")
  set(OSTREL_CONFDIR \"${TARN_CONFDIR}\")
  set(gen \"${TARN_PACKAGING_GEN}/prefix\${CMAKE_INSTALL_PREFIX}\")
  foreach(unit ostrel-power tarnwick-agent tarnwick-server)
    configure_file(\"${TARN_PACKAGING_DIR}/\${unit}.service.in\" \"\${gen}/\${unit}.service\" @ONLY)
  endforeach()
  file(INSTALL \"\${gen}/ostrel-power.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TARN_SYSTEMD_SYSTEM_DIR}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL \"\${gen}/tarnwick-agent.service\" \"\${gen}/tarnwick-server.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TARN_SYSTEMD_USER_DIR}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(FILES ${TARN_PACKAGING_DIR}/ostrel-power.conf DESTINATION lib/tmpfiles.d)
install(FILES ${TARN_PACKAGING_DIR}/ostrel.sysusers DESTINATION lib/sysusers.d RENAME ostrel.conf)

# An administrator's requirement in power.env survives `make install` again; the package's
# copy is a conffile, which dpkg guards the same way.
install(CODE "
  set(conf \"\$ENV{DESTDIR}${TARN_CONFDIR}/power.env\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Keeping: \${conf}\")
  else()
    file(INSTALL \"${TARN_PACKAGING_DIR}/power.env\" DESTINATION \"${TARN_CONFDIR}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")

install(FILES ${TARN_PACKAGING_DIR}/ostrel-agent.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/ostrel.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/ostrel-256.png
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/256x256/apps RENAME ostrel.png)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${TARN_DOCDIR})

# A `make install` straight onto this machine (no DESTDIR) does what the package's
# maintainer script does: the group, /run/ostrel and a daemon-reload. Enabling the daemon
# stays the administrator's step.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL \"0\")
      execute_process(COMMAND systemd-sysusers \"\${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/ostrel.conf\")
      execute_process(COMMAND systemd-tmpfiles --create \"\${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d/ostrel-power.conf\")
      if(IS_DIRECTORY /run/systemd/system)
        execute_process(COMMAND systemctl daemon-reload)
      endif()
      message(STATUS \"To let the agent keep the machine awake: usermod -aG ostrel <user>; systemctl enable --now ostrel-power.service\")
    endif()
  endif()
")

# The Debian package: one package of everything above, prefix /usr.
configure_file(${TARN_PACKAGING_DIR}/debian/changelog.in ${TARN_PACKAGING_GEN}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${TARN_PACKAGING_GEN}/changelog
                OUTPUT_FILE ${TARN_PACKAGING_GEN}/changelog.gz)
install(FILES ${TARN_PACKAGING_GEN}/changelog.gz ${TARN_PACKAGING_DIR}/debian/copyright
        DESTINATION ${TARN_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${TARN_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drive coding work on this computer from a phone")
set(CPACK_PACKAGE_DESCRIPTION
    "Ostrel lets a developer start builds, AI coding runs and terminals on this\n\
computer from a phone, and approve what the AI tools ask to do. It contains the\n\
coordinator phones and agents connect to, the agent with its desktop tray app,\n\
PermitBroker (the permission server AI tools call) and the Always Ready power\n\
daemon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR so the install-time prefix is /usr: the units name real paths, and
# /etc/ostrel lands in the package instead of on the build machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tarnwick;ALL;/;${CMAKE_BINARY_DIR};tarnwick;deb;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts enable, stop and disable units with deb-systemd-helper/-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARN_PACKAGING_DIR}/debian/postinst ${TARN_PACKAGING_DIR}/debian/prerm
    ${TARN_PACKAGING_DIR}/debian/postrm ${TARN_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TARN_BUILD_TESTS)
  # The package as built from this folder's programs (cpack, no compiling), and the desktop
  # app, installed from this folder into a staging root, finding its coordinator there.
  # 77 (skipped): a tool, or the agent's desktop mode, is missing.
  add_test(NAME packaging_tests
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  add_test(NAME packaging_desktop_agent
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/desktop_agent_test.sh ${CMAKE_BINARY_DIR})
  # Both write the /usr units into build/packaging: one at a time.
  set_tests_properties(packaging_tests packaging_desktop_agent PROPERTIES SKIP_RETURN_CODE 77
                       RESOURCE_LOCK tarn_install_prefix_usr)
  set_tests_properties(packaging_tests PROPERTIES TIMEOUT 600)
  set_tests_properties(packaging_desktop_agent PROPERTIES TIMEOUT 120)
endif()
