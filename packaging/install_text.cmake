# Install-time helpers (included by the install script): text files whose
# @WAVECALL_BINDIR@, @WAVECALL_DOCDIR@ and @WAVECALL_MANDIR@ become the
# absolute directories of the prefix installed to and @WAVECALL_VERSION@
# the version, and gzipped man pages. Set before inclusion: WAVECALL_BINDIR,
# WAVECALL_DOCDIR, WAVECALL_MANDIR (relative to the prefix, or absolute),
# WAVECALL_VERSION and WAVECALL_STAGING (a scratch directory).

# Install scripts run with old policies; these helpers need today's (a
# quoted "@NAME@" is plain text, IN_LIST works), which functions keep.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(wavecall_absolute var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

wavecall_absolute(WAVECALL_FULL_BINDIR "${WAVECALL_BINDIR}")
wavecall_absolute(WAVECALL_FULL_DOCDIR "${WAVECALL_DOCDIR}")
wavecall_absolute(WAVECALL_FULL_MANDIR "${WAVECALL_MANDIR}")

# Writes `source` with the directories filled in to the staging directory;
# the path written goes to `out`.
function(wavecall_stage source out)
  file(READ "${source}" text)
  string(REPLACE "@WAVECALL_BINDIR@" "${WAVECALL_FULL_BINDIR}" text "${text}")
  string(REPLACE "@WAVECALL_DOCDIR@" "${WAVECALL_FULL_DOCDIR}" text "${text}")
  string(REPLACE "@WAVECALL_MANDIR@" "${WAVECALL_FULL_MANDIR}" text "${text}")
  string(REPLACE "@WAVECALL_VERSION@" "${WAVECALL_VERSION}" text "${text}")
  get_filename_component(name "${source}" NAME)
  file(WRITE "${WAVECALL_STAGING}/${name}" "${text}")
  set(${out} "${WAVECALL_STAGING}/${name}" PARENT_SCOPE)
endfunction()

# gzip -9n: the smallest file, with no name or time stamp in it.
function(wavecall_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# wavecall_install_text(SOURCE DIR [PROGRAM]): SOURCE, filled in, into DIR.
function(wavecall_install_text source dir)
  wavecall_stage("${source}" staged)
  wavecall_absolute(dest "${dir}")
  if("PROGRAM" IN_LIST ARGN)
    file(INSTALL DESTINATION "${dest}" TYPE PROGRAM FILES "${staged}")
  else()
    file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${staged}")
  endif()
endfunction()

# A man page, filled in and gzipped, into the section directory its
# extension names.
function(wavecall_install_man_page source)
  wavecall_stage("${source}" staged)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section "${source}")
  wavecall_gzip("${staged}")
  file(INSTALL DESTINATION "${WAVECALL_FULL_MANDIR}/man${section}" TYPE FILE
    FILES "${staged}.gz")
endfunction()

# The change log, as a Debian native package keeps it: changelog.gz.
function(wavecall_install_changelog source)
  file(COPY_FILE "${source}" "${WAVECALL_STAGING}/changelog")
  wavecall_gzip("${WAVECALL_STAGING}/changelog")
  file(INSTALL DESTINATION "${WAVECALL_FULL_DOCDIR}" TYPE FILE
    FILES "${WAVECALL_STAGING}/changelog.gz")
endfunction()

cmake_policy(POP)
