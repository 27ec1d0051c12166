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

# Firmware files beside the images, and their check by an independent
# parser (UEFIExtract) on a volume holding all of them.
include(${CMAKE_CURRENT_LIST_DIR}/ffs.cmake)
option(BOARD_DXE_FFS_PLAIN_DRIVER
  "Package BoardDxe as a plain DXE driver file, for platforms that do not load it into SMRAM" OFF)
if(BOARD_DXE_FFS_PLAIN_DRIVER)
  board_ffs(BoardDxe DRIVER DXE_DEPEX PUSH ${PCD_TOKEN_PROTOCOL_GUID} END)
else()
  board_ffs(BoardDxe COMBINED_MM_DXE DXE_DEPEX PUSH ${PCD_TOKEN_PROTOCOL_GUID} END MM_DEPEX TRUE END)
endif()

# A synthetic IA-32 image packaged as a PEIM, so the volume check covers the
# PEI module form and a second file in the volume.
set(standin_dir ${CMAKE_BINARY_DIR}/ffs-standin)
add_custom_command(OUTPUT ${standin_dir}/StandInPeim.efi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${standin_dir}
  COMMAND synthetic_pe ia32 0x600 ${standin_dir}/StandInPeim.efi
  DEPENDS synthetic_pe VERBATIM)
board_ffs(StandInPeim PEIM PEI_DEPEX TRUE END IMAGE ${standin_dir}/StandInPeim.efi
  GUID F98208CE-114B-4DDD-AA94-3D46EE51130E OUTPUT ${standin_dir}/StandInPeim.ffs)

board_ffs_volume_test(ffs_volume_check)
