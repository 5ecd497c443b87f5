# Packages of the installed tree: a .deb and a .tar.gz on Linux, a .zip for
# Windows (the DLLs, their import libraries for mingw and for MSVC-style
# linkers, the headers and the README). scripts/package builds them from
# Release builds; CPack strips the libraries.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The MIT licence in every package: beside the docs, at the top of the .zip
# where Windows users look for it, and as Debian's machine-readable copyright
# file, which also names xterm.js's licence (the command carries its script).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# comlink host as a service, and an example of its file with three ports.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/comlink-host.service
          DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/host.yaml
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES ${PROJECT_SOURCE_DIR}/man/comlink-host.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endif()
file(GLOB COMLINK_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${COMLINK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_PACKAGE_NAME comlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR comlink)
set(CPACK_PACKAGE_CONTACT "comlink developers <comlink@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "One polled byte stream over a serial port, TCP, pipes or the console")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # shlibs and the ldconfig trigger, so that the libraries are found by name.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  find_program(COMLINK_SHLIBDEPS dpkg-shlibdeps)
  if(COMLINK_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libyaml-cpp0.7")
    if(COMLINK_DNSSD)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libavahi-client3")
    endif()
  endif()
  # The command finds and announces ports on the network through the daemon.
  if(COMLINK_DNSSD)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
  endif()
endif()
include(CPack)
