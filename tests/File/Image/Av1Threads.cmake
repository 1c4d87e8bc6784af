# The AV1 decoder's tile threads (streams with several tiles decoded side by side, damaged ones
# too) also run under ThreadSanitizer.
velmor_stress_test(tsan.Av1TileThreads "Av1Tile.ThreadedTilesEqualTheTilesInOrder" Av1/Av1TileTest.cpp
    Av1/Av1Fixtures.cpp)
