# The firmware images, each built by its own cross build of cmake/firmware
# and left in <build>/firmware, followed by the image checks.
include(ExternalProject)

set(BOARD_IMAGE_DIR ${CMAKE_BINARY_DIR}/firmware)
find_program(BOARD_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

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

# BoardDxe's headers are rewritten by pe_compact (a host tool) after the link.
board_firmware_image(BoardDxe toolchain-x64-uefi.cmake -DBOARD_PE_COMPACT=$<TARGET_FILE:pe_compact>)
add_dependencies(BoardDxe_image pe_compact)
board_firmware_image(BoardPei toolchain-ia32-uefi.cmake
  -DBOARD_PEI_REGISTER_BMC_NOTIFY=${BOARD_PEI_REGISTER_BMC_NOTIFY})

# After-link checks of the images, and the reproducibility of the link.
add_test(NAME image_check_BoardDxe
  COMMAND pe_check ${BOARD_IMAGE_DIR}/BoardDxe.efi --machine x64
          --entry-symbol BoardDxeEntry --map ${BOARD_IMAGE_DIR}/BoardDxe.map)
# IA-32 C names carry a leading underscore in the map.
add_test(NAME image_check_BoardPei
  COMMAND pe_check ${BOARD_IMAGE_DIR}/BoardPei.efi --machine ia32 --no-writable
          --entry-symbol _BoardPeiEntry --map ${BOARD_IMAGE_DIR}/BoardPei.map
          --require-symbol _gBmcProgrammingNotify)
add_test(NAME general_regs_only_BoardPei
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${BOARD_LLVM_OBJDUMP} -DIMAGE=${BOARD_IMAGE_DIR}/BoardPei.efi
          -P ${CMAKE_SOURCE_DIR}/cmake/check_general_regs_only.cmake)
# The check itself must catch what it looks for: an IA-32 object with SSE
# and x87 code fails it.
set(fpu_sample ${CMAKE_BINARY_DIR}/fpu_instructions.obj)
add_custom_command(OUTPUT ${fpu_sample}
  COMMAND ${CMAKE_CXX_COMPILER} --target=i686-unknown-windows -O2 -msse2 -c
          ${CMAKE_SOURCE_DIR}/tests/fixtures/fpu_instructions.cpp -o ${fpu_sample}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/fpu_instructions.cpp)
add_custom_target(fpu_sample ALL DEPENDS ${fpu_sample})
add_test(NAME general_regs_only_rejects_fpu_code
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${BOARD_LLVM_OBJDUMP} -DIMAGE=${fpu_sample}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_general_regs_only.cmake)
set_tests_properties(general_regs_only_rejects_fpu_code PROPERTIES
  PASS_REGULAR_EXPRESSION "general-purpose ones:.*%xmm.*fld")

# The image as built with the management-controller routine registered:
# built in its own folder, then put through the same checks.
set(notify_dir ${CMAKE_BINARY_DIR}/firmware-bmc-notify)
add_test(NAME build_BoardPei_bmc_notify
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${notify_dir} -DIMAGE=BoardPei
          -DTOOLCHAIN=toolchain-ia32-uefi.cmake -DGENERATOR=${CMAKE_GENERATOR}
          -DSETTINGS=-DBOARD_PEI_REGISTER_BMC_NOTIFY=ON
          -P ${CMAKE_SOURCE_DIR}/cmake/build_image_variant.cmake)
set_tests_properties(build_BoardPei_bmc_notify PROPERTIES FIXTURES_SETUP pei_bmc_notify_image)
add_test(NAME image_check_BoardPei_bmc_notify
  COMMAND pe_check ${notify_dir}/BoardPei.efi --machine ia32 --no-writable
          --entry-symbol _BoardPeiEntry --map ${notify_dir}/BoardPei.map
          --require-symbol _gBmcProgrammingNotify)
add_test(NAME general_regs_only_BoardPei_bmc_notify
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${BOARD_LLVM_OBJDUMP} -DIMAGE=${notify_dir}/BoardPei.efi
          -P ${CMAKE_SOURCE_DIR}/cmake/check_general_regs_only.cmake)
set_tests_properties(image_check_BoardPei_bmc_notify general_regs_only_BoardPei_bmc_notify
  PROPERTIES FIXTURES_REQUIRED pei_bmc_notify_image)
# Proves the setting reaches the code: the image built with it differs
# from the main one, unless the main one is built with it too.
add_test(NAME BoardPei_bmc_notify_setting_applied
  COMMAND ${CMAKE_COMMAND} -E compare_files ${notify_dir}/BoardPei.efi ${BOARD_IMAGE_DIR}/BoardPei.efi)
if(BOARD_PEI_REGISTER_BMC_NOTIFY)
  set(images_must_differ FALSE)
else()
  set(images_must_differ TRUE)
endif()
set_tests_properties(BoardPei_bmc_notify_setting_applied PROPERTIES
  FIXTURES_REQUIRED pei_bmc_notify_image WILL_FAIL ${images_must_differ})

add_test(NAME image_reproducible
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/repro
          -DREFERENCE_DIR=${BOARD_IMAGE_DIR} -DPE_COMPACT=$<TARGET_FILE:pe_compact>
          -DSETTINGS=-DBOARD_PEI_REGISTER_BMC_NOTIFY=${BOARD_PEI_REGISTER_BMC_NOTIFY} -P ${CMAKE_SOURCE_DIR}/cmake/check_reproducible.cmake)

# Flash budgets: an image over its budget fails the tests.
set(BOARD_FLASH_BUDGET_BoardDxe 4096)
set(BOARD_FLASH_BUDGET_BoardPei 1792)
set(footprint_reports)
foreach(image BoardDxe BoardPei)
  set(args ${BOARD_IMAGE_DIR}/${image}.efi ${BOARD_IMAGE_DIR}/${image}.map --budget ${BOARD_FLASH_BUDGET_${image}})
  add_test(NAME footprint_${image} COMMAND footprint ${args})
  # The build leaves the report beside the image; the test above is what
  # fails over budget.
  add_custom_command(OUTPUT ${BOARD_IMAGE_DIR}/${image}.footprint.txt
    COMMAND footprint ${args} --report-only > ${BOARD_IMAGE_DIR}/${image}.footprint.txt
    DEPENDS footprint ${image}_image ${BOARD_IMAGE_DIR}/${image}.efi
    VERBATIM)
  list(APPEND footprint_reports ${BOARD_IMAGE_DIR}/${image}.footprint.txt)
endforeach()
add_custom_target(footprint_reports ALL DEPENDS ${footprint_reports})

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

board_ffs(BoardPei PEIM PEI_DEPEX TRUE END)

board_ffs_volume_test(ffs_volume_check)
