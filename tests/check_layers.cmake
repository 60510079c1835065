# Fails when a file of lib/ includes a header of a layer above its own, or of
# a layer beside it that it must not know. The order, lowest first:
#   platform <- volume <- cache <- fat, cdrom <- kinds
# fat and cdrom stand side by side: neither includes the other; folder
# (redirected drives: host folders) stands beside fat, above cdrom. Run as
#   cmake -DROOT=<source dir> -P tests/check_layers.cmake
cmake_minimum_required(VERSION 3.20)
set(layers platform volume cache fat cdrom folder kinds)
set(allowed_platform platform)
set(allowed_volume platform volume)
set(allowed_cache platform volume cache)
set(allowed_fat platform volume cache fat)
set(allowed_cdrom platform volume cache cdrom)
set(allowed_folder platform volume cache cdrom folder)
set(allowed_kinds platform volume cache fat cdrom folder kinds)

set(faults "")
foreach(layer ${layers})
  file(GLOB files ${ROOT}/lib/${layer}/*.cpp ${ROOT}/lib/${layer}/*.h)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^[a-z_]+/" folder "${header}")
      string(REGEX REPLACE "/$" "" folder "${folder}")
      if(NOT folder)
        list(APPEND faults "${file}: \"${header}\" names no layer folder")
      elseif(NOT folder IN_LIST layers)
        list(APPEND faults "${file}: \"${header}\" is in no layer of lib/")
      elseif(NOT folder IN_LIST allowed_${layer})
        list(APPEND faults "${file}: layer ${layer} includes \"${header}\" of layer ${folder}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes against the layer order:\n${text}")
endif()
message(STATUS "layer order holds")
