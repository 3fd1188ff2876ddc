# Writes the version header of tarvel-plugin. Run at every build as
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> [-DVERSION=<text>] -P version.cmake
# The text is VERSION when given, else `git describe` of the checkout (the last tag, the
# commits since it and the short hash; a bare short hash when there is no tag), else
# "dev". The header is rewritten only when the text changed, so an unchanged version
# rebuilds nothing.
if(NOT VERSION)
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(
      COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} describe --tags --long --always
      OUTPUT_VARIABLE VERSION
      RESULT_VARIABLE git_result
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(NOT git_result EQUAL 0)
      set(VERSION "")
    endif()
  endif()
endif()
if(NOT VERSION)
  set(VERSION "dev")
endif()
string(REPLACE "\\" "\\\\" VERSION "${VERSION}")
string(REPLACE "\"" "\\\"" VERSION "${VERSION}")
set(text "// Generated at build time; do not edit.\n#pragma once\n#define TARVEL_VERSION_TEXT \"${VERSION}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
