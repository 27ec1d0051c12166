# Module sources, one list per folder. The same lists build the firmware
# images (cmake/firmware) and the host libraries the tests link.
get_filename_component(BOARD_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(PLATFORM_SOURCES
  ${BOARD_ROOT}/platform/mem_helpers.cpp
  ${BOARD_ROOT}/platform/pci_config.cpp
  ${BOARD_ROOT}/platform/uefi_services.cpp)

# Linked into the firmware images only: the host links the simulated bus
# and the C library instead.
set(PLATFORM_FIRMWARE_SOURCES
  ${BOARD_ROOT}/platform/hw_access_x86.cpp
  ${BOARD_ROOT}/platform/firmware_runtime.cpp)

set(BOOT_SCRIPT_SOURCES
  ${BOARD_ROOT}/boot_script/protected_copy.cpp
  ${BOARD_ROOT}/boot_script/recorder.cpp
  ${BOARD_ROOT}/boot_script/script_table.cpp)

set(BOARD_DXE_SOURCES
  ${BOARD_ROOT}/board_dxe/board_dxe_entry.cpp
  ${BOARD_ROOT}/board_dxe/board_hooks_protocol.cpp
  ${BOARD_ROOT}/board_dxe/board_registers.cpp
  ${BOARD_ROOT}/board_dxe/pch_sideband.cpp
  ${BOARD_ROOT}/board_dxe/policy_defaults.cpp)

set(BOARD_PEI_SOURCES
  ${BOARD_ROOT}/board_pei/board_pei_entry.cpp
  ${BOARD_ROOT}/board_pei/board_hooks_ppi.cpp
  ${BOARD_ROOT}/board_pei/bmc_programming.cpp
  ${BOARD_ROOT}/board_pei/link_parameter_table.cpp)
