# A build without the sample agent's jar (jar made unavailable) packs
# nothing: the staging install stops with the reason.
#   cmake -DSRC=... -DOUT=... -DNINJA=... -P refuse.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${OUT} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA} -DTOVX_JAR=OFF
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${OUT})
  message(FATAL_ERROR "the build without the jar could not be configured")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${OUT} --prefix ${OUT}/stage RESULT_VARIABLE rc
                ERROR_VARIABLE err OUTPUT_QUIET)
file(REMOVE_RECURSE ${OUT})
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(rc EQUAL 0 OR NOT err MATCHES "no package without the sample agent's jar")
  message(FATAL_ERROR "not refused as it should be (${rc}): ${err}")
endif()
