# Turns the page files into one C++ source of byte arrays: cmake -DOUT=<file.cpp> -DUI=<ui folder>
# -P embed.cmake. Each block gets a terminating zero (not counted in its size) so the texts can be
# read as C strings too.
function(embed_block var file out)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the initialiser into lines of 32 bytes.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    string(APPEND ${out} "extern const unsigned char ${var}[] = {\n${bytes}0x00};\n")
    string(APPEND ${out} "extern const uint32_t ${var}Size = ${size}u;\n")
    set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(text "// Generated from Apps/OVPDF/shell/ui by embed.cmake; do not edit.\n#include <cstdint>\n")
embed_block(kOVPageHtml "${UI}/index.html" text)
embed_block(kOVCommonScript "${UI}/shared/ov-common.js" text)
embed_block(kOVLogoPng "${UI}/logo.png" text)
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
