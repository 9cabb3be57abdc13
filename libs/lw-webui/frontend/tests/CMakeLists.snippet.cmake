# The page's own tests (node's test runner; no npm packages). The QR and build
# tests skip with a message when zbarimg, qrencode or esbuild is missing.
add_test(NAME lw_webui_frontend
  COMMAND node --test
    ${CMAKE_CURRENT_LIST_DIR}/logic.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/flows.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/qr.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/build.test.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})

# The browser scenarios against a stand-in server (headless Chromium over its
# DevTools pipe); skipped (77) when Chromium is not installed.
add_test(NAME lw_webui_frontend_browser
  COMMAND node ${CMAKE_CURRENT_LIST_DIR}/browser/scenarios.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
# COST: one of the longest tests, started first (see lw_tests).
set_tests_properties(lw_webui_frontend_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS browser COST 75)
