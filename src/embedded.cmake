# Files compiled into the module libraries as byte arrays. Included by src/CMakeLists.txt; also
# run as a script (cmake -P) to write one generated source from one input file.
#
# Script mode arguments: TZ_EMBED_INPUT (file to embed), TZ_EMBED_OUTPUT (the .cpp to write),
# TZ_EMBED_NAMESPACE and TZ_EMBED_FUNCTION (the function returning the bytes as a string_view).
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${TZ_EMBED_INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes (CMake's regular expressions have no {n}).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${TZ_EMBED_OUTPUT}.tmp"
    "// Generated from ${TZ_EMBED_INPUT}; do not edit.\n"
    "#include <cstddef>\n#include <string_view>\n\n"
    "namespace ${TZ_EMBED_NAMESPACE} {\n"
    "namespace {\nconst unsigned char kBytes[${size} + 1] = {\n    ${bytes}0x00};\n}  // namespace\n"
    "std::string_view ${TZ_EMBED_FUNCTION}() {\n"
    "  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n}\n"
    "}  // namespace ${TZ_EMBED_NAMESPACE}\n")
  file(COPY_FILE "${TZ_EMBED_OUTPUT}.tmp" "${TZ_EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${TZ_EMBED_OUTPUT}.tmp")
  return()
endif()

# tz_embed_file(<target> <input> <output .cpp> <namespace> <function>)
function(tz_embed_file target input output namespace function)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DTZ_EMBED_INPUT=${input} -DTZ_EMBED_OUTPUT=${output}
            -DTZ_EMBED_NAMESPACE=${namespace} -DTZ_EMBED_FUNCTION=${function}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

# The compiled-in automatic-optimisation configuration document.
file(MAKE_DIRECTORY ${TZ_EMBED_DIR}/presets)
tz_embed_file(tz_presets ${PROJECT_SOURCE_DIR}/assets/pipeline-optimization.json
              ${TZ_EMBED_DIR}/presets/pipeline_optimization_json.cpp tz::presets
              embedded_pipeline_config_text)

# The engines manifest of the build's engines folder (written by tools/engines once the trainer it
# names is built; that folder adds the target-level dependency).
file(MAKE_DIRECTORY ${TZ_EMBED_DIR}/engines)
tz_embed_file(tz_engines ${PROJECT_BINARY_DIR}/engines/manifest.linux.json
              ${TZ_EMBED_DIR}/engines/engines_manifest_json.cpp tz::engines
              embedded_engines_manifest_text)
