// The page files the program carries (generated from ui/ at build time): the HTML page, the
// shared script and the 256 x 256 PNG logo. Each array is followed by a zero byte that its size
// does not count.
#pragma once

#include <cstdint>

extern const unsigned char kOVPageHtml[];
extern const uint32_t kOVPageHtmlSize;
extern const unsigned char kOVCommonScript[];
extern const uint32_t kOVCommonScriptSize;
extern const unsigned char kOVLogoPng[];
extern const uint32_t kOVLogoPngSize;
