# Run at build time: asks the built command for its shell completions and its
# manual page. A command that does not offer them yet leaves no file behind,
# so the package simply goes without.
#   -DBIN=<panelauth> -DOUT=<folder> -DBUILD_DIR=<build tree>
file(MAKE_DIRECTORY ${OUT})
foreach(shell bash zsh)
  execute_process(COMMAND ${BIN} completion ${shell} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET
                  TIMEOUT 20)
  if(rc EQUAL 0 AND NOT text STREQUAL "")
    file(WRITE ${OUT}/panelauth.${shell}.new "${text}")
    file(COPY_FILE ${OUT}/panelauth.${shell}.new ${OUT}/panelauth.${shell} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}/panelauth.${shell}.new)
  else()
    file(REMOVE ${OUT}/panelauth.${shell})
  endif()
endforeach()

# The manual page: one the build made already, else the command's own.
file(GLOB_RECURSE made LIST_DIRECTORIES false ${BUILD_DIR}/panelauth.1)
list(FILTER made EXCLUDE REGEX "/packaging/extras/")
if(made)
  list(GET made 0 page)
  file(COPY_FILE ${page} ${OUT}/panelauth.1 ONLY_IF_DIFFERENT)
else()
  execute_process(COMMAND ${BIN} manpage RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET TIMEOUT 20)
  if(rc EQUAL 0 AND text MATCHES "^(\\.\\\\\"|\\.TH|'\\\\\")")
    file(WRITE ${OUT}/panelauth.1 "${text}")
  else()
    file(REMOVE ${OUT}/panelauth.1)
  endif()
endif()

# Debian keeps manual pages compressed.
file(REMOVE ${OUT}/panelauth.1.gz)
if(EXISTS ${OUT}/panelauth.1)
  file(ARCHIVE_CREATE OUTPUT ${OUT}/panelauth.1.gz PATHS ${OUT}/panelauth.1 FORMAT raw COMPRESSION GZip)
endif()
