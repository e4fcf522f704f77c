# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware images: each source is compiled for the UEFI target with the machine's clang and
# the objects are linked by lld-link into a PE32+ image with no imports or exports.
#
#   add_efi_image(NAME <image> ENTRY <symbol> SOURCES <files...> [ROUTINES <names...>])
#
# makes ${FW_IMAGE_DIR}/<image>.efi (subsystem 11, EFI boot service driver) with its link map
# beside it (<image>.map, ending with the image's SHA-256) and its symbols (<image>.pdb), prints
# its size and adds the test that checks the image is clean (scripts/check-image.sh). Every
# function and datum has its own section and /opt:ref drops what nothing uses; read-only data
# stays in its own non-executable .rdata section. The test ImageSymbols.<image> reads the
# functions back from the symbol file (every function of the map, the entry and ROUTINES).
#
# Reproducible: the images, files and volume depend on the sources only, not on where the
# tree is built or when. The PE time stamp is SOURCE_DATE_EPOCH when it is set at configure
# time, else a hash of the image (/Brepro); the compiler runs in the build tree with relative
# output paths and a debug compilation directory of ".", the linker in the image directory
# with relative paths, so no build path reaches the symbol file (whose hash the image's
# debug directory carries) or the image. The image's debug directory names its symbol file by
# file name only (/pdbaltpath). Each command is also written to
# ${FW_IMAGE_DIR}/rebuild-images.sh, which makes the same files in another tree (the
# reproducibility test).

find_program(FW_EFI_CXX NAMES clang++ clang++-14)
find_program(FW_LLD_LINK NAMES lld-link lld-link-14)

set(FW_EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -mno-red-zone -mno-stack-arg-probe -mno-sse -mno-mmx -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections -fno-jump-tables
    -Os -Wall -Wextra -Wno-unused-parameter
    -g -gcodeview -fdebug-compilation-dir=. -fcoverage-compilation-dir=.
    -DFW_FIRMWARE_BUILD=1
    -I${PROJECT_SOURCE_DIR}/Include -I${PROJECT_SOURCE_DIR})

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$" OR "$ENV{SOURCE_DATE_EPOCH}" GREATER 4294967295)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds below 2^32")
  endif()
  set(FW_EFI_TIMESTAMP /timestamp:$ENV{SOURCE_DATE_EPOCH})
else()
  set(FW_EFI_TIMESTAMP /Brepro)
endif()

# The reproduction script, command by command ($T stands for the top of the build tree).
set_property(GLOBAL PROPERTY FW_REBUILD_LINES "")
function(fw_rebuild_line dir)
  list(JOIN ARGN " " command)
  set_property(GLOBAL APPEND_STRING PROPERTY FW_REBUILD_LINES
               "mkdir -p \"$T/${dir}\" && (cd \"$T/${dir}\" && ${command})\n")
endfunction()

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;ENTRY" "SOURCES;ROUTINES" ${ARGN})
  if(NOT FW_IMAGES)
    return()
  endif()
  if(NOT FW_EFI_CXX OR NOT FW_LLD_LINK)
    message(FATAL_ERROR "clang++ and lld-link are needed for the firmware images (scripts/setup.sh installs them)")
  endif()
  file(RELATIVE_PATH here ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  file(RELATIVE_PATH images ${CMAKE_BINARY_DIR} ${FW_IMAGE_DIR})
  set(objects)
  set(link_objects)
  foreach(src IN LISTS EFI_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/efi-obj/${EFI_NAME}/${flat}.obj)
    file(RELATIVE_PATH obj_here ${CMAKE_CURRENT_BINARY_DIR} ${obj})
    file(RELATIVE_PATH obj_images ${FW_IMAGE_DIR} ${obj})
    set(compile ${FW_EFI_CXX} ${FW_EFI_CXX_FLAGS} -MD -MF ${obj_here}.d -c ${src} -o ${obj_here})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi-obj/${EFI_NAME}
      COMMAND ${compile}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    fw_rebuild_line(efi-obj/${EFI_NAME} true)
    fw_rebuild_line(${here} ${compile})
    list(APPEND objects ${obj})
    list(APPEND link_objects ${obj_images})
  endforeach()
  set(image ${FW_IMAGE_DIR}/${EFI_NAME}.efi)
  set(link ${FW_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:${EFI_ENTRY}
           /nodefaultlib /dynamicbase /opt:ref /opt:icf ${FW_EFI_TIMESTAMP}
           /debug /pdb:${EFI_NAME}.pdb /pdbaltpath:%_PDB% /pdbsourcepath:${PROJECT_SOURCE_DIR}
           /map:${EFI_NAME}.map /out:${EFI_NAME}.efi ${link_objects})
  set(stamp ${CMAKE_COMMAND} -DIMAGE=${EFI_NAME}.efi -DMAP=${EFI_NAME}.map
            -P ${PROJECT_SOURCE_DIR}/cmake/StampLinkMap.cmake)
  add_custom_command(
    OUTPUT ${image} ${FW_IMAGE_DIR}/${EFI_NAME}.map ${FW_IMAGE_DIR}/${EFI_NAME}.pdb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_IMAGE_DIR}
    COMMAND ${link}
    COMMAND ${stamp}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/StampLinkMap.cmake
    WORKING_DIRECTORY ${FW_IMAGE_DIR}
    COMMENT "EFI link ${EFI_NAME}.efi"
    VERBATIM)
  fw_rebuild_line(${images} ${link})
  fw_rebuild_line(${images} ${stamp})
  add_custom_target(${EFI_NAME}_efi ALL DEPENDS ${image})
  add_test(NAME ImageFormat.${EFI_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-image.sh ${image} ${EFI_ENTRY}
                   ${FW_IMAGE_DIR}/${EFI_NAME}.map)
  add_test(NAME ImageSymbols.${EFI_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/Tests/Images/ImageSymbols.sh ${FW_IMAGE_DIR} ${EFI_NAME} ${EFI_ENTRY}
                   ${EFI_ROUTINES})
  install(FILES ${image} ${FW_IMAGE_DIR}/${EFI_NAME}.pdb ${FW_IMAGE_DIR}/${EFI_NAME}.map
          DESTINATION ${FW_INSTALL_FIRMWARE_DIR})
endfunction()
