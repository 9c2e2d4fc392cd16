# Configures and builds the example programs (run by the ctest fixture igtl_examples):
# cmake -DSOURCE=<this dir> -DBINARY=<build dir> -DEXAMPLES=<examples dir> -DGENERATOR=<generator> -P BuildExamples.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -Wno-dev -Wno-deprecated -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DIGTL_EXAMPLES_DIR=${EXAMPLES} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the OpenIGTLink examples failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} -j 2 --target TrackerServer TrackerClient ImagerServer
                        ImagerClient TrackingDataServer TrackingDataClient ReceiveServer ReceiveClient PolyDataServer PolyDataClient
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the OpenIGTLink examples failed")
endif()
