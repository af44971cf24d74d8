# Makes the build's package with cpack (GENERATOR) and unpacks it into OUT:
# the tree a user gets from the archive.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CPACK} -G ${GENERATOR} -B ${OUT}/pkg WORKING_DIRECTORY ${BUILD}
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
file(GLOB archive ${OUT}/pkg/*.zip ${OUT}/pkg/*.tar.gz)
file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${OUT})
file(REMOVE_RECURSE ${OUT}/pkg)
