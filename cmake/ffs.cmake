# Firmware files (FFS) of the images: board_ffs(NAME TYPE ...) packages
# <image dir>/NAME.efi as <image dir>/NAME.ffs with the board_ffs tool, and
# board_ffs_volume_test(TEST) checks every packaged file with UEFIExtract.
include(${CMAKE_CURRENT_LIST_DIR}/module_identity.cmake)

# UEFIExtract's names for the file and section types, for the volume check.
set(BOARD_FFS_TYPE_TEXT_PEIM "PEI module")
set(BOARD_FFS_TYPE_TEXT_DRIVER "DXE driver")
set(BOARD_FFS_TYPE_TEXT_COMBINED_MM_DXE "Combined SMM/DXE")
set(BOARD_FFS_SECTION_TEXT_DXE_DEPEX "DXE dependency")
set(BOARD_FFS_SECTION_TEXT_MM_DEPEX "MM dependency")
set(BOARD_FFS_SECTION_TEXT_PEI_DEPEX "PEI dependency")

# board_ffs(NAME PEIM|DRIVER|COMBINED_MM_DXE
#           [DXE_DEPEX op...] [MM_DEPEX op...] [PEI_DEPEX op...]
#           [IMAGE path] [GUID guid] [OUTPUT path])
# The dependency expressions are written as opcodes, e.g.
# DXE_DEPEX PUSH ${PCD_TOKEN_PROTOCOL_GUID} END. IMAGE defaults to the image
# that board_firmware_image(NAME ...) builds (a path ending in .te is taken
# as its TE form), GUID to ${NAME}_FILE_GUID, OUTPUT to NAME.ffs beside the
# image. A PEIM runs in place: the volume check also checks that its image
# lands on the SectionAlignment of the linked NAME.efi.
function(board_ffs NAME TYPE)
  cmake_parse_arguments(F "" "IMAGE;GUID;OUTPUT" "DXE_DEPEX;MM_DEPEX;PEI_DEPEX" ${ARGN})
  if(F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "board_ffs(${NAME}): unexpected arguments ${F_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED BOARD_FFS_TYPE_TEXT_${TYPE})
    message(FATAL_ERROR "board_ffs(${NAME}): unknown file type ${TYPE}")
  endif()
  set(depends board_ffs)
  if(NOT F_IMAGE)
    set(F_IMAGE ${BOARD_IMAGE_DIR}/${NAME}.efi)
    list(APPEND depends ${NAME}_image)
  endif()
  list(APPEND depends ${F_IMAGE})
  if(NOT F_GUID)
    set(F_GUID ${${NAME}_FILE_GUID})
  endif()
  if(NOT F_GUID)
    message(FATAL_ERROR "board_ffs(${NAME}): no ${NAME}_FILE_GUID in cmake/module_identity.cmake")
  endif()
  set(out ${BOARD_IMAGE_DIR}/${NAME}.ffs)
  if(F_OUTPUT)
    set(out ${F_OUTPUT})
  endif()

  set(options)
  set(sections)
  foreach(depex DXE_DEPEX MM_DEPEX PEI_DEPEX)
    if(F_${depex})
      string(TOLOWER ${depex} option)
      string(REPLACE "_" "-" option ${option})
      string(JOIN " " expression ${F_${depex}})
      list(APPEND options --${option} "${expression}")
      list(APPEND sections "${BOARD_FFS_SECTION_TEXT_${depex}}=${expression}")
    endif()
  endforeach()
  if(F_IMAGE MATCHES "\\.te$")
    list(APPEND sections "TE image" "UI" "Version")
  else()
    list(APPEND sections "PE32 image" "UI" "Version")
  endif()
  set(linked "")
  if(TYPE STREQUAL "PEIM")
    set(linked ${BOARD_IMAGE_DIR}/${NAME}.efi)
  endif()

  add_custom_command(OUTPUT ${out}
    COMMAND board_ffs file --type ${TYPE} --guid ${F_GUID} --image ${F_IMAGE} --name ${NAME}
            --version ${BOARD_FFS_VERSION} --build-number ${BOARD_FFS_BUILD_NUMBER} ${options} --out ${out}
    DEPENDS ${depends}
    COMMENT "Packaging ${NAME}.ffs (${TYPE})"
    VERBATIM)
  add_custom_target(${NAME}_ffs ALL DEPENDS ${out})

  # What the volume check expects to find, in the form check_volume.sh takes.
  string(JOIN "," section_text ${sections})
  set_property(GLOBAL APPEND PROPERTY BOARD_FFS_FILES
    "${out}|${F_GUID}|${BOARD_FFS_TYPE_TEXT_${TYPE}}|${section_text}|${NAME}|${F_IMAGE}|${linked}")
endfunction()

# One test that wraps every file packaged so far into a volume and checks it
# with UEFIExtract.
function(board_ffs_volume_test TEST_NAME)
  get_property(files GLOBAL PROPERTY BOARD_FFS_FILES)
  add_test(NAME ${TEST_NAME}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/ffs/check_volume.sh $<TARGET_FILE:board_ffs> ${BOARD_LLVM_OBJDUMP}
            ${CMAKE_BINARY_DIR}/ffs-check ${files})
endfunction()
