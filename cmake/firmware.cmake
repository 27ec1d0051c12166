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
    BUILD_BYPRODUCTS ${BOARD_IMAGE_DIR}/${NAME}.efi ${BOARD_IMAGE_DIR}/${NAME}.debug)
endfunction()

# BoardDxe's headers are rewritten by pe_compact (a host tool) after the link.
board_firmware_image(BoardDxe toolchain-x64-uefi.cmake -DBOARD_PE_COMPACT=$<TARGET_FILE:pe_compact>)
add_dependencies(BoardDxe_image pe_compact)
board_firmware_image(BoardPei toolchain-ia32-uefi.cmake
  -DBOARD_PEI_REGISTER_BMC_NOTIFY=${BOARD_PEI_REGISTER_BMC_NOTIFY})

# After-link checks of the images, and the reproducibility of the link.
# BoardDxe is loaded by DXE and SMM cores that map each section with its
# own rights: every section on a page of its own.
add_test(NAME image_check_BoardDxe
  COMMAND pe_check ${BOARD_IMAGE_DIR}/BoardDxe.efi --machine x64 --page-aligned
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

# BoardPei's TE form, the one its firmware file carries: made from the
# linked image by te_convert, which checks it against the image before
# writing it (its lines land in BoardPei.te.checks.txt). The TE image keeps
# the RVAs, so the same map and checks apply to it.
set(BOARD_PEI_TE ${BOARD_IMAGE_DIR}/BoardPei.te)
add_custom_command(OUTPUT ${BOARD_PEI_TE} ${BOARD_IMAGE_DIR}/BoardPei.te.checks.txt
  COMMAND te_convert ${BOARD_IMAGE_DIR}/BoardPei.efi --out ${BOARD_PEI_TE}
          > ${BOARD_IMAGE_DIR}/BoardPei.te.checks.txt
  DEPENDS te_convert BoardPei_image ${BOARD_IMAGE_DIR}/BoardPei.efi
  COMMENT "Converting BoardPei.efi to BoardPei.te"
  VERBATIM)
add_custom_target(BoardPei_te ALL DEPENDS ${BOARD_PEI_TE})
add_test(NAME image_check_BoardPei_te
  COMMAND pe_check ${BOARD_PEI_TE} --machine ia32 --no-writable
          --entry-symbol _BoardPeiEntry --map ${BOARD_IMAGE_DIR}/BoardPei.map
          --require-symbol _gBmcProgrammingNotify)
# The converter on the other build of the image, into the test's own folder.
add_test(NAME te_convert_BoardPei_bmc_notify
  COMMAND te_convert ${notify_dir}/BoardPei.efi --out ${notify_dir}/BoardPei.te)
set_tests_properties(te_convert_BoardPei_bmc_notify PROPERTIES FIXTURES_REQUIRED pei_bmc_notify_image)

# Flash budgets: an image or firmware file over its budget fails the tests.
# Each image: test name, file, link map, budget in bytes, report.
set(footprint_reports)
foreach(entry
    "BoardDxe|BoardDxe.efi|BoardDxe.map|4096|BoardDxe.footprint.txt"
    "BoardPei|BoardPei.efi|BoardPei.map|1792|BoardPei.footprint.txt"
    "BoardPei_te|BoardPei.te|BoardPei.map|1344|BoardPei.te.footprint.txt")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 test)
  list(GET entry 1 image)
  list(GET entry 2 map)
  list(GET entry 3 budget)
  list(GET entry 4 report)
  set(args ${BOARD_IMAGE_DIR}/${image} ${BOARD_IMAGE_DIR}/${map} --budget ${budget})
  add_test(NAME footprint_${test} COMMAND footprint ${args})
  # The build leaves the report beside the image; the test above is what
  # fails over budget.
  add_custom_command(OUTPUT ${BOARD_IMAGE_DIR}/${report}
    COMMAND footprint ${args} --report-only > ${BOARD_IMAGE_DIR}/${report}
    DEPENDS footprint BoardDxe_image BoardPei_image ${BOARD_IMAGE_DIR}/${image}
    VERBATIM)
  list(APPEND footprint_reports ${BOARD_IMAGE_DIR}/${report})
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

# BoardPei.ffs carries the TE form; the option keeps the PE32 image, for a
# platform whose PEI core does not run TE images. The file's flash budget
# is the TE form's: with the PE32 image the report gives the size alone.
option(BOARD_PEI_FFS_PE32 "Package BoardPei.ffs with the PE32 image instead of its TE form" OFF)
if(BOARD_PEI_FFS_PE32)
  board_ffs(BoardPei PEIM PEI_DEPEX TRUE END)
  set(ffs_budget_args -DFILE=${BOARD_IMAGE_DIR}/BoardPei.ffs)
else()
  board_ffs(BoardPei PEIM PEI_DEPEX TRUE END IMAGE ${BOARD_PEI_TE})
  set(ffs_budget_args -DFILE=${BOARD_IMAGE_DIR}/BoardPei.ffs -DBUDGET=1472)
  add_test(NAME footprint_BoardPei_ffs
    COMMAND ${CMAKE_COMMAND} ${ffs_budget_args} -P ${CMAKE_SOURCE_DIR}/cmake/check_size_budget.cmake)
endif()
add_custom_command(OUTPUT ${BOARD_IMAGE_DIR}/BoardPei.ffs.footprint.txt
  COMMAND ${CMAKE_COMMAND} ${ffs_budget_args} -DREPORT=${BOARD_IMAGE_DIR}/BoardPei.ffs.footprint.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/check_size_budget.cmake
  DEPENDS BoardPei_ffs ${BOARD_IMAGE_DIR}/BoardPei.ffs ${CMAKE_SOURCE_DIR}/cmake/check_size_budget.cmake
  VERBATIM)
add_custom_target(BoardPei_ffs_footprint ALL DEPENDS ${BOARD_IMAGE_DIR}/BoardPei.ffs.footprint.txt)

board_ffs_volume_test(ffs_volume_check)
