# Firmware images: each source is compiled for the UEFI target with the machine's clang and
# the objects are linked by lld-link into a PE32+ image with no imports or exports.
#
#   add_efi_image(NAME <image> ENTRY <symbol> SOURCES <files...>)
#
# makes ${FW_IMAGE_DIR}/<image>.efi (subsystem 11, EFI boot service driver) with its link map
# beside it (<image>.map), prints its size and adds the test that checks the image is clean
# (scripts/check-image.sh). Every function and datum has its own section and /opt:ref drops
# what nothing uses; read-only data stays in its own non-executable .rdata section.

find_program(FW_EFI_CXX NAMES clang++ clang++-14)
find_program(FW_LLD_LINK NAMES lld-link lld-link-14)

set(FW_EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -mno-red-zone -mno-stack-arg-probe -mno-sse -mno-mmx -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections -fno-jump-tables
    -Os -Wall -Wextra -Wno-unused-parameter
    -DFW_FIRMWARE_BUILD=1
    -I${PROJECT_SOURCE_DIR}/Include -I${PROJECT_SOURCE_DIR})

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;ENTRY" "SOURCES" ${ARGN})
  if(NOT FW_IMAGES)
    return()
  endif()
  if(NOT FW_EFI_CXX OR NOT FW_LLD_LINK)
    message(FATAL_ERROR "clang++ and lld-link are needed for the firmware images (scripts/setup.sh installs them)")
  endif()
  set(objects)
  foreach(src IN LISTS EFI_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/efi-obj/${EFI_NAME}/${flat}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${FW_EFI_CXX} ${FW_EFI_CXX_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${FW_IMAGE_DIR}/${EFI_NAME}.efi)
  add_custom_command(
    OUTPUT ${image} ${FW_IMAGE_DIR}/${EFI_NAME}.map
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_IMAGE_DIR}
    COMMAND ${FW_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:${EFI_ENTRY}
            /nodefaultlib /dynamicbase /opt:ref /opt:icf /map:${FW_IMAGE_DIR}/${EFI_NAME}.map
            /out:${image} ${objects}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_NAME}.efi"
    VERBATIM)
  add_custom_target(${EFI_NAME}_efi ALL DEPENDS ${image})
  add_test(NAME ImageFormat.${EFI_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-image.sh ${image} ${EFI_ENTRY}
                   ${FW_IMAGE_DIR}/${EFI_NAME}.map)
endfunction()
