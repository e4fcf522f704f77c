# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware images: each source is compiled for the UEFI target with the machine's clang and
# the objects are linked by lld-link into a PE32+ image with no imports or exports.
#
#   add_efi_image(NAME <image> ENTRY <symbol> SOURCES <files...> [ROUTINES <names...>])
#   add_efi_image(NAME <image> ENTRY <symbol> SOURCES <files...> TARGET <target> DIR <folder>
#                 [OBJECTS <objects...> OBJECTS_FROM <target>])
#
# The second form makes a variant of an image (a test's copy of a driver built from sources
# changed on purpose) as <folder>/<image>.efi with its map and symbols, target <target>_efi,
# neither installed nor given the image tests. OBJECTS are objects another image's target
# (OBJECTS_FROM, built first) compiled already: a variant compiles only the sources it changed.
#
# makes ${FW_IMAGE_DIR}/<image>.efi (subsystem 11, EFI boot service driver) with its link map
# beside it (<image>.map, ending with the image's SHA-256) and its symbols (<image>.pdb), prints
# its size and adds the test that checks the image is clean (scripts/check-image.sh). Every
# function and datum has its own section and /opt:ref drops what nothing uses; read-only data
# stays in its own non-executable .rdata section. The test ImageSymbols.<image> reads the
# functions back from the symbol file (every function of the map, the entry and ROUTINES).
#
# Reproducible: the images, symbol files, maps, files and volume depend on the sources only, not
# on where the tree is checked out, where it is built or when. The compiler runs in the source
# tree on relative paths (the source file, -IInclude -I.), so neither the debug information, nor
# the compiler command line it records, nor the hash the Microsoft ABI gives names in anonymous
# namespaces (taken from the source file's name as given) holds a path of this machine; the
# debug and coverage compilation directories are "." and object time stamps are off. Header
# dependencies come from a separate preprocessor run, since the compile's own -MD options
# would enter that recorded command line with the build path. The linker runs in the image
# directory on relative object paths; the symbol file makes its relative paths absolute under
# the fixed root FW_PDB_SOURCE_ROOT (the top of the source tree: map it to your checkout in the
# debugger) instead of the build directory. The PE time stamp is SOURCE_DATE_EPOCH when it is
# set at configure time, else a hash of the image (/Brepro); the symbol file's GUID, which the
# image's debug directory carries, is a hash of the symbol file. The image's debug directory
# names its symbol file by file name only (/pdbaltpath). Reproducible.Images proves all of this
# with a second checkout at another path.

find_program(FW_EFI_CXX NAMES clang++ clang++-14)
find_program(FW_LLD_LINK NAMES lld-link lld-link-14)

set(FW_EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -mno-red-zone -mno-stack-arg-probe -mno-sse -mno-mmx -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections -fno-jump-tables
    -Os -Wall -Wextra -Wno-unused-parameter
    -g -gcodeview -fdebug-compilation-dir=. -fcoverage-compilation-dir=.
    -mno-incremental-linker-compatible
    -DFW_FIRMWARE_BUILD=1)
# The source paths the symbol files give, under which the debugger finds the sources.
set(FW_PDB_SOURCE_ROOT /orvelle-quarl)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$" OR "$ENV{SOURCE_DATE_EPOCH}" GREATER 4294967295)
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds below 2^32")
  endif()
  set(FW_EFI_TIMESTAMP /timestamp:$ENV{SOURCE_DATE_EPOCH})
else()
  set(FW_EFI_TIMESTAMP /Brepro)
endif()

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;ENTRY;TARGET;DIR;OBJECTS_FROM" "SOURCES;ROUTINES;OBJECTS" ${ARGN})
  set(variant FALSE)
  if(EFI_TARGET)
    set(variant TRUE)
    set(FW_IMAGE_DIR ${EFI_DIR})
  else()
    set(EFI_TARGET ${EFI_NAME})
  endif()
  if(NOT FW_IMAGES)
    return()
  endif()
  if(NOT FW_EFI_CXX OR NOT FW_LLD_LINK)
    message(FATAL_ERROR "clang++ and lld-link are needed for the firmware images (scripts/setup.sh installs them)")
  endif()
  set(objects)
  set(link_objects)
  foreach(src IN LISTS EFI_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/efi-obj/${EFI_TARGET}/${flat}.obj)
    file(RELATIVE_PATH obj_images ${FW_IMAGE_DIR} ${obj})
    # Headers: preprocessed with absolute paths, written as the depfile (the compile below
    # records its command line, so it must not carry the depfile's build path).
    set(scan ${FW_EFI_CXX} ${FW_EFI_CXX_FLAGS} -I${PROJECT_SOURCE_DIR}/Include -I${PROJECT_SOURCE_DIR}
             -M -MF ${obj}.d -MT ${obj} ${src})
    set(compile ${FW_EFI_CXX} ${FW_EFI_CXX_FLAGS} -IInclude -I. -c ${rel} -o ${obj})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi-obj/${EFI_TARGET}
      COMMAND ${scan}
      COMMAND ${compile}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
    list(APPEND link_objects ${obj_images})
  endforeach()
  foreach(obj IN LISTS EFI_OBJECTS)
    file(RELATIVE_PATH obj_images ${FW_IMAGE_DIR} ${obj})
    list(APPEND objects ${obj})
    list(APPEND link_objects ${obj_images})
  endforeach()
  set(objects_from)
  if(EFI_OBJECTS_FROM)
    set(objects_from ${EFI_OBJECTS_FROM}_efi)
  endif()
  set(image ${FW_IMAGE_DIR}/${EFI_NAME}.efi)
  set(link ${FW_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:${EFI_ENTRY}
           /nodefaultlib /dynamicbase /opt:ref /opt:icf ${FW_EFI_TIMESTAMP}
           /debug /pdb:${EFI_NAME}.pdb /pdbaltpath:%_PDB% /pdbsourcepath:${FW_PDB_SOURCE_ROOT}
           /map:${EFI_NAME}.map /out:${EFI_NAME}.efi ${link_objects})
  set(stamp ${CMAKE_COMMAND} -DIMAGE=${EFI_NAME}.efi -DMAP=${EFI_NAME}.map
            -P ${PROJECT_SOURCE_DIR}/cmake/StampLinkMap.cmake)
  add_custom_command(
    OUTPUT ${image} ${FW_IMAGE_DIR}/${EFI_NAME}.map ${FW_IMAGE_DIR}/${EFI_NAME}.pdb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_IMAGE_DIR}
    COMMAND ${link}
    COMMAND ${stamp}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects} ${objects_from} ${PROJECT_SOURCE_DIR}/cmake/StampLinkMap.cmake
    WORKING_DIRECTORY ${FW_IMAGE_DIR}
    COMMENT "EFI link ${EFI_NAME}.efi"
    VERBATIM)
  add_custom_target(${EFI_TARGET}_efi ALL DEPENDS ${image})
  if(variant)
    return()
  endif()
  add_test(NAME ImageFormat.${EFI_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-image.sh ${image} ${EFI_ENTRY}
                   ${FW_IMAGE_DIR}/${EFI_NAME}.map)
  add_test(NAME ImageSymbols.${EFI_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/Tests/Images/ImageSymbols.sh ${FW_IMAGE_DIR} ${EFI_NAME} ${EFI_ENTRY}
                   ${EFI_ROUTINES})
  install(FILES ${image} ${FW_IMAGE_DIR}/${EFI_NAME}.pdb ${FW_IMAGE_DIR}/${EFI_NAME}.map
          DESTINATION ${FW_INSTALL_FIRMWARE_DIR})
endfunction()
