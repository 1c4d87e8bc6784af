# The tool-box tests run operations end to end through the ovpdf-toolbox driver.
add_dependencies(${VELMOR_TEST_TARGET} ovpdf-toolbox)
target_compile_definitions(${VELMOR_TEST_TARGET} PRIVATE OVPDF_TOOLBOX_EXE="$<TARGET_FILE:ovpdf-toolbox>")
# The export suite's cases (repair over the damaged-file corpus, compression, page pictures) run
# for minutes under the sanitizers: three CTest tests share them out.
set(VELMOR_TEST_SHARDS "ToolboxExport=3")
# Page word agreement of every rewriting operation with its source page, on the R manual (under a
# minute with the sanitizers); skipped when the manual is not installed (Debian package r-doc-pdf).
add_test(NAME toolbox.RewriteAgreement
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/toolbox/rewrite_agreement.py $<TARGET_FILE:ovpdf-toolbox>
                 ${CMAKE_CURRENT_BINARY_DIR}/rewrite_agreement /usr/share/R/doc/manual/R-intro.pdf)
set_tests_properties(toolbox.RewriteAgreement PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The same on five LaTeX manuals (mathematics, TeX's symbol and typewriter fonts, bracket pieces);
# skipped without texlive-latex-base-doc.
set(OVPDF_LATEX_DOC /usr/share/texlive/texmf-dist/doc/latex)
add_test(NAME toolbox.RewriteAgreementLatex
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/toolbox/rewrite_agreement.py $<TARGET_FILE:ovpdf-toolbox>
                 ${CMAKE_CURRENT_BINARY_DIR}/rewrite_agreement_latex ${OVPDF_LATEX_DOC}/amsmath/amsldoc.pdf
                 ${OVPDF_LATEX_DOC}/amsmath/amsmath.pdf ${OVPDF_LATEX_DOC}/base/fntguide.pdf
                 ${OVPDF_LATEX_DOC}/base/usrguide.pdf ${OVPDF_LATEX_DOC}/base/clsguide.pdf)
set_tests_properties(toolbox.RewriteAgreementLatex PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
