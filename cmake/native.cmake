# Native build: the platform-free export core, its unit tests and its benchmark.
find_package(GTest REQUIRED)

add_library(tolvar_core STATIC engine/emit.cpp)
target_include_directories(tolvar_core PUBLIC ${CMAKE_SOURCE_DIR}/engine)
target_compile_options(tolvar_core PRIVATE -Wall -Wextra -O2)

add_executable(emit_test tests/unit/emit_test.cpp tests/unit/reference_walk.cpp)
target_link_libraries(emit_test PRIVATE tolvar_core GTest::gtest GTest::gtest_main)
target_compile_options(emit_test PRIVATE -Wall -Wextra)
include(GoogleTest)
gtest_discover_tests(emit_test)

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(emit_bench bench/emit_bench.cpp)
  target_link_libraries(emit_bench PRIVATE tolvar_core benchmark::benchmark)
endif()

# The native driver and the limits probe behind bench/compare.
add_executable(tolvar-native bench/tolvar_native.cpp)
target_link_libraries(tolvar-native PRIVATE tolvar_core)
target_compile_options(tolvar-native PRIVATE -Wall -Wextra -O2)
add_executable(tolvar-limits bench/limits.cpp)
target_compile_options(tolvar-limits PRIVATE -Wall -Wextra -O2)
