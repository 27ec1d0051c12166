# Compile and link rules shared by both firmware targets: freestanding C++,
# no runtime library, no exceptions or RTTI, no constructors before entry,
# warnings as errors, reproducible output.
set(CMAKE_CXX_FLAGS_INIT
  "--target=${BOARD_TARGET_TRIPLE} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector -mno-red-zone \
-fno-asynchronous-unwind-tables -fno-unwind-tables -fshort-wchar -fno-threadsafe-statics \
-ffunction-sections -fdata-sections -Os -flto -g0 \
-Wall -Wextra -Werror -Wglobal-constructors -Wexit-time-destructors")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_LINK_EXECUTABLE
  "lld-link <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
# Firmware loops are short byte loops: the vectorisers turn each into
# hundreds of bytes of SSE code for no gain. With LTO the loops are
# optimised again at the link, so BOARD_NO_VECTORIZE_LINK_FLAGS tells the
# linker as well.
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-vectorize -fno-slp-vectorize")
set(BOARD_NO_VECTORIZE_LINK_FLAGS /mllvm:-vectorize-loops=false /mllvm:-vectorize-slp=false)
