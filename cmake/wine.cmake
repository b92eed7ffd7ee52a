# Wine for the tests of a Windows build: the prefix, made once in the build
# tree before the first test program is listed, and one wine server for the
# whole test run, started before the first test and stopped after the last
# (without it, every test program waits for a server of its own).
find_program(FIDOMAIL_WINESERVER NAMES wineserver wineserver64 REQUIRED
             PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine)

set(wine_prefix_stamp ${CMAKE_BINARY_DIR}/wine-prefix/system.reg)
add_custom_command(OUTPUT ${wine_prefix_stamp}
  COMMAND ${CMAKE_COMMAND} -E env ${FIDOMAIL_WINE_ENVIRONMENT} ${FIDOMAIL_WINE} wineboot --init
  COMMAND ${CMAKE_COMMAND} -E env ${FIDOMAIL_WINE_ENVIRONMENT} ${FIDOMAIL_WINESERVER} -w
  COMMENT "Making the wine prefix"
  VERBATIM)
add_custom_target(wine_prefix DEPENDS ${wine_prefix_stamp})

add_test(NAME wine_server_start
         COMMAND ${CMAKE_COMMAND} -E env ${FIDOMAIL_WINE_ENVIRONMENT}
                 sh ${CMAKE_CURRENT_LIST_DIR}/wine-server.sh ${FIDOMAIL_WINESERVER} ${FIDOMAIL_WINE}
                 start)
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server)
add_test(NAME wine_server_stop
         COMMAND ${CMAKE_COMMAND} -E env ${FIDOMAIL_WINE_ENVIRONMENT}
                 sh ${CMAKE_CURRENT_LIST_DIR}/wine-server.sh ${FIDOMAIL_WINESERVER} ${FIDOMAIL_WINE}
                 stop)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server)
