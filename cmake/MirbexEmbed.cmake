# mirbex_embed_files(<target> DIR <folder> OUTPUT <file name> HEADER <header>
#                    NAMESPACE <namespace> NAME <record> PREFIX <array prefix>
#                    COMMENT <text>)
#
# Compiles every file below <folder> byte for byte into <target>: a source
# generated in the build folder (cmake/embed_files.cmake) defines, in
# <namespace>, `const <record>* const k<record>s` and `const std::size_t
# k<record>Count`, a table of {path relative to <folder>, {bytes, size}}
# declared by <header> (which the generated source includes). It is made
# again when a file is added, changed or removed (the folder is globbed at
# configure time with CONFIGURE_DEPENDS), and kept out of the unity batches,
# which it would recompile with every change of an embedded file.
function(mirbex_embed_files target)
  cmake_parse_arguments(ARG "" "DIR;OUTPUT;HEADER;NAMESPACE;NAME;PREFIX;COMMENT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  file(RELATIVE_PATH origin ${PROJECT_SOURCE_DIR} ${ARG_DIR})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFILES_DIR=${ARG_DIR} -DOUTPUT=${out} -DORIGIN=${origin} -DHEADER=${ARG_HEADER}
            -DNAMESPACE=${ARG_NAMESPACE} -DNAME=${ARG_NAME} -DPREFIX=${ARG_PREFIX}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
            ${PROJECT_SOURCE_DIR}/cmake/MirbexWriteIfChanged.cmake
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
