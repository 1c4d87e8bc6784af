# The reference AV1 decoder the differential target compares with (package libdav1d-dev). It is
# linked into the fuzz target and the seed runner only; without it the target compares nothing.
find_path(VELMOR_DAV1D_INCLUDE dav1d/dav1d.h)
find_library(VELMOR_DAV1D_LIBRARY dav1d)
if(VELMOR_DAV1D_INCLUDE AND VELMOR_DAV1D_LIBRARY)
    target_include_directories(${VELMOR_FUZZ_TARGET} PRIVATE ${VELMOR_DAV1D_INCLUDE})
    target_link_libraries(${VELMOR_FUZZ_TARGET} PRIVATE ${VELMOR_DAV1D_LIBRARY})
    set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/av1_dav1d.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        VELMOR_HAVE_DAV1D=1)
else()
    message(STATUS "libdav1d not found: fuzz target av1_dav1d compares nothing")
endif()
