# The Debian package: `cpack -G DEB` in the build directory makes
# pellix_VERSION_ARCH.deb from the install rules, for prefix /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellix developers")
set(CPACK_PACKAGE_CONTACT "Pellix developers <pellix@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "communications terminal for serial lines, modems and telnet")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line of Description is the summary above; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Pellix connects to remote systems over serial lines, Hayes modems (and a
built-in virtual modem that dials telnet hosts) and TCP/telnet, shows them
in an ANSI, VT52, VT100 and ANSI-BBS terminal, and moves files with Xmodem,
Ymodem, Zmodem, Kermit, B+ and ASCII.
.
It comes as a Qt 6 desktop program (pellix), which handles telnet:// links,
and a command-line tool (pellix-cli) for scripts and unattended transfers.")
# The libraries come from dpkg-shlibdeps; the window's preferred face is a font package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(PELLIX_GUI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lrzsz, ckermit | gkermit, socat, console-data, libnotify-bin")
else()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lrzsz, ckermit | gkermit, socat")
endif()
include(CPack)
