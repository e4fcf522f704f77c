# SPDX-License-Identifier: BSD-2-Clause-Patent
# Planted faults: copies of QuarlSmm with one protection taken out, for the suite only.
#
#   add_planted_quarl(<name> <protection> <source> <original> <replacement>
#                     [<original> <replacement>...])
#
# copies <source> (relative to the top of the tree, one of QuarlSmm's sources) with each exact
# <original> text replaced by its <replacement>, and builds QuarlSmm.efi from that copy and the
# shipped image's other objects into ${FW_PLANTED_ROOT}/<name>/, beside a copy of OrvelleDxe's
# image, map and symbols: a folder fwsim --images runs. Configuring fails when an original text
# is not found once exactly, so no test ever runs a copy in which nothing was taken out. The
# shipped sources are never changed. <name> and the one-line <protection> go to
# ${FW_PLANTED_ROOT}/faults.txt (one "<name>: <protection>" line each, in the order given), which
# the tests read to know the matrix. Arguments are read one by one (not as CMake lists), so the
# texts may hold semicolons.
#
# Needs FW_PLANTED_ROOT, FW_IMAGE_DIR, targets QuarlSmm_efi and OrvelleDxe_efi; adds target
# Planted_<name>_efi and appends it to the global property FW_PLANTED_TARGETS.

function(add_planted_quarl name protection source)
  if(ARGC LESS 5 OR NOT (ARGC EQUAL 5 OR ARGC EQUAL 7 OR ARGC EQUAL 9))
    message(FATAL_ERROR "add_planted_quarl(${name}): give the name, the protection, the source and pairs of original "
                        "and replacement texts")
  endif()
  if(NOT name MATCHES "^[a-z0-9-]+$")
    message(FATAL_ERROR "add_planted_quarl: the name \"${name}\" must be lower-case letters, digits and dashes")
  endif()
  set(original_file ${PROJECT_SOURCE_DIR}/${source})
  if(NOT EXISTS ${original_file})
    message(FATAL_ERROR "planted fault ${name}: ${source} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original_file})
  file(READ ${original_file} text)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 3 ${last} 2)
    math(EXPR j "${i} + 1")
    set(original "${ARGV${i}}")
    set(replacement "${ARGV${j}}")
    string(FIND "${text}" "${original}" at)
    string(FIND "${text}" "${original}" at_last REVERSE)
    if(at EQUAL -1)
      message(FATAL_ERROR "planted fault ${name} (${protection}): ${source} no longer holds the text it takes out:\n"
                          "${original}\nupdate the fault's entry in Tests/CMakeLists.txt")
    endif()
    if(NOT at EQUAL at_last)
      message(FATAL_ERROR "planted fault ${name}: ${source} holds the text it takes out more than once:\n${original}\n"
                          "give a longer text in Tests/CMakeLists.txt")
    endif()
    string(REPLACE "${original}" "${replacement}" text "${text}")
  endforeach()
  set(dir ${FW_PLANTED_ROOT}/${name})
  get_filename_component(source_name ${source} NAME)
  set(copy ${CMAKE_BINARY_DIR}/planted-source/${name}/${source_name})
  file(WRITE ${copy}.new "${text}")
  file(COPY_FILE ${copy}.new ${copy} ONLY_IF_DIFFERENT)
  file(REMOVE ${copy}.new)
  # The shipped image's objects, less the one of the changed source.
  file(GLOB_RECURSE quarl_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/QuarlSmm/*.cpp)
  set(objects)
  foreach(src IN LISTS quarl_sources ITEMS ${PROJECT_SOURCE_DIR}/Hal/X64/Hal.cpp ${PROJECT_SOURCE_DIR}/Hal/X64/CompilerRuntime.cpp)
    if(src STREQUAL original_file)
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    list(APPEND objects ${CMAKE_BINARY_DIR}/efi-obj/QuarlSmm/${flat}.obj)
  endforeach()
  add_efi_image(NAME QuarlSmm ENTRY QuarlSmm TARGET Planted_${name} DIR ${dir} SOURCES ${copy}
                OBJECTS ${objects} OBJECTS_FROM QuarlSmm)
  set(orvelle)
  foreach(file OrvelleDxe.efi OrvelleDxe.map OrvelleDxe.pdb)
    add_custom_command(OUTPUT ${dir}/${file}
                       COMMAND ${CMAKE_COMMAND} -E copy ${FW_IMAGE_DIR}/${file} ${dir}/${file}
                       DEPENDS ${FW_IMAGE_DIR}/${file} OrvelleDxe_efi VERBATIM)
    list(APPEND orvelle ${dir}/${file})
  endforeach()
  add_custom_target(Planted_${name}_orvelle ALL DEPENDS ${orvelle})
  add_dependencies(Planted_${name}_efi Planted_${name}_orvelle)
  set_property(GLOBAL APPEND PROPERTY FW_PLANTED_TARGETS Planted_${name}_efi)
  set_property(GLOBAL APPEND_STRING PROPERTY FW_PLANTED_LIST "${name}: ${protection}\n")
endfunction()

# Writes ${FW_PLANTED_ROOT}/faults.txt from the faults added (rewritten only when it changed).
function(write_planted_list)
  get_property(list GLOBAL PROPERTY FW_PLANTED_LIST)
  file(WRITE ${FW_PLANTED_ROOT}/faults.txt.new "${list}")
  file(COPY_FILE ${FW_PLANTED_ROOT}/faults.txt.new ${FW_PLANTED_ROOT}/faults.txt ONLY_IF_DIFFERENT)
  file(REMOVE ${FW_PLANTED_ROOT}/faults.txt.new)
endfunction()
