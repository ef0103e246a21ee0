# The web app in headless Chromium (node's test runner + playwright-core), run twice: with software
# WebGL2 and with the 3D APIs off. Screenshots of every section land in build/webapp-shots/<case>/.
find_program(QELT_NODE node)
find_program(QELT_CHROMIUM_BIN NAMES chromium chromium-browser)
if(QELT_NODE AND QELT_CHROMIUM_BIN)
  file(GLOB QELT_WEBAPP_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/webapp/*.test.mjs)
  list(SORT QELT_WEBAPP_TESTS)
  foreach(gl webgl nogl)
    add_test(NAME webapp_${gl}
      COMMAND ${QELT_NODE} --test --test-concurrency=1 --test-reporter=spec ${QELT_WEBAPP_TESTS}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(webapp_${gl} PROPERTIES TIMEOUT 2400 LABELS "browser;webapp"
      ENVIRONMENT "QELT_BIN=$<TARGET_FILE:qelt>;QELT_WEBAPP_GL=${gl};QELT_WEBAPP_OUT=${CMAKE_BINARY_DIR}/webapp-shots/${gl};QELT_CHROMIUM=${QELT_CHROMIUM_BIN}")
  endforeach()
else()
  message(WARNING "node or chromium missing: the web app browser tests are not registered (scripts/setup.sh installs them)")
endif()
