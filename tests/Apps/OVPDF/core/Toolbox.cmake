# The tool-box tests run operations end to end through the ovpdf-toolbox driver.
add_dependencies(${VELMOR_TEST_TARGET} ovpdf-toolbox)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE OVPDF_TOOLBOX_EXE="$<TARGET_FILE:ovpdf-toolbox>")
# The export suite's cases (repair over the damaged-file corpus, compression, page pictures) run
# for minutes under the sanitizers: three CTest tests share them out.
set(VELMOR_TEST_SHARDS "ToolboxExport=3")
