// The process-wide breadcrumb sink: short notes of what the program was doing, kept by whoever
// installs a sink (the crash reporter keeps the most recent ones for its report). Framework code
// records through VRecordBreadcrumb and so does not depend on the reporter.
#pragma once

// A sink receives a category, an action and a detail; any of them may be null. It is called on
// the recording thread, from any thread, and must not block.
using VBreadcrumbHook = void (*)(const char* category, const char* action, const char* detail);

// Stores the sink by atomic exchange (null removes it) and returns the previous one.
VBreadcrumbHook VSetBreadcrumbHook(VBreadcrumbHook hook);

// Hands the note to the sink when one is set; does nothing otherwise.
void VRecordBreadcrumb(const char* category, const char* action, const char* detail);
