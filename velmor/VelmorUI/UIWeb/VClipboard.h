// VClipboard: puts text on the desktop clipboard (the CLIPBOARD selection) and hands it to the
// clipboard manager, when one runs, so that it outlives the program. UI thread only.
#pragma once

#include "Base/String/VString.h"

class VClipboard {
public:
    VClipboard() = delete;
    // UTF-8 text; false when there is no display or the text is not valid UTF-8.
    static bool SetText(const VString& text);
};
