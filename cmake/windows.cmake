# Windows build: the tool itself and the Windows test programs that run under Wine.

# Code that goes into the tool: no run-time library, no exception tables, nothing that needs
# start-up code or the compiler's library helpers.
set(TOLVAR_PRODUCT_COMPILE_OPTIONS
    -O2 -Wall -Wextra -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -mno-stack-arg-probe -fno-ident)

add_library(tolvar_engine STATIC engine/emit.cpp engine/export_file.cpp)
target_compile_options(tolvar_engine PRIVATE ${TOLVAR_PRODUCT_COMPILE_OPTIONS})
target_compile_definitions(tolvar_engine PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
target_include_directories(tolvar_engine PUBLIC ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/res)

# Wine tests share one Xvfb display and one Wine prefix under the build folder, started before
# the first of them and stopped after the last.
set(WINE_SESSION_DIR ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine/session.sh exec ${WINE_SESSION_DIR})
add_test(NAME wine.start COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/session.sh start ${WINE_SESSION_DIR})
add_test(NAME wine.stop COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/session.sh stop ${WINE_SESSION_DIR})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)

# A Windows test program, run under Wine by CTest.
function(tolvar_wine_test name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -O1 -Wall -Wextra)
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/wine ${CMAKE_SOURCE_DIR}/res)
  target_link_options(${name} PRIVATE -municode -mconsole)
  target_link_libraries(${name} PRIVATE -Wl,--start-group -lpthread -Wl,--end-group)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

tolvar_wine_test(export_file_test tests/wine/export_file_test.cpp tests/wine/check.cpp tests/wine/capture.cpp)
target_link_libraries(export_file_test PRIVATE tolvar_engine)
