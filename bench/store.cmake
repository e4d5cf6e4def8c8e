# Store benchmarks (not part of the test run): build with the default target, run bench/store_bench.sh.
add_executable(velmora_store_bench ${CMAKE_SOURCE_DIR}/bench/store_bench.cpp)
target_include_directories(velmora_store_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
target_link_libraries(velmora_store_bench PRIVATE velmora_core velmora_warnings)
