# The tool-box tests run operations end to end through the ovpdf-toolbox driver.
add_dependencies(${VELMOR_TEST_TARGET} ovpdf-toolbox)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE OVPDF_TOOLBOX_EXE="$<TARGET_FILE:ovpdf-toolbox>")
