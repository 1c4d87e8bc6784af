/*
 * Keeps a ring of recent actions and turns a fatal signal into a text report, plus a core file for
 * processor faults other than stack overflows. Install prepares everything that may allocate:
 * paths, the previous report's text, the time offset, the unwinder and the handlers. When a signal
 * arrives, the first thread to claim it decodes the fault, writes the report and marks it done,
 * while later ones wait before the default action ends the process. The report is assembled in
 * static buffers and written through raw system calls, since the heap may be unusable in a
 * crashing process. Those buffers are shared, so report writing must not run twice at once.
 */
#include "Apps/OVPDF/shell/OVCrash.h"

#include "Base/File/VFile.h"
#include "Base/Log/VBreadcrumb.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysCoreDump.h"
#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysThread.h"
#include "Base/Platform/VSysThreadName.h"
#include "Data/Serialize/VJson.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace {

constexpr int32_t kPathBytes = 512;
constexpr int32_t kReportBytes = 16384;
constexpr int32_t kRingSlots = 32;
constexpr int32_t kMaxFrames = 48;
constexpr int32_t kMapsBytes = 256 * 1024;
// Replaces a whole text, not just the matching word. At 35 characters it fits uncut into both the
// action and the detail field of a breadcrumb.
constexpr const char* kRedacted = "{...<sensitive-fields-redacted>...}";
constexpr const char* kFatalReason = "Fatal signal (SIGABRT/SIGSEGV/SIGFPE/SIGILL)";

// The signals whose default action ends the process with a fault.
constexpr int32_t kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

// One slot of the ring. The texts are stored in place, so recording or reporting an action needs
// no heap.
struct Breadcrumb {
    std::atomic<int32_t> sequence;  // 0 while being written, then its 1-based number
    uint32_t threadId;
    int64_t milliseconds;  // since install
    char category[24];
    char action[64];
    char detail[160];
};

std::atomic<int32_t> g_installed{0};
// Claimed by compare-exchange in OnFatalSignal, so one event writes the report even when several
// threads fault together.
std::atomic<int32_t> g_reportWritten{0};
std::atomic<int32_t> g_reportDone{0};  // the report of the winning event is on disk
std::atomic<int32_t> g_breadcrumbCount{0};
Breadcrumb g_ring[kRingSlots];

char g_appName[64] = "OrvaneApp";
// These paths are built once by Install, because joining strings allocates and must not be left to
// the signal handler.
char g_crashDir[kPathBytes];
char g_latestPath[kPathBytes];
char g_diagnosticPath[kPathBytes];
// Tells whether Install found a report from an earlier run. A crash in this run does not set it.
bool g_hasPrevious = false;
char g_previous[kReportBytes];
int64_t g_installMs = 0;
// Seconds added to UTC. It is read at install, so a later change of time zone does not show in
// report times.
int32_t g_utcOffset = 0;

char g_report[kReportBytes];
int32_t g_reportLength = 0;
char g_logPath[kPathBytes];
char g_dmpPath[kPathBytes];
void* g_frames[kMaxFrames];
char g_maps[kMapsBytes];
// Stays at or below zero until the memory map has been read, and ModuleNameForAddress then answers
// "<unknown>".
int64_t g_mapsLength = -1;
char g_moduleName[128];
// The registers of the interrupted code, also for a signal sent by kill or raise.
VSysFaultInfo g_interrupted;
bool g_hasInterrupted = false;
// The kernel's record and the interrupted context of the signal being reported (null outside one).
const void* g_signalInfo = nullptr;
const void* g_signalContext = nullptr;

// The installing thread's alternate signal stack, so that an overflow of its stack still leaves
// room to write the report.
alignas(16) unsigned char g_altStack[kVSysAltStackBytes];

// Entries must be lower case, because ContainsNoCase folds the text but not the word. The quotes
// in "\"key\"" are part of the match, so a JSON field named key is caught while "keyboard" is not.
const char* const kSecretWords[] = {
    "mnemonic", "privatekey", "private_key", "passphrase", "password", "secret",  "keyhex", "seed",
    "apikey",   "api_key",    "\"key\"",     "token",      "pin_code", "pin",     "bearer", "authorization",
    "cookie",   "accesskey",  "access_key",  "xprv",       "wif",      "keystore"};

inline char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Matches anywhere inside the text, not at word borders: "Mapping" contains "pin" and counts as a
// hit. The word must already be lower case.
bool ContainsNoCase(const char* text, const char* word) {
    for (const char* p = text; *p; ++p) {
        int32_t i = 0;
        while (word[i] && p[i] && Fold(p[i]) == word[i]) ++i;
        if (!word[i]) return true;
    }
    return false;
}

// Copies at most capacity - 1 bytes, CR and LF made blanks.
void CopyFlat(char* buffer, int32_t capacity, const char* text) {
    // A null text leaves an empty string. Flattening line breaks keeps each breadcrumb on one line
    // of the report.
    int32_t i = 0;
    for (; text && text[i] && i < capacity - 1; ++i)
        buffer[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    buffer[i] = 0;
}

// Unlike CopyFlat it keeps line breaks, which the multi-line previous report needs. Null gives an
// empty string and longer text is cut at capacity - 1.
void CopyCut(char* buffer, int32_t capacity, const char* text) {
    int32_t i = 0;
    for (; text && text[i] && i < capacity - 1; ++i) buffer[i] = text[i];
    buffer[i] = 0;
}

// --- report text --------------------------------------------------------------------------

void Append(const char* text) {
    while (*text && g_reportLength < kReportBytes - 1) g_report[g_reportLength++] = *text++;
    // The last byte is reserved for the terminator, so text beyond the buffer is dropped and the
    // report stays a valid string.
    g_report[g_reportLength] = 0;
}

void AppendChar(char c) {
    if (g_reportLength < kReportBytes - 1) g_report[g_reportLength++] = c;
    g_report[g_reportLength] = 0;
}

// Pads with zeros to minimumDigits: 0x1F with 4 gives "0x001F". Sixteen digits hold every 64-bit
// value, and the do-while makes zero print one digit.
void AppendHex(uint64_t value, int32_t minimumDigits) {
    char digits[16];
    int32_t n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while (value != 0);
    Append("0x");
    for (int32_t i = n; i < minimumDigits && i < 16; ++i) AppendChar('0');
    while (n > 0) AppendChar(digits[--n]);
}

void AppendDecimal(uint64_t value) {
    // Twenty digits are enough for the largest 64-bit value. They are produced lowest first and
    // then emitted backwards.
    char digits[20];
    int32_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) AppendChar(digits[--n]);
}

// Prints the last two decimal digits, so 7 becomes "07" and 123 becomes "23".
void AppendTwoDigits(uint32_t value) {
    AppendChar(char('0' + value / 10 % 10));
    AppendChar(char('0' + value % 10));
}

void AppendRule() {
    for (int32_t i = 0; i < 80; ++i) AppendChar('=');
    AppendChar('\n');
}

// --- paths --------------------------------------------------------------------------------

void PathAppend(char* path, const char* text) {
    // Every path passed here must be a buffer of kPathBytes, since that constant is the only
    // bound. Text that does not fit is cut off.
    int32_t n = int32_t(strnlen(path, kPathBytes - 1));
    while (*text && n < kPathBytes - 1) path[n++] = *text++;
    path[n] = 0;
}

void PathAppendDecimal(char* path, uint64_t value) {
    char digits[21];
    int32_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The digits come out lowest first, so they are reversed into a terminated string before being
    // appended.
    char text[21];
    for (int32_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    PathAppend(path, text);
}

void PathAppendTwoDigits(char* path, uint32_t value) {
    const char text[3] = {char('0' + value / 10 % 10), char('0' + value % 10), 0};
    PathAppend(path, text);
}

// --- local time without the C library's time-zone code (offset taken at install) ----------

struct CivilTime {
    uint32_t year, month, day, hour, minute, second;
};

// Gets the date by pure arithmetic, since the C library's conversion may take locks or allocate,
// which a signal handler must avoid.
CivilTime LocalTime() {
    const int64_t local = VSysRealtimeSeconds() + g_utcOffset;
    int64_t days = local / 86400;
    int64_t rest = local % 86400;
    // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
    // rest -1, which becomes day -1 and 86399, or 23:59:59 on the day before.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (era arithmetic over 400-year cycles).
    const int64_t z = days + 719468;
    // The years here begin on 1 March, which puts the leap day last. For day 0, z is 719468, era
    // 4, doe 135080, yoe 369 and doy 306.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March. Continuing day 0: mp is 10, d is 306 - 306 + 1 = 1 and m is
    // 1. January and February belong to the next calendar year, so y is 369 + 1600 + 1 = 1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return CivilTime{
        uint32_t(y),        uint32_t(m), uint32_t(d), uint32_t(rest / 3600), uint32_t(rest / 60 % 60),
        uint32_t(rest % 60)};
}

// --- output targets -----------------------------------------------------------------------

struct Targets {
    // A negative descriptor, whether unused or failed to open, is skipped, so one failure does not
    // stop the other outputs.
    int32_t fds[3] = {-1, -1, -1};
    // Also marks the descriptors opened by WriteReport: Close leaves standard error open because
    // its flag is false.
    bool sync[3] = {false, false, false};
    int32_t written = 0;  // report bytes already written

    // Writes only what was appended since the last call. Flushing after each part means a failure
    // in a later, riskier part still leaves the earlier ones written.
    void Flush() {
        for (int32_t i = 0; i < 3; ++i) {
            if (fds[i] < 0) continue;
            VSysRawWrite(fds[i], g_report + written, uint64_t(g_reportLength - written));
            if (sync[i]) VSysRawSync(fds[i]);
        }
        written = g_reportLength;
    }
    void Close() {
        for (int32_t i = 0; i < 3; ++i)
            if (fds[i] >= 0 && sync[i]) VSysRawClose(fds[i]);
    }
};

void AppendBreadcrumbs() {
    Append("Breadcrumbs (recent actions before crash):\n");
    const int32_t count = g_breadcrumbCount.load(std::memory_order_acquire);
    if (count <= 0) {
        Append("  <none>\n");
        return;
    }
    // Walks from the oldest surviving entry to the newest. With a count of 40 it starts at 8 and
    // ends at 39, so entries #9 to #40 are listed.
    for (int32_t n = count > kRingSlots ? count - kRingSlots : 0; n < count; ++n) {
        const Breadcrumb& b = g_ring[n % kRingSlots];
        const int32_t sequence = b.sequence.load(std::memory_order_acquire);
        // Zero means that a thread was still filling this slot, so its fields may be half written.
        if (sequence <= 0) continue;
        Append("  [#");
        AppendDecimal(uint64_t(sequence));
        Append(" +");
        AppendDecimal(uint64_t(b.milliseconds));
        Append("ms tid=");
        AppendDecimal(b.threadId);
        Append("] [");
        Append(b.category);
        Append("] ");
        Append(b.action);
        if (b.detail[0]) {
            Append(": ");
            Append(b.detail);
        }
        AppendChar('\n');
    }
}

// A SIGSEGV within 64 KiB of the stack pointer is taken for the guard region of an exhausted stack.
bool IsStackOverflow(const VSysFaultInfo& f) {
    if (f.signal != SIGSEGV || !f.fromKernel || !f.hasContext) return false;
    const uint64_t a = f.accessAddress, sp = f.rsp;
    return a + 65536 >= sp && a < sp + 65536;
}

void OnSignal(int32_t signal, void* info, void* context) { OVCrash::OnFatalSignal(signal, info, context); }

}  // namespace

namespace OVCrash {

// Scans the full text before any shortening, so a secret word beyond the cut still hides the whole
// text. Null or empty input gives an empty string.
void CopyRedacted(char* buffer, int32_t capacity, const char* text) {
    if (!buffer || capacity <= 0) return;
    if (!text || !text[0]) {
        buffer[0] = 0;
        return;
    }
    for (const char* word : kSecretWords) {
        if (ContainsNoCase(text, word)) {
            CopyFlat(buffer, capacity, kRedacted);
            return;
        }
    }
    CopyFlat(buffer, capacity, text);
}

// Slots are filled without a lock: take a number, zero the slot's sequence, write the fields, then
// publish the sequence. An empty action is ignored and uses no number.
void AddBreadcrumb(const char* category, const char* action, const char* detail) {
    if (!action || !action[0]) return;
    const int32_t n = g_breadcrumbCount.fetch_add(1, std::memory_order_acq_rel);
    // The number picks the slot: n = 32 returns to slot 0 and replaces entry #1 with #33.
    Breadcrumb& b = g_ring[uint32_t(n) % kRingSlots];
    // The acquire half of the exchange keeps the writes below from moving above the reset, so a
    // reader never sees the new fields under the old sequence number.
    (void)b.sequence.exchange(0, std::memory_order_acq_rel);
    b.threadId = VSysThreadCurrentId();
    const int64_t now = VSysMonotonicMs();
    // Clamped at zero, because the report prints the value as unsigned.
    b.milliseconds = now > g_installMs ? now - g_installMs : 0;
    CopyFlat(b.category, int32_t(sizeof b.category), category && category[0] ? category : "app");
    CopyRedacted(b.action, int32_t(sizeof b.action), action);
    CopyRedacted(b.detail, int32_t(sizeof b.detail), detail);
    // The release store comes last, so a reader that sees this number also sees the fields written
    // before it.
    b.sequence.store(n + 1, std::memory_order_release);
}

// Must run before a crash can be reported. The order matters: paths, the old report and the ring
// are ready before the signal handlers are set, as a signal may arrive straight after that.
void Install(const char* applicationName, const char* dataFolderName) {
    if (applicationName && applicationName[0]) CopyCut(g_appName, int32_t(sizeof g_appName), applicationName);
    VString base;
    if (dataFolderName && dataFolderName[0]) {
        base = VPathJoin(VGetAppDataDir(), VString(dataFolderName));
        (void)VMakeDir(base.Data());
    } else {
        // Without a data folder the files go beside the executable, or into the current directory
        // if that location is unknown.
        base = VGetExeDir();
        if (base.Length() == 0) base = ".";
    }
    const VString crashDir = VPathJoin(base, VString("crashes"));
    (void)VMakeDir(crashDir.Data());
    CopyCut(g_crashDir, kPathBytes, crashDir.Data());
    CopyCut(g_latestPath, kPathBytes, VPathJoin(base, VString("crash_latest.log")).Data());
    CopyCut(g_diagnosticPath, kPathBytes, VPathJoin(base, VString("diagnostic_latest.log")).Data());

    g_hasPrevious = false;
    g_previous[0] = 0;
    // Read before the handlers are set, because a new crash writes to this same path. The limit
    // leaves one byte for the terminator.
    const VString previous = VReadTextFile(VString(g_latestPath), kReportBytes - 1);
    if (previous.Length() > 0) {
        g_hasPrevious = true;
        CopyCut(g_previous, kReportBytes, previous.Data());
    }

    g_installMs = VSysMonotonicMs();
    g_utcOffset = VSysLocalUtcOffset();
    // Clears the claim of an earlier installation, otherwise OnFatalSignal would take the report
    // as already written.
    g_reportWritten.store(0);
    g_reportDone.store(0);
    g_breadcrumbCount.store(0);
    for (Breadcrumb& b : g_ring) {
        b.sequence.store(0);
        b.threadId = 0;
        b.milliseconds = 0;
        b.category[0] = b.action[0] = b.detail[0] = 0;
    }
    // The first capture may load the unwinder and allocate: do it now, not at crash time.
    VSysPrepareStackCapture();
    (void)VSetBreadcrumbHook(AddBreadcrumb);
    // Leaves at least one entry in the ring, so even a crash right after startup shows a
    // breadcrumb.
    AddBreadcrumb("init", "OVCrash::Install", g_appName);
    (void)VSysSetAltStack(g_altStack, sizeof g_altStack);
    for (int32_t signal : kFatalSignals) (void)VSysSetFatalHandler(signal, OnSignal);
    g_installed.store(1);
}

// Returns false and changes nothing when not installed. The paths, the ring and the previous
// report's text keep their contents.
bool Uninstall() {
    const bool was = g_installed.load() != 0;
    if (!was) return false;
    (void)VSetBreadcrumbHook(nullptr);
    for (int32_t signal : kFatalSignals) (void)VSysSetFatalHandler(signal, nullptr);
    g_installed.store(0);
    g_reportWritten.store(0);
    g_reportDone.store(0);
    return true;
}

bool IsInstalled() { return g_installed.load() != 0; }

const char* CrashFolderPath() { return g_crashDir; }
const char* LatestReportPath() { return g_latestPath; }

// Describes the report found at install, not a crash of the current run. "report" is an empty
// string when there was none.
VString StatusJson() {
    VString out("{\"installed\":");
    out.AppendCStr(IsInstalled() ? "true" : "false");
    out.AppendCStr(",\"hasCrash\":");
    out.AppendCStr(g_hasPrevious ? "true" : "false");
    const char* keys[] = {"app", "crashDir", "latestPath", "logPath", "report"};
    const char* values[] = {g_appName, g_crashDir, g_latestPath, g_latestPath, g_previous};
    // The bound must equal the length of both arrays, which are matched by index.
    for (int32_t i = 0; i < 5; ++i) {
        out.AppendCStr(",\"");
        out.AppendCStr(keys[i]);
        out.AppendCStr("\":\"");
        out.Append(VJsonEscape(values[i]));
        out.AppendChar('"');
    }
    out.AppendChar('}');
    return out;
}

// Forgets the previous report and deletes the latest file. Time-stamped logs and core files in the
// crash folder remain.
void ClearLatest() {
    g_hasPrevious = false;
    g_previous[0] = 0;
    // The path is empty until Install has run, and then there is nothing to delete.
    if (g_latestPath[0]) (void)VDeleteFile(g_latestPath);
}

// Looks the address up in the map text read by WriteReport. The outputs are set to "<unknown>" and
// 0 first, so an early return leaves them usable.
void ModuleNameForAddress(uint64_t address, char* buffer, int32_t capacity, uint64_t* offset) {
    *offset = 0;
    CopyCut(buffer, capacity, "<unknown>");
    if (g_mapsLength <= 0) return;
    const char* cursor = g_maps;
    VSysMapping m;
    while (VSysNextMapping(&cursor, &m)) {
        // The end of a mapping is exclusive: an address equal to m.end belongs to the next one, if
        // that is adjacent.
        if (address < m.start || address >= m.end) continue;
        if (m.pathLength == 0) return;  // anonymous memory
        const char* lineEnd = m.path + m.pathLength;
        // Keeps what follows the last slash, so "/usr/lib/libc.so.6" becomes "libc.so.6". The path
        // is bounded by its length, as it points into the map text and has no terminator of its
        // own.
        const char* name = m.path;
        for (const char* q = m.path; q < lineEnd; ++q)
            if (*q == '/') name = q + 1;
        int32_t n = 0;
        for (; name + n < lineEnd && n < capacity - 1 && n < 127; ++n) buffer[n] = name[n];
        buffer[n] = 0;
        if (n == 0) CopyCut(buffer, capacity, "<module>");
        *offset = address - m.start + m.fileOffset;
        // The offset is a position in the file rather than in memory: address 0x7234 in a mapping
        // that starts at 0x7000 with file offset 0x1000 gives 0x1234.
        return;
    }
}

// Writes in three parts, from the least to the most demanding, flushing after each. A null fault
// leaves out the exception, register and faulting-module sections. A diagnostic goes to its own
// file only, with no time-stamped log and no core file.
void WriteReport(const VSysFaultInfo* fault, const char* reason, bool diagnostic) {
    const CivilTime t = LocalTime();
    const uint32_t pid = uint32_t(VSysProcessId());
    const uint32_t tid = VSysThreadCurrentId();
    g_logPath[0] = g_dmpPath[0] = 0;
    if (!diagnostic) {
        (void)VSysRawMakeDir(g_crashDir);
        // Builds a name such as crash-20240305-070902-4321, from local time and process number.
        // Fixed-width fields make the names sort by time.
        PathAppend(g_logPath, g_crashDir);
        PathAppend(g_logPath, "/crash-");
        PathAppendDecimal(g_logPath, t.year);
        PathAppendTwoDigits(g_logPath, t.month);
        PathAppendTwoDigits(g_logPath, t.day);
        PathAppend(g_logPath, "-");
        PathAppendTwoDigits(g_logPath, t.hour);
        PathAppendTwoDigits(g_logPath, t.minute);
        PathAppendTwoDigits(g_logPath, t.second);
        PathAppend(g_logPath, "-");
        PathAppendDecimal(g_logPath, pid);
        // Copied before the endings are added, so the log and the core file share one stem.
        std::memcpy(g_dmpPath, g_logPath, kPathBytes);
        PathAppend(g_logPath, ".log");
        PathAppend(g_dmpPath, ".dmp");
    }
    Targets targets;
    targets.fds[0] = VSysRawCreate(diagnostic ? g_diagnosticPath : g_latestPath);
    targets.sync[0] = true;
    if (!diagnostic) {
        targets.fds[1] = VSysRawCreate(g_logPath);
        targets.sync[1] = true;
        // Standard error gets a copy only for processor faults; the fatal-signal report, which
        // passes no fault, goes to files alone.
        if (fault) targets.fds[2] = kVSysStandardError;
    }

    g_reportLength = 0;
    g_report[0] = 0;
    AppendRule();
    Append("Orvane Crash Diagnostic Report (OVCrash)\n");
    AppendRule();
    Append("App        : ");
    Append(g_appName);
    Append("\nTimestamp  : ");
    AppendDecimal(t.year);
    AppendChar('-');
    AppendTwoDigits(t.month);
    AppendChar('-');
    AppendTwoDigits(t.day);
    AppendChar(' ');
    AppendTwoDigits(t.hour);
    AppendChar(':');
    AppendTwoDigits(t.minute);
    AppendChar(':');
    AppendTwoDigits(t.second);
    Append("\nProcess ID : ");
    AppendDecimal(pid);
    Append(" (Thread ID: ");
    AppendDecimal(tid);
    Append(")\n");
    if (reason) {
        Append("Reason     : ");
        Append(reason);
        AppendChar('\n');
    }
    if (fault) {
        Append("Exception  : ");
        // The signal number as eight hex digits, so 11 is printed as 0x0000000B.
        AppendHex(uint64_t(uint32_t(fault->signal)), 8);
        Append(" (");
        Append(VSysSignalName(fault->signal));
        AppendChar('/');
        Append(VSysSignalCodeName(fault->signal, fault->code));
        Append(")\nFault Addr : ");
        AppendHex(fault->address, 16);
        AppendChar('\n');
        if (fault->hasAccess) {
            Append("Access Viol: ");
            // Any access code other than 0 and 1 is worded as an execute; the stack code further
            // down tests for 8.
            Append(fault->access == 0 ? "READ from " : fault->access == 1 ? "WRITE to " : "EXECUTE at ");
            AppendHex(fault->accessAddress, 16);
            AppendChar('\n');
        }
        if (fault->hasContext) {
            Append("Registers  :\n  RIP=");
            AppendHex(fault->rip, 16);
            Append(" RSP=");
            AppendHex(fault->rsp, 16);
            Append(" RBP=");
            AppendHex(fault->rbp, 16);
            Append("\n  RAX=");
            AppendHex(fault->rax, 16);
            Append(" RBX=");
            AppendHex(fault->rbx, 16);
            Append(" RCX=");
            AppendHex(fault->rcx, 16);
            Append(" RDX=");
            AppendHex(fault->rdx, 16);
            Append("\n  RSI=");
            AppendHex(fault->rsi, 16);
            Append(" RDI=");
            AppendHex(fault->rdi, 16);
            Append(" R8 =");
            AppendHex(fault->r8, 16);
            Append(" R9 =");
            AppendHex(fault->r9, 16);
            AppendChar('\n');
        }
    }
    AppendChar('\n');
    AppendBreadcrumbs();
    AppendChar('\n');
    // Fault, registers and breadcrumbs need neither the memory map nor the unwinder, so they are
    // written out before either is touched.
    targets.Flush();

    // Second part: modules and offsets of the stack.
    g_mapsLength = VSysRawReadFile("/proc/self/maps", g_maps, kMapsBytes);
    // From the interrupted context when there is one (libunwind), else from here (backtrace).
    int32_t count = VSysGuardedStackCapture(g_frames, kMaxFrames, g_signalContext);
    int32_t first = 0;
    // Falls back to the decoded signal when no fault was passed, so the trace of an abort is
    // trimmed of handler frames as well.
    const VSysFaultInfo* interrupted = fault ? fault : (g_hasInterrupted ? &g_interrupted : nullptr);
    if (interrupted && interrupted->hasContext) {
        // Start at the interrupted instruction: the frames above it are the handler's own.
        first = -1;
        // If the interrupted instruction is found at index 2, first becomes 2 and the trace starts
        // there as #00.
        for (int32_t i = 0; i < count && first < 0; ++i)
            if (uint64_t(reinterpret_cast<uintptr_t>(g_frames[i])) == interrupted->rip) first = i;
        if (first < 0) {
            // The unwinder could not step from there (a jump to an unmapped address): the
            // instruction pointer, and after a call into nowhere the return address it pushed.
            first = 0;
            count = 1;
            g_frames[0] = reinterpret_cast<void*>(uintptr_t(interrupted->rip));
            if (interrupted->hasAccess && interrupted->access == 8 && interrupted->rsp != 0) {
                g_frames[1] = *reinterpret_cast<void* const*>(uintptr_t(interrupted->rsp));
                count = 2;
            }
        } else if (count - first == 1 && first + 1 < kMaxFrames && interrupted->hasAccess &&
                   interrupted->access == 8 && interrupted->rsp != 0) {
            // An unwinder that stops at the unmapped address: the caller's return address is
            // the last thing the call pushed.
            g_frames[first + 1] = *reinterpret_cast<void* const*>(uintptr_t(interrupted->rsp));
            // Counts the added frame, so exactly two are printed: the bad target and its caller.
            // The array bound was checked in the condition.
            count = first + 2;
        }
    }
    uint64_t offset = 0;
    if (fault) {
        // The module of the faulting instruction (the fault address may be anywhere).
        ModuleNameForAddress(fault->hasContext ? fault->rip : fault->address, g_moduleName,
                             int32_t(sizeof g_moduleName), &offset);
        Append("Fault Mod  : ");
        Append(g_moduleName);
        AppendChar('+');
        AppendHex(offset, 1);
        AppendChar('\n');
    }
    Append("Stack Trace (Module + RVA):\n");
    // Raw addresses with module offsets go out before any symbol lookup, so the trace can still be
    // resolved later if that lookup fails.
    for (int32_t i = first; i < count; ++i) {
        const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(g_frames[i]));
        ModuleNameForAddress(address, g_moduleName, int32_t(sizeof g_moduleName), &offset);
        Append("  #");
        AppendTwoDigits(uint32_t(i - first));
        AppendChar(' ');
        AppendHex(address, 16);
        Append(" (");
        Append(g_moduleName);
        AppendChar('+');
        AppendHex(offset, 1);
        Append(")\n");
    }
    targets.Flush();

    // Third part: symbols, left out after a stack overflow (the loader's tables may need stack).
    const bool overflow = fault && IsStackOverflow(*fault);
    if (!overflow) {
        Append("\nSymbolic Stack Trace:\n");
        for (int32_t i = first; i < count; ++i) {
            Append("  #");
            AppendTwoDigits(uint32_t(i - first));
            AppendChar(' ');
            const char* name = nullptr;
            uint64_t displacement = 0;
            if (VSysSymbolForAddress(g_frames[i], &name, &displacement)) {
                Append(name);
                AppendChar('+');
                AppendHex(displacement, 1);
            } else {
                // Without a symbol the bare address is printed, which keeps the numbering in step
                // with the module trace above.
                AppendHex(uint64_t(reinterpret_cast<uintptr_t>(g_frames[i])), 16);
            }
            AppendChar('\n');
        }
    }
    AppendRule();
    targets.Flush();
    targets.Close();

    // The core file of a processor fault; not after a stack overflow, whose stack is all guard
    // region and recursion.
    if (!diagnostic && fault && !overflow && g_dmpPath[0] && g_signalInfo && g_signalContext)
        (void)VSysWriteCoreDump(g_dmpPath, g_signalInfo, g_signalContext,
                                g_mapsLength > 0 ? g_maps : nullptr);
}

// Both branches end in VSysRaiseDefault, so the process still dies by the original signal and its
// parent sees the true cause.
void OnFatalSignal(int32_t signal, void* info, void* context) {
    int32_t expected = 0;
    if (g_reportWritten.compare_exchange_strong(expected, 1)) {
        // Decoded into a static, since WriteReport reads it for the stack trace even when it is
        // called with a null fault.
        VSysDecodeFault(signal, info, context, &g_interrupted);
        g_hasInterrupted = true;
        g_signalInfo = info;
        g_signalContext = context;
        const VSysFaultInfo& fault = g_interrupted;
        // A fault the processor raised gets the exception report; abort() and signals sent by
        // kill or raise get the fatal-signal report.
        if (fault.fromKernel && signal != SIGABRT)
            WriteReport(&fault, IsStackOverflow(fault) ? "Stack overflow" : nullptr, false);
        else WriteReport(nullptr, kFatalReason, false);
        // Set only after the files are closed and any core file has been attempted; it releases
        // the threads waiting in the other branch.
        g_reportDone.store(1);
    } else {
        // Another thread is writing the report: let it finish (for at most five seconds) before
        // this signal ends the process.
        for (int32_t i = 0; i < 500 && g_reportDone.load() == 0; ++i) VSysSleep(10);
    }
    VSysRaiseDefault(signal);
}

}  // namespace OVCrash
