# Fails when a firmware image holds any x87, MMX or SSE instruction: code
# that runs before the FPU and SSE state are set up may use the
# general-purpose registers only.
#   cmake -DOBJDUMP=<llvm-objdump> -DIMAGE=<image.efi> -P check_general_regs_only.cmake
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${IMAGE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(rc OR NOT listing MATCHES "Disassembly of section")
  message(FATAL_ERROR "cannot disassemble ${IMAGE}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(found "")
foreach(line IN LISTS lines)
  # "  401000: <tab>mnemonic<tab>operands" (AT&T syntax)
  if(NOT line MATCHES "^ *[0-9a-f]+:[ \t]+([a-z0-9.]+)[ \t]*(.*)$")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  set(mnemonic ${CMAKE_MATCH_1})
  set(operands "${CMAKE_MATCH_2}")
  # x87 mnemonics all start with f; MMX/SSE use mm/xmm/ymm/zmm registers;
  # the rest are SSE control and the SSE2 non-temporal store.
  if(mnemonic MATCHES "^(f[a-z0-9]*|emms|ldmxcsr|stmxcsr|movnti|[lms]fence|prefetch[a-z0-9]*)$"
     OR operands MATCHES "%([xyz]?mm[0-9]+|st(\\([0-7]\\))?)([^a-z0-9]|$)")
    string(APPEND found "\n  ${line}")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no instructions found in ${IMAGE}")
endif()
if(found)
  message(FATAL_ERROR "${IMAGE} uses registers beyond the general-purpose ones:${found}")
endif()
message(STATUS "${IMAGE}: ${count} instructions, general-purpose registers only")
