# Install rules and the Debian package.
#
# `cmake --install` puts the daemons into sbin, ryxctl into bin, the manual pages, the systemd
# units, the administrator's guide and the example files into their usual places; `cpack` in the
# build tree turns the same set into ryx_<version>_<arch>.deb. scripts/package-check builds and
# inspects that package without installing it.

# The units, the manual pages and the package all speak of /usr/sbin/edge, so /usr is the default
# prefix. With another prefix the installed units point at the binaries there instead.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(RYX_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "Where the systemd service units are installed")
set(RYX_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME}")

# --- programs ---------------------------------------------------------------------------------
install(TARGETS edge RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET supernode)
  install(TARGETS supernode RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET ryxctl)
  install(TARGETS ryxctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ryxcert)
  install(TARGETS ryxcert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# --- manual pages and the changelog, compressed as Debian ships them ------------------------------
find_program(RYX_GZIP gzip REQUIRED)
set(RYX_MAN_PAGES edge.8 supernode.8 ryxctl.1 ryxcert.1 ryx-identity.5)
set(RYX_MAN_OUTPUTS)
foreach(page IN LISTS RYX_MAN_PAGES)
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section "${page}")
  set(out "${CMAKE_BINARY_DIR}/man/${page}.gz")
  # -n keeps the name and time out of the archive, so the package is reproducible.
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND ${RYX_GZIP} -9n -c "${CMAKE_SOURCE_DIR}/man/${page}" > "${out}"
    DEPENDS "${CMAKE_SOURCE_DIR}/man/${page}"
    COMMENT "Compressing manual page ${page}" VERBATIM)
  list(APPEND RYX_MAN_OUTPUTS "${out}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(man_pages ALL DEPENDS ${RYX_MAN_OUTPUTS})
# The package's own history, in the Debian changelog format (a native package's changelog.gz).
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/dist"
  COMMAND ${RYX_GZIP} -9n -c "${CMAKE_SOURCE_DIR}/dist/changelog" > "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  DEPENDS "${CMAKE_SOURCE_DIR}/dist/changelog"
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/dist/changelog.gz")

# --- systemd units ----------------------------------------------------------------------------
# The units in dist/ name /usr/sbin and /etc/ryx; the installed copies name the directories of the
# prefix actually in use (the same ones with the default prefix /usr).
foreach(unit IN ITEMS edge@.service supernode.service)
  file(READ "${CMAKE_SOURCE_DIR}/dist/${unit}" text)
  string(REPLACE "/usr/sbin/" "${CMAKE_INSTALL_FULL_SBINDIR}/" text "${text}")
  string(REPLACE "/etc/ryx/" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ryx/" text "${text}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/dist/${unit}" CONTENT "${text}")
  install(FILES "${CMAKE_BINARY_DIR}/dist/${unit}" DESTINATION "${RYX_SYSTEMD_UNIT_DIR}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/dist/edge@.service" "${CMAKE_SOURCE_DIR}/dist/supernode.service")

# --- documentation and examples ---------------------------------------------------------------
install(FILES "${CMAKE_SOURCE_DIR}/docs/admin-guide.md" DESTINATION "${RYX_DOC_DIR}")
# copyright in the machine-readable format; the changelog's version is checked against the
# project's by scripts/package-check.
install(FILES "${CMAKE_SOURCE_DIR}/dist/copyright" "${CMAKE_BINARY_DIR}/dist/changelog.gz"
  DESTINATION "${RYX_DOC_DIR}")
install(FILES "${CMAKE_SOURCE_DIR}/dist/example.conf" "${CMAKE_SOURCE_DIR}/dist/keyschedule.example"
  DESTINATION "${RYX_DOC_DIR}/examples")
# Parameter files and key schedules live here; they hold keys, so only root may look inside.
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ryx"
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# That mode is deliberate; lintian is told so.
install(FILES "${CMAKE_SOURCE_DIR}/dist/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
  RENAME "${PROJECT_NAME}")

# --- bash completion, loaded on demand by bash-completion --------------------------------------
install(FILES "${CMAKE_SOURCE_DIR}/dist/completions/edge" "${CMAKE_SOURCE_DIR}/dist/completions/supernode"
  "${CMAKE_SOURCE_DIR}/dist/completions/ryxctl" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")

# --- Debian package ---------------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The ryx project")
set(CPACK_PACKAGE_CONTACT "ryx maintainers <maintainers@ryx.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer layer-2 overlay VPN: edge node and supernode")
# Lines of the long description stay within 80 columns (Debian policy; lintian checks).
set(CPACK_PACKAGE_DESCRIPTION
  "ryx joins hosts anywhere on the Internet, usually behind NAT, into one
virtual Ethernet segment. The edge creates a TAP interface and carries its
frames to the other edges of its community, through a supernode at first
and directly as soon as a path through both NATs is open. Frames are
encrypted with AES-256-GCM, which also authenticates them and refuses
replays, or with Twofish, under one key or a key schedule that rolls keys
over on fixed dates. This package holds the edge, the supernode, the
console client ryxctl, their systemd units, manual pages and bash
completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The edge links libcrypto (AES-GCM, HKDF), libmnl (it configures its interface through
# rtnetlink, running no program) and libsystemd (readiness, journal fields); the rest is the C and
# C++ runtime of the compiler that built it; libsodium, where found, does the handshakes' X25519
# and the certificates' Ed25519 checks. The supernode also links hiredis, for the registry
# it can share with other supernodes. Only the libraries this build found are named.
set(RYX_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libssl3 (>= 3.0.0), libhiredis0.14")
if(MNL_FOUND)
  string(APPEND RYX_DEPENDS ", libmnl0 (>= 1.0.3)")
endif()
if(SYSTEMD_FOUND)
  string(APPEND RYX_DEPENDS ", libsystemd0")
endif()
if(MHD_FOUND)
  string(APPEND RYX_DEPENDS ", libmicrohttpd12")
endif()
if(SODIUM_FOUND)
  string(APPEND RYX_DEPENDS ", libsodium23")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${RYX_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/dist/postinst;${CMAKE_SOURCE_DIR}/dist/prerm;${CMAKE_SOURCE_DIR}/dist/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
