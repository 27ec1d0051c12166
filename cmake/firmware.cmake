# The firmware images, each built by its own cross build of cmake/firmware
# and left in <build>/firmware, followed by the image checks.
include(ExternalProject)

set(BOARD_IMAGE_DIR ${CMAKE_BINARY_DIR}/firmware)

function(board_firmware_image NAME TOOLCHAIN)
  ExternalProject_Add(${NAME}_image
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/firmware
    BINARY_DIR ${CMAKE_BINARY_DIR}/firmware-build/${NAME}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${TOOLCHAIN}
      -DBOARD_IMAGE=${NAME}
      -DBOARD_IMAGE_DIR=${BOARD_IMAGE_DIR}
      ${ARGN}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${BOARD_IMAGE_DIR}/${NAME}.efi)
endfunction()

board_firmware_image(BoardDxe toolchain-x64-uefi.cmake)

# After-link checks of the images, and the reproducibility of the link.
add_test(NAME image_check_BoardDxe
  COMMAND pe_check ${BOARD_IMAGE_DIR}/BoardDxe.efi --machine x64
          --entry-symbol BoardDxeEntry --map ${BOARD_IMAGE_DIR}/BoardDxe.map)
add_test(NAME image_reproducible
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/repro
          -DREFERENCE_DIR=${BOARD_IMAGE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_reproducible.cmake)

# Flash budgets: an image over its budget fails the tests.
add_test(NAME footprint_BoardDxe
  COMMAND footprint ${BOARD_IMAGE_DIR}/BoardDxe.efi ${BOARD_IMAGE_DIR}/BoardDxe.map --budget 4608)
