# FreeType as the reference rasteriser of the glyph benchmark (benchmarks only).
find_package(Freetype REQUIRED)
target_link_libraries(${VELMOR_BENCH_TARGET} PRIVATE Freetype::Freetype)
