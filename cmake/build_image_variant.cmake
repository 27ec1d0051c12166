# Builds one firmware image with extra build settings in a folder of its
# own, so that a configuration the main build does not ship can go through
# the image checks too.
#   -DSOURCE_DIR=<repo> -DWORK_DIR=<folder> -DIMAGE=<name> -DTOOLCHAIN=<file>
#   -DGENERATOR=<generator> -DSETTINGS=<-DX=Y;...>
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/firmware -B ${WORK_DIR}/build -G ${GENERATOR}
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/${TOOLCHAIN} -DBOARD_IMAGE=${IMAGE}
          -DBOARD_IMAGE_DIR=${WORK_DIR} ${SETTINGS}
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring ${IMAGE} in ${WORK_DIR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building ${IMAGE} in ${WORK_DIR} failed")
endif()
message(STATUS "${WORK_DIR}/${IMAGE}.efi built with ${SETTINGS}")
