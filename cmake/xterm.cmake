# xterm.js, the terminal of the web page that listen:...,http serves, and its
# fit addon. They are not kept in the tree: the build fetches the npm
# registry's packages at the versions and SHA-512s below (the registry's own "integrity" value, in hex)
# and builds its script, its style sheet and its licence into the command.
#
# The package is kept in a cache shared by builds (COMLINK_DOWNLOADS, or
# ~/.cache/comlink), checked against the hash on every use.
set(COMLINK_XTERM_VERSION 6.0.0)
set(COMLINK_XTERM_SHA512
  4d0c037501adc300edfb67202832e7d0845a4b162ed6d4948e029aad20e450cd193624915c5a63c44b2f73f66073992ae68989f95d1af3f908336583dec30e62)
# Its fit addon, which sizes the terminal to its window.
set(COMLINK_XTERM_FIT_VERSION 0.11.0)
set(COMLINK_XTERM_FIT_SHA512
  8d87204fac6d558867860c61dd08180e79cd3184dc7fc1256f1c45cd7d08668faf69b42a48f0230b7735c09aca079135f55c107a2f3d40289964ff3a0c23c5ee)

if(DEFINED ENV{COMLINK_DOWNLOADS})
  set(cache "$ENV{COMLINK_DOWNLOADS}")
elseif(DEFINED ENV{HOME})
  set(cache "$ENV{HOME}/.cache/comlink")
else()
  set(cache "${PROJECT_BINARY_DIR}/downloads")
endif()

# Fetches FILE from URL into the cache unless it is there with its hash.
function(comlink_fetch what url file sha512)
  set(tgz "${cache}/${file}")
  if(EXISTS "${tgz}")
    file(SHA512 "${tgz}" have)
    if(NOT have STREQUAL sha512)
      message(STATUS "${what}: ${tgz} does not match its hash; fetching it again")
      file(REMOVE "${tgz}")
    endif()
  endif()
  if(NOT EXISTS "${tgz}")
    message(STATUS "${what}: fetching ${url}")
    # A name of this configure's own, so that builds configured at once do
    # not write one file together; renamed into place once it is checked.
    string(RANDOM LENGTH 8 part)
    file(DOWNLOAD "${url}" "${tgz}.${part}" STATUS status TLS_VERIFY ON
         EXPECTED_HASH SHA512=${sha512})
    list(GET status 0 code)
    if(NOT code EQUAL 0)
      file(REMOVE "${tgz}.${part}")
      list(GET status 1 text)
      message(FATAL_ERROR "${what}: could not fetch ${url}: ${text}\n"
        "Put the file at ${tgz} (or set COMLINK_DOWNLOADS to a directory that holds it).")
    endif()
    file(RENAME "${tgz}.${part}" "${tgz}")
  endif()
endfunction()

comlink_fetch(xterm.js
  "https://registry.npmjs.org/@xterm/xterm/-/xterm-${COMLINK_XTERM_VERSION}.tgz"
  "xterm-${COMLINK_XTERM_VERSION}.tgz" ${COMLINK_XTERM_SHA512})
comlink_fetch("xterm.js fit addon"
  "https://registry.npmjs.org/@xterm/addon-fit/-/addon-fit-${COMLINK_XTERM_FIT_VERSION}.tgz"
  "addon-fit-${COMLINK_XTERM_FIT_VERSION}.tgz" ${COMLINK_XTERM_FIT_SHA512})

set(COMLINK_XTERM_DIR "${PROJECT_BINARY_DIR}/xterm-${COMLINK_XTERM_VERSION}")
if(NOT EXISTS "${COMLINK_XTERM_DIR}/package/lib/xterm.js")
  file(ARCHIVE_EXTRACT INPUT "${cache}/xterm-${COMLINK_XTERM_VERSION}.tgz"
       DESTINATION "${COMLINK_XTERM_DIR}"
       PATTERNS package/lib/xterm.js package/css/xterm.css package/LICENSE)
endif()
set(COMLINK_XTERM_FIT_DIR "${PROJECT_BINARY_DIR}/addon-fit-${COMLINK_XTERM_FIT_VERSION}")
if(NOT EXISTS "${COMLINK_XTERM_FIT_DIR}/package/lib/addon-fit.js")
  file(ARCHIVE_EXTRACT INPUT "${cache}/addon-fit-${COMLINK_XTERM_FIT_VERSION}.tgz"
       DESTINATION "${COMLINK_XTERM_FIT_DIR}" PATTERNS package/lib/addon-fit.js package/LICENSE)
endif()
