# webview_shell_embed_assets(<target> <dir> [FUNCTION <name>])
# Compresses every file under <dir> (a web build's output, e.g. dist/) into <target> as an
# asset table. The target then includes "<name>.h" and calls <name>() (default name
# embedded_web_assets) to get the `const webview_shell::AssetTable&` for its ShellContext.
function(webview_shell_embed_assets target dir)
  cmake_parse_arguments(E "" "FUNCTION" "" ${ARGN})
  if(NOT E_FUNCTION)
    set(E_FUNCTION embedded_web_assets)
  endif()
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets)
  file(MAKE_DIRECTORY ${out})
  # Re-globbed at build time, so a new build of the pages with new file names is picked up.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${abs}/*)
  add_custom_command(
    OUTPUT ${out}/${E_FUNCTION}.cpp ${out}/${E_FUNCTION}.h
    COMMAND webview_shell_embed ${abs} ${out}/${E_FUNCTION}.cpp ${out}/${E_FUNCTION}.h ${E_FUNCTION}
    DEPENDS webview_shell_embed ${files}
    COMMENT "Embedding the web assets of ${abs}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${E_FUNCTION}.cpp ${out}/${E_FUNCTION}.h)
  target_include_directories(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE webview_shell_assets)
endfunction()
