# xterm.js, the terminal of the web page that listen:...,http serves. It is
# not kept in the tree: the build fetches the npm registry's package at the
# version and SHA-512 below (the registry's own "integrity" value, in hex)
# and builds its script, its style sheet and its licence into the command.
#
# The package is kept in a cache shared by builds (COMLINK_DOWNLOADS, or
# ~/.cache/comlink), checked against the hash on every use.
set(COMLINK_XTERM_VERSION 6.0.0)
set(COMLINK_XTERM_SHA512
  4d0c037501adc300edfb67202832e7d0845a4b162ed6d4948e029aad20e450cd193624915c5a63c44b2f73f66073992ae68989f95d1af3f908336583dec30e62)
set(url "https://registry.npmjs.org/@xterm/xterm/-/xterm-${COMLINK_XTERM_VERSION}.tgz")

if(DEFINED ENV{COMLINK_DOWNLOADS})
  set(cache "$ENV{COMLINK_DOWNLOADS}")
elseif(DEFINED ENV{HOME})
  set(cache "$ENV{HOME}/.cache/comlink")
else()
  set(cache "${PROJECT_BINARY_DIR}/downloads")
endif()
set(tgz "${cache}/xterm-${COMLINK_XTERM_VERSION}.tgz")

if(EXISTS "${tgz}")
  file(SHA512 "${tgz}" have)
  if(NOT have STREQUAL COMLINK_XTERM_SHA512)
    message(STATUS "xterm.js: ${tgz} does not match its hash; fetching it again")
    file(REMOVE "${tgz}")
  endif()
endif()
if(NOT EXISTS "${tgz}")
  message(STATUS "xterm.js: fetching ${url}")
  # A name of this configure's own, so that builds configured at once do
  # not write one file together; renamed into place once it is checked.
  string(RANDOM LENGTH 8 part)
  file(DOWNLOAD "${url}" "${tgz}.${part}" STATUS status TLS_VERIFY ON
       EXPECTED_HASH SHA512=${COMLINK_XTERM_SHA512})
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    file(REMOVE "${tgz}.${part}")
    list(GET status 1 text)
    message(FATAL_ERROR "xterm.js: could not fetch ${url}: ${text}\n"
      "Put the file at ${tgz} (or set COMLINK_DOWNLOADS to a directory that holds it).")
  endif()
  file(RENAME "${tgz}.${part}" "${tgz}")
endif()

set(COMLINK_XTERM_DIR "${PROJECT_BINARY_DIR}/xterm-${COMLINK_XTERM_VERSION}")
if(NOT EXISTS "${COMLINK_XTERM_DIR}/package/lib/xterm.js")
  file(ARCHIVE_EXTRACT INPUT "${tgz}" DESTINATION "${COMLINK_XTERM_DIR}"
       PATTERNS package/lib/xterm.js package/css/xterm.css package/LICENSE)
endif()
