# mirbex_link_archive(<imported target> <archive file> [<libraries it needs>...])
#
# Points an imported library found by find_package at the system's archive of
# it (libfoo.a) instead of its shared library, for every configuration the
# package imported, and adds the libraries the archive's objects need (the
# shared library brought them itself). Linked in, the library costs the
# dynamic loader nothing before main(); see MIRBEX_STATIC_DEPENDENCIES in the
# top-level CMakeLists.txt.
function(mirbex_link_archive target archive)
  string(MAKE_C_IDENTIFIER "MIRBEX_ARCHIVE_${archive}" var)
  find_library(${var} NAMES ${archive} REQUIRED NO_CACHE)
  set(location ${${var}})
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${location}" IMPORTED_NO_SONAME ON)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${location}"
                                                 IMPORTED_NO_SONAME_${config} ON)
      set_property(TARGET ${target} PROPERTY IMPORTED_SONAME_${config})
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY IMPORTED_SONAME)
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
