target_link_libraries(${VELMOR_TARGET} PUBLIC double-conversion)
