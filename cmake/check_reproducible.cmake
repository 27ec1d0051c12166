# Builds every image again from the same sources in two other build
# folders, the second from a copy of the sources at another path, and
# compares their bytes, and those of their debug companions, with the
# reference build: no time stamp, no build path and no path of the sources
# may reach an image or a companion.
file(GLOB images RELATIVE ${REFERENCE_DIR} ${REFERENCE_DIR}/*.efi)
if(NOT images)
  message(FATAL_ERROR "no images in ${REFERENCE_DIR}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
# What the firmware build reads of the repository, copied elsewhere.
set(clone ${WORK_DIR}/another-clone/of-the-sources)
foreach(folder cmake platform boot_script board_dxe board_pei)
  file(COPY ${SOURCE_DIR}/${folder} DESTINATION ${clone})
endforeach()
foreach(image ${images})
  string(REGEX REPLACE "\\.efi$" "" name ${image})
  if(name STREQUAL "BoardPei")
    set(toolchain toolchain-ia32-uefi.cmake)
  else()
    set(toolchain toolchain-x64-uefi.cmake)
  endif()
  foreach(copy a-long-build-path b)
    set(dir ${WORK_DIR}/${copy}/${name})
    if(copy STREQUAL "b")
      set(sources ${clone})
    else()
      set(sources ${SOURCE_DIR})
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${sources}/cmake/firmware -B ${dir}
              -DCMAKE_TOOLCHAIN_FILE=${sources}/cmake/${toolchain} -DBOARD_IMAGE=${name}
              -DBOARD_IMAGE_DIR=${dir}/out -DBOARD_PE_COMPACT=${PE_COMPACT} ${SETTINGS}
      OUTPUT_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "configuring ${name} in ${dir} failed")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} OUTPUT_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "building ${name} in ${dir} failed")
    endif()
    foreach(file ${image} ${name}.debug)
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/out/${file} ${REFERENCE_DIR}/${file}
                      RESULT_VARIABLE differs)
      if(differs)
        message(FATAL_ERROR "${file} built from ${sources} in ${dir} differs from ${REFERENCE_DIR}/${file}")
      endif()
    endforeach()
  endforeach()
  message(STATUS "${image}, ${name}.debug: identical bytes from three build folders and two source paths")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
