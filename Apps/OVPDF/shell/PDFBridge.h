// PDFBridge: the application shell's side of the page. For now it holds the tool-box dispatcher,
// which the worker runs as the body of a tool-box job: it reads an operation's argument keys from
// the request's JSON text once, calls the matching PDFToolbox operation and hands its reply back
// unchanged.
#pragma once

#include "Base/String/VString.h"

class PDFBridge {
public:
    // Runs tool-box operation op with the request's arguments (a JSON object's text) and the output
    // path the user chose (empty for operations that write nothing). A non-empty output path that
    // is a share, a URL or a device name is refused before anything runs; an op outside the table
    // is answered "未知工具箱操作". Password arguments are wiped once the operation has returned.
    static VString RunToolboxOperation(const VString& op, const VString& argumentsJson,
                                       const VString& outputPath);
};
