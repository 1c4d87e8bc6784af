// The application's crash reporter. Install prepares everything a report needs (paths, the
// previous report, stack capture, an alternate signal stack) and becomes the process's
// breadcrumb sink; when the process dies of a fatal signal the first fatal event writes one
// plain-text report to a timestamped file in "crashes" and to "crash_latest.log", and for a fault
// the processor raised (other than a stack overflow) a core file beside it (".dmp", for gdb),
// composed in static buffers without allocating. The next start reads "crash_latest.log" back
// for the page.
#pragma once

#include "Base/Platform/VSysSignal.h"
#include "Base/String/VString.h"

#include <cstdint>

namespace OVCrash {

// Installs the reporter with the application name (at most 63 bytes kept) and the data-folder
// name under the configuration folder ("OVPDF"); a second call reinstalls.
void Install(const char* applicationName, const char* dataFolderName);
// Removes the handlers and the breadcrumb sink; the previous installed flag.
bool Uninstall();
bool IsInstalled();

// Keeps one breadcrumb in the ring of the 32 most recent; any thread, never blocks.
void AddBreadcrumb(const char* category, const char* action, const char* detail);

// {"installed":B,"hasCrash":B,"app":S,"crashDir":S,"latestPath":S,"logPath":S,"report":S}
VString StatusJson();
// Forgets the previous report and deletes "crash_latest.log".
void ClearLatest();

// Writes the report: fault null for a fatal signal sent by kill or raise (then reason names
// it). Diagnostic mode writes "diagnostic_latest.log" only.
void WriteReport(const VSysFaultInfo* fault, const char* reason, bool diagnostic);
void OnFatalSignal(int32_t signal, void* info, void* context);

// Copies text into buffer (at most capacity - 1 bytes), whole texts naming a secret replaced by
// "{...<sensitive-fields-redacted>...}"; CR and LF become blanks.
void CopyRedacted(char* buffer, int32_t capacity, const char* text);
// The file name of the mapping that holds address (from /proc/self/maps) and the offset in it:
// "<unknown>" and 0 when none does.
void ModuleNameForAddress(uint64_t address, char* buffer, int32_t capacity, uint64_t* offset);

// Paths of the report files of the crash being written (for tests: empty before one).
const char* CrashFolderPath();
const char* LatestReportPath();

}  // namespace OVCrash
