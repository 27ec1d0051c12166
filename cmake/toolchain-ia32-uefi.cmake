# IA-32 UEFI/PI images: clang targeting 32-bit Windows (cdecl), lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER clang++)
set(BOARD_TARGET_TRIPLE i686-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(BOARD_IMAGE_MACHINE ia32)
include(${CMAKE_CURRENT_LIST_DIR}/firmware-flags.cmake)
