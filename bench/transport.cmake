# Transport benchmarks; included by bench/CMakeLists.txt.
deru_bench(transport_bench SOURCES transport_bench.cpp DEPS deru_transport)
