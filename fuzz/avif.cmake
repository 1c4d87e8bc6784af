# The reference AVIF library the fuzz target compares planes with (package libavif-dev). It is
# linked into the fuzz target and the seed runner only; without it the target compares nothing.
find_path(VELMOR_LIBAVIF_INCLUDE avif/avif.h)
find_library(VELMOR_LIBAVIF_LIBRARY avif)
if(VELMOR_LIBAVIF_INCLUDE AND VELMOR_LIBAVIF_LIBRARY)
    target_include_directories(${VELMOR_FUZZ_TARGET} PRIVATE ${VELMOR_LIBAVIF_INCLUDE})
    target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE ${VELMOR_LIBAVIF_LIBRARY})
    set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/avif.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        VELMOR_HAVE_LIBAVIF=1)
else()
    message(STATUS "libavif not found: fuzz target avif compares nothing")
endif()
