# x64 UEFI images: clang targeting the Windows x64 ABI, linked by lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(BOARD_TARGET_TRIPLE x86_64-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(BOARD_IMAGE_MACHINE x64)
include(${CMAKE_CURRENT_LIST_DIR}/firmware-flags.cmake)
