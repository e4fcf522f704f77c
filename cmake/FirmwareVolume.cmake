# SPDX-License-Identifier: BSD-2-Clause-Patent
# The drivers as firmware takes them: fwpack wraps each linked image as a firmware file
# (${FW_IMAGE_DIR}/<driver>.ffs) and packs both into the volume OrvelleQuarl.fv; each size is
# printed when it is made. The volume tests learn where the files are.
if(FW_IMAGES AND TARGET fwpack AND TARGET OrvelleDxe_efi AND TARGET QuarlSmm_efi)
  set(fw_ffs_files)
  foreach(driver OrvelleDxe QuarlSmm)
    set(image ${FW_IMAGE_DIR}/${driver}.efi)
    set(ffs ${FW_IMAGE_DIR}/${driver}.ffs)
    add_custom_command(
      OUTPUT ${ffs}
      COMMAND fwpack ffs ${driver} ${image} ${ffs}
      COMMAND ${CMAKE_COMMAND} -DIMAGE=${ffs} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
      DEPENDS fwpack ${driver}_efi ${image}
      COMMENT "FFS ${driver}.ffs"
      VERBATIM)
    list(APPEND fw_ffs_files ${ffs})
  endforeach()
  set(fw_volume ${FW_IMAGE_DIR}/OrvelleQuarl.fv)
  add_custom_command(
    OUTPUT ${fw_volume}
    COMMAND fwpack fv ${fw_volume} ${fw_ffs_files}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${fw_volume} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS fwpack ${fw_ffs_files}
    COMMENT "FV OrvelleQuarl.fv"
    VERBATIM)
  add_custom_target(OrvelleQuarl_fv ALL DEPENDS ${fw_volume})
  install(FILES ${fw_ffs_files} ${fw_volume} DESTINATION ${FW_INSTALL_FIRMWARE_DIR})
  # The same objects, images, symbol files, maps, files and volume made again from a second
  # checkout of the tree at another path must come out byte for byte the same, with the
  # time stamp setting of this build and with the other one.
  add_test(NAME Reproducible.Images
           COMMAND ${PROJECT_SOURCE_DIR}/Tests/Images/Reproducible.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:fwpack> "$ENV{SOURCE_DATE_EPOCH}")
  set_tests_properties(Reproducible.Images PROPERTIES TIMEOUT 1500 LABELS slow)
  set(fw_files_built 1)
else()
  set(fw_files_built 0)
endif()
if(TARGET FirmwareVolumeTests)
  target_compile_definitions(FirmwareVolumeTests PRIVATE FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                         FW_IMAGE_DIR="${FW_IMAGE_DIR}"
                                                         FW_FILES_BUILT=${fw_files_built})
endif()
