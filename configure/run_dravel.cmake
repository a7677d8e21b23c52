# Runs dravel on the directive description: fills the installation
# directories into a copy of the description, runs dravel on it in OUTDIR,
# and removes the outputs when dravel fails, so that no stale or partial
# parser is ever compiled.
#
# Variables: DRAVEL (the program), SOURCE (the description), OUTDIR, and
# BRELK_SYSCONFDIR, BRELK_LIBEXECDIR, BRELK_DATADIR, BRELK_LOCALSTATEDIR.
foreach(_v DRAVEL SOURCE OUTDIR BRELK_SYSCONFDIR BRELK_LIBEXECDIR BRELK_DATADIR BRELK_LOCALSTATEDIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "run_dravel.cmake: ${_v} is not set")
  endif()
endforeach()

set(_outputs ${OUTDIR}/cf_parser ${OUTDIR}/brelk.conf)
file(REMOVE ${_outputs})
configure_file(${SOURCE} ${OUTDIR}/directives @ONLY)
execute_process(COMMAND ${DRAVEL} directives
                WORKING_DIRECTORY ${OUTDIR}
                RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  file(REMOVE ${_outputs})
  message(FATAL_ERROR "dravel failed on ${SOURCE} (status ${_status}); nothing generated")
endif()
