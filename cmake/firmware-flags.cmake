# Compile rules shared by both firmware targets: freestanding C++, no
# runtime library, no exceptions or RTTI, no constructors before entry,
# warnings as errors. Kept out of the CMake cache (cmake/firmware adds
# them with add_compile_options), so a change here reaches every build
# folder at its next build.
#
# The objects carry DWARF for the debug companion beside each image; the
# image's own link (/debug:none) drops it, and the generated code is the
# same with or without it. Source files are named relative to the
# repository, and the compilation folder is "." (a debugger started in the
# repository finds them), so no host path reaches the DWARF: clones at
# different paths give the same companions.
get_filename_component(BOARD_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(BOARD_FIRMWARE_CXX_FLAGS
  --target=${BOARD_TARGET_TRIPLE}
  -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector -mno-red-zone
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fshort-wchar -fno-threadsafe-statics
  -ffunction-sections -fdata-sections
  -gdwarf -fdebug-compilation-dir=. -fdebug-prefix-map=${BOARD_SOURCE_ROOT}/=
  # Size first; the byte loops of these modules run a handful of times, so
  # vectorising them would only cost flash.
  -Os -flto -fno-vectorize -fno-slp-vectorize
  -Wall -Wextra -Werror -Wglobal-constructors -Wexit-time-destructors)
set(CMAKE_CXX_LINK_EXECUTABLE
  "lld-link <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
