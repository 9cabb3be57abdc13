# Bundles the page with build.sh. Include this file, then call
#   lw_webui_frontend_bundle(<dist_dir>)
# It defines the target lw_webui_frontend_bundle, which writes index.html,
# favicon.ico and assets/index-HASH.{js,css} into <dist_dir> (and nothing else),
# and sets LW_WEBUI_FRONTEND_STAMP in the caller's scope: a file rewritten after
# every bundle, for the embedding step to depend on. The asset names carry a
# content hash, so the embedding step lists <dist_dir> when it runs.
# Without esbuild or node it warns and defines nothing: the program then builds
# with an empty asset table.
set(LW_WEBUI_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR})

function(lw_webui_frontend_bundle dist_dir)
  find_program(LW_ESBUILD esbuild)
  find_program(LW_NODE node)
  if(NOT LW_ESBUILD OR NOT LW_NODE)
    message(WARNING "esbuild or node not found: building without the web page (scripts/install-deps.sh installs them)")
    return()
  endif()
  set(dir ${LW_WEBUI_FRONTEND_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/* ${dir}/tools/*)
  list(APPEND sources ${dir}/index.html ${dir}/build.sh)
  set(stamp ${dist_dir}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env ESBUILD=${LW_ESBUILD} NODE=${LW_NODE} sh ${dir}/build.sh ${dist_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources}
    COMMENT "Bundling the web page into ${dist_dir}"
    VERBATIM)
  add_custom_target(lw_webui_frontend_bundle DEPENDS ${stamp})
  set(LW_WEBUI_FRONTEND_STAMP ${stamp} PARENT_SCOPE)
endfunction()
