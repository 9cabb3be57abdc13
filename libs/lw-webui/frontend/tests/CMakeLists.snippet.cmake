# The page's own tests (node's test runner; no npm packages). The QR and build
# tests skip with a message when zbarimg or esbuild is missing.
add_test(NAME lw_webui_frontend
  COMMAND node --test
    ${CMAKE_CURRENT_LIST_DIR}/logic.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/flows.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/qr.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/build.test.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
