# Builds every image again from the same sources in two other build
# folders (different paths) and compares their bytes with the reference
# build: no time stamp and no build path may reach an image.
file(GLOB images RELATIVE ${REFERENCE_DIR} ${REFERENCE_DIR}/*.efi)
if(NOT images)
  message(FATAL_ERROR "no images in ${REFERENCE_DIR}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
foreach(image ${images})
  string(REGEX REPLACE "\\.efi$" "" name ${image})
  if(name STREQUAL "BoardPei")
    set(toolchain toolchain-ia32-uefi.cmake)
  else()
    set(toolchain toolchain-x64-uefi.cmake)
  endif()
  foreach(copy a-long-build-path b)
    set(dir ${WORK_DIR}/${copy}/${name})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/firmware -B ${dir}
              -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/${toolchain} -DBOARD_IMAGE=${name}
              -DBOARD_IMAGE_DIR=${dir}/out -DBOARD_PE_COMPACT=${PE_COMPACT} ${SETTINGS}
      OUTPUT_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "configuring ${name} in ${dir} failed")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} OUTPUT_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "building ${name} in ${dir} failed")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/out/${image} ${REFERENCE_DIR}/${image}
                    RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "${image} built in ${dir} differs from ${REFERENCE_DIR}/${image}")
    endif()
  endforeach()
  message(STATUS "${image}: identical bytes from three build folders")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
