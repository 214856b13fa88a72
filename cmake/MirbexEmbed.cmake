# mirbex_embed_files(<target> DIR <folder> [PATTERN <glob>] OUTPUT <file name>
#                    HEADER <header> NAMESPACE <namespace> NAME <record>
#                    PREFIX <array prefix> COMMENT <text> [DEPENDS <files...>])
#
# The one way the build embeds files into the program (migration scripts,
# lockfiles, logos, built-in skills and assistants): a component never
# writes a generator of its own. What the files mean (a migration's version,
# its digest) is read from them by the component's code.
#
#   mirbex_embed_files(${MIRBEX_LIB} DIR ${CMAKE_CURRENT_SOURCE_DIR}/logos OUTPUT embedded_logos.cpp
#     HEADER embedded_logos.hpp NAMESPACE mirbex::assets::detail NAME EmbeddedLogo PREFIX Logo
#     COMMENT "Embedding the logo assets")
#
#   // embedded_logos.hpp, in the component's src/:
#   struct EmbeddedLogo {
#     std::string_view path;  // relative to the folder, "/" separated
#     std::string_view bytes;
#   };
#   extern const EmbeddedLogo* const kEmbeddedLogos;  // in ascending byte order of paths
#   extern const std::size_t kEmbeddedLogoCount;
#
# Compiles every file below <folder> (those whose names match <glob> when
# given, e.g. "*.json") byte for byte into <target>: a source
# generated in the build folder (cmake/embed_files.cmake) defines, in
# <namespace>, `const <record>* const k<record>s` and `const std::size_t
# k<record>Count`, a table of {path relative to <folder>, {bytes, size}}
# declared by <header> (which the generated source includes). It is made
# again when a file is added, changed or removed (the folder is globbed at
# configure time with CONFIGURE_DEPENDS), and kept out of the unity batches,
# which it would recompile with every change of an embedded file. A folder
# that the build itself fills is named with DEPENDS, the files it makes
# there: the source is made after them and again when they change, and the
# folder is not globbed at configure time (which would find them only after
# the first build, and configure again).
function(mirbex_embed_files target)
  cmake_parse_arguments(ARG "" "DIR;PATTERN;OUTPUT;HEADER;NAMESPACE;NAME;PREFIX;COMMENT" "DEPENDS" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*")
  endif()
  set(files "")
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/${ARG_PATTERN})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  file(RELATIVE_PATH origin ${PROJECT_SOURCE_DIR} ${ARG_DIR})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFILES_DIR=${ARG_DIR} -DPATTERN=${ARG_PATTERN} -DOUTPUT=${out} -DORIGIN=${origin} -DHEADER=${ARG_HEADER}
            -DNAMESPACE=${ARG_NAMESPACE} -DNAME=${ARG_NAME} -DPREFIX=${ARG_PREFIX}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${ARG_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
            ${PROJECT_SOURCE_DIR}/cmake/MirbexWriteIfChanged.cmake
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
