// The crash reporter: crashme dies in a child process in each way a program can, and the report
// and core file it leaves are checked (the core with gdb, readelf and addr2line); then a next start
// offers, parses and clears that report. Every way of dying also runs in a crashme built without
// sanitizers, where glibc's allocator is in charge and crashme's forwarders catch any allocation.
#include "Apps/OVPDF/shell/OVCrash.h"

#include "Base/Log/VBreadcrumb.h"
#include "Base/Path/VPath.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Forks a child that becomes crashme with its folders inside a temporary directory, waits for its
// death and gathers the signal or exit code, the report files, the core file and standard error
// into one record. The table-driven test compares that record with a row of expectations and
// passes rows that name a function on to the external tools. The fixture tests instead install the
// reporter in the test process itself, over files that a child left or the test wrote, so they
// change process-wide state that has to be undone after each test.
struct CrashRun {
    int signal = 0;     // the signal the child died of, 0 when it exited
    int exitCode = -1;  // its exit code when it exited
    std::string latest;
    std::string log;  // the one timestamped report
    int logCount = 0;
    mode_t logMode = 0;
    std::string dump;  // path of the one ".dmp", empty when none
    int dumpCount = 0;
    mode_t dumpMode = 0;
    std::string err;  // its standard error
};

// The crashme programs: the one of this build, and in a sanitizer build the one without.
struct Crashme {
    const char* path;
    bool plain;  // no sanitizer: glibc's allocator, allocation forwarders armed
};

std::vector<Crashme> Programs() {
#if defined(__SANITIZE_ADDRESS__)
    // Not plain, so rows that need glibc's allocator are skipped for this program and run only in
    // the extra one added below.
    std::vector<Crashme> programs = {{CRASHME_PATH, false}};
#else
    std::vector<Crashme> programs = {{CRASHME_PATH, true}};
#endif
#if defined(CRASHME_PLAIN_PATH)
    programs.push_back({CRASHME_PLAIN_PATH, true});
#endif
    return programs;
}

// A file that cannot be read gives an empty string, just like an empty file, so a missing report
// shows up as a failed text check in the caller.
std::string ReadText(const std::string& path) {
    vtest::Bytes bytes;
    if (!vtest::ReadFile(path, bytes)) return std::string();
    return std::string(bytes.begin(), bytes.end());
}

// Runs crashme with its home and XDG folders inside dir.
CrashRun RunCrashme(const vtest::TempDir& dir, const std::string& mode, const std::string& appName = "",
                    const char* program = CRASHME_PATH) {
    CrashRun run;
    const std::string errPath = dir.File("stderr.txt");
    const pid_t pid = fork();
    // What follows up to the exec happens after the fork, so the environment, the core limit and
    // the redirection touch the child only and the test process keeps its own.
    if (pid == 0) {
        setenv("HOME", dir.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.File("cache").c_str(), 1);
        // The address sanitizer can install its own handlers for these signals. With them off, the
        // signal reaches crashme's reporter, which is what the test is about.
        setenv("ASAN_OPTIONS",
               "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0",
               1);
        mkdir(dir.File("config").c_str(), 0700);
        const struct rlimit noCore = {0, 0};
        // A limit of zero keeps the kernel from writing a core file of its own beside the one the
        // reporter makes.
        setrlimit(RLIMIT_CORE, &noCore);
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 survives the exec, so crashme's standard error lands in the file that is
        // read back at the end.
        if (fd >= 0) dup2(fd, 2);
        std::vector<const char*> argv = {program, mode.c_str()};
        if (!appName.empty()) argv.push_back(appName.c_str());
        // execv finds the end of the argument list by this null pointer. The other pointers borrow
        // from the parameters, which live until the exec replaces the process.
        argv.push_back(nullptr);
        execv(program, const_cast<char* const*>(argv.data()));
        // Reached only when the exec fails. _exit skips the exit handlers and stream buffers
        // copied from the test process, and the parent sees exit code 127 with signal 0.
        _exit(127);
    }
    int status = 0;
    // When the fork or the wait fails, the defaults go back: signal 0, exit code -1 and zero
    // counts, which the callers' checks on the signal reject.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
    // Without extra wait options the child has either been killed or has exited, so one of the two
    // fields is set and the other keeps its default.
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    const std::string base = dir.File("config") + "/OVPDF";
    run.latest = ReadText(base + "/crash_latest.log");
    // A missing folder leaves both counts at 0. With several matches the text, mode and path
    // belong to the last entry read, and readdir promises no order, so a caller has to check that
    // the count is 1 before relying on them.
    if (DIR* d = opendir((base + "/crashes").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: crash-1.log counts, while crash_latest.log would not, because of its
            // underscore.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 &&
                name.rfind("crash-", 0) == 0) {
                ++run.logCount;
                const std::string path = base + "/crashes/" + name;
                run.log = ReadText(path);
                struct stat st;
                // The mask drops the file type bits, leaving a value that can be compared with
                // 0600.
                if (stat(path.c_str(), &st) == 0) run.logMode = st.st_mode & 0777;
            }
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) {
                ++run.dumpCount;
                run.dump = base + "/crashes/" + name;
                struct stat st;
                if (stat(run.dump.c_str(), &st) == 0) run.dumpMode = st.st_mode & 0777;
            }
        }
        closedir(d);
    }
    run.err = ReadText(errPath);
    return run;
}

struct CrashCase {
    const char* mode;
    int signal;
    std::vector<const char*> lines;   // each must appear in the report
    std::vector<const char*> absent;  // none may appear
    // Kept apart from the dump expectation because the recursion row is a fault that is reported
    // on standard error and yet leaves no dump.
    bool exception;                   // the report of a processor fault (also on standard error)
    // This is the innermost function, which may differ from the one searched for in the report:
    // the thread row looks for crashme_thread in the text but expects gdb and addr2line to name
    // crashme_null_write.
    const char* dumpFunction;         // the function gdb's backtrace of the ".dmp" names; null: no dump
    bool plainOnly;                   // needs glibc's allocator (no sanitizer)
};

// Shared by the rows that die of SIGABRT. The text names a whole group of signals, so the signal
// itself is checked through the wait status.
const char* const kFatalReason = "Reason     : Fatal signal (SIGABRT/SIGSEGV/SIGFPE/SIGILL)\n";

// The patterns are substrings, each searched from the start of the report, so their order in a row
// is not checked. Those that end in +0x stop before an offset that changes with the build. The
// number after Exception is the signal number: 0x0000000B is 11, SIGSEGV, just as 4 is SIGILL and
// 8 is SIGFPE.
std::vector<CrashCase> Cases() {
    return {
        {"null-write",
         SIGSEGV,
         {"Exception  : 0x0000000B (SIGSEGV/SEGV_MAPERR)\n", "Access Viol: WRITE to 0x0000000000000000\n",
          "Fault Addr : 0x0000000000000000\n", "Fault Mod  : ", "  RIP=0x", "crashme_null_write+0x",
          "Symbolic Stack Trace:\n"},
         {"Reason"},
         true,
         "crashme_null_write",
         false},
        {"null-read",
         SIGSEGV,
         {"(SIGSEGV/SEGV_MAPERR)", "Access Viol: READ from 0x0000000000000000\n"},
         {},
         true,
         "crashme_null_read",
         false},
        {"jump-null",
         SIGSEGV,
         {"Access Viol: EXECUTE at 0x0000000000000000\n", "  #00 0x0000000000000000 (<unknown>+0x0)\n",
          "  #01 crashme_jump_null+0x"},
         {"OnFatalSignal"},
         true,
         "crashme_jump_null",
         false},
        {"abort",
         SIGABRT,
         {kFatalReason, "Stack Trace (Module + RVA):\n"},
         {"Exception  :", "Registers"},
         false,
         nullptr,
         false},
        {"stack-smash", SIGABRT, {kFatalReason}, {"Exception  :"}, false, nullptr, false},
        {"recursion",
         SIGSEGV,
         {"Reason     : Stack overflow\n", "(SIGSEGV/SEGV_", "(crashme"},
         {"Symbolic"},
         true,
         nullptr,
         false},
        {"trap",
         SIGILL,
         {"Exception  : 0x00000004 (SIGILL/ILL_ILLOPN)\n", "crashme_trap+0x"},
         {"Access Viol"},
         true,
         "crashme_trap",
         false},
        {"div-zero",
         SIGFPE,
         {"Exception  : 0x00000008 (SIGFPE/FPE_INTDIV)\n", "crashme_div_zero+0x"},
         {},
         true,
         "crashme_div_zero",
         false},
        {"thread",
         SIGSEGV,
         {"Access Viol: WRITE to 0x0000000000000000\n", "crashme_thread+0x"},
         {},
         true,
         "crashme_null_write",
         false},
        // Under the address sanitizer a double free is the sanitizer's report, not the C library's abort.
        {"double-free", SIGABRT, {kFatalReason}, {}, false, nullptr, true},
    };
}

// Standard output comes first, which the addr2line check needs because it expects the function
// name at the very start. Appending standard error makes a tool's complaint visible in the failure
// message.
std::string Output(const vtest::ToolResult& result) {
    return std::string(result.out.begin(), result.out.end()) + result.err;
}

// The ".dmp" of a fault is a core file: readelf lists its notes, gdb's backtrace names the
// function that faulted, and addr2line names it from the report's "Fault Mod" offset.
void CheckDump(const CrashCase& c, const CrashRun& run, const char* program) {
    // A failed ASSERT leaves only this function, and the caller goes on with its next case. Unless
    // there is exactly one dump, run.dump is empty or an arbitrary one of several.
    ASSERT_EQ(run.dumpCount, 1);
    EXPECT_EQ(run.dumpMode, mode_t(0600));
    // One call gives both the ELF header, whose type line holds the CORE text, and the list of
    // notes.
    const std::string notes = Output(vtest::RunTool({"readelf", "-n", "-h", run.dump}));
    for (const char* note :
         {"CORE (Core file)", "NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE"})
        EXPECT_NE(notes.find(note), std::string::npos) << note << "\n" << notes;
    // -nx keeps personal gdb start-up files out, and -iex runs its command before the program is
    // loaded, so gdb does not go to a debuginfod server for symbols.
    const std::string bt = Output(vtest::RunTool(
        {"gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex", "bt", program, run.dump}));
    // gdb writes a frame as "name (...)" or, with the C++ unit's debug information, "name() (...)".
    EXPECT_TRUE(bt.find(std::string(c.dumpFunction) + " (") != std::string::npos ||
                bt.find(std::string(c.dumpFunction) + "() (") != std::string::npos)
        << bt;
    // Anything other than SIGSEGV and SIGILL is taken for SIGFPE, so a new row with a dump and
    // another signal needs its own branch here.
    EXPECT_NE(bt.find(std::string("Program terminated with signal ") + (c.signal == SIGSEGV  ? "SIGSEGV"
                                                                        : c.signal == SIGILL ? "SIGILL"
                                                                                             : "SIGFPE")),
              std::string::npos)
        << bt;
    const std::string& r = run.latest;
    const size_t mod = r.find("Fault Mod  : crashme");
    if (mod == std::string::npos) return;  // a jump to an address outside every module
    const size_t plus = r.find("+0x", mod);
    ASSERT_NE(plus, std::string::npos) << r;
    // Takes the text after the plus sign up to the line's end. For "+0x1234" with the plus at 40,
    // the newline is at 47, so 47 - 40 - 1 = 6 characters from 41 give "0x1234".
    const std::string offset = r.substr(plus + 1, r.find('\n', plus) - plus - 1);
    const std::string line = Output(vtest::RunTool({"addr2line", "-f", "-e", program, offset}));
    // With -f the function name is the first line. The newline in the pattern rejects a longer
    // name that merely begins the same way.
    EXPECT_EQ(line.rfind(std::string(c.dumpFunction) + "\n", 0), 0u) << offset << "\n" << line;
}

TEST(CrashReport, EachWayOfDyingLeavesItsReport) {
    VTEST_REQUIRE_TOOL("gdb");
    VTEST_REQUIRE_TOOL("readelf");
    VTEST_REQUIRE_TOOL("addr2line");
    for (const Crashme& program : Programs()) {
        for (const CrashCase& c : Cases()) {
            if (c.plainOnly && !program.plain) continue;
            SCOPED_TRACE(std::string(c.mode) + " in " + program.path);
            // A new folder for each case keeps the counts at one; a shared one would collect the
            // reports of earlier cases.
            vtest::TempDir dir;
            const CrashRun run = RunCrashme(dir, c.mode, "", program.path);
            // Checked apart from the signal so that an allocation inside the reporter is named as
            // the cause, and does not appear only as an unexpected signal 0.
            EXPECT_NE(run.exitCode, 97) << "the report writer allocated";
            EXPECT_EQ(run.signal, c.signal);
            // The checks on log and logMode mean something only for a single report. Unlike a
            // failure inside CheckDump, this one ends the whole test with its remaining cases.
            ASSERT_EQ(run.logCount, 1);
            EXPECT_EQ(run.log, run.latest);
            EXPECT_EQ(run.logMode, mode_t(0600));
            const std::string& r = run.latest;
            EXPECT_EQ(r.rfind(std::string(80, '=') + "\nOrvane Crash Diagnostic Report (OVCrash)\n", 0), 0u)
                << r;
            EXPECT_NE(r.find("App        : crashme\n"), std::string::npos);
            EXPECT_NE(r.find("[#1 +"), std::string::npos);
            EXPECT_NE(r.find("] [init] OVCrash::Install: crashme\n"), std::string::npos) << r;
            // The last 81 characters are the 80 signs and the newline. The size is unsigned, so a
            // shorter report is compared whole, as subtracting would wrap around.
            EXPECT_EQ(r.substr(r.size() > 81 ? r.size() - 81 : 0), std::string(80, '=') + "\n");
            for (const char* line : c.lines) EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
            for (const char* line : c.absent) EXPECT_EQ(r.find(line), std::string::npos) << line << "\n" << r;
            // Standard error carries the report of a processor fault only.
            EXPECT_EQ(run.err.find("Orvane Crash Diagnostic Report") != std::string::npos, c.exception)
                << run.err;
            if (c.dumpFunction != nullptr) CheckDump(c, run, program.path);
            else EXPECT_EQ(run.dumpCount, 0);
        }
    }
}

TEST(CrashReport, BreadcrumbsAreTheLast32RedactedAndCut) {
    vtest::TempDir dir;
    // Longer than the report keeps: the first 63 characters are expected, and a run of 64 must not
    // occur anywhere in it.
    const std::string name(70, 'N');
    const CrashRun run = RunCrashme(dir, "crumbs", name);
    ASSERT_EQ(run.signal, SIGSEGV);
    const std::string& r = run.latest;
    EXPECT_NE(r.find("App        : " + std::string(63, 'N') + "\n"), std::string::npos) << r;
    EXPECT_EQ(r.find(std::string(64, 'N')), std::string::npos);
    // 40 breadcrumbs (the install's own first): 9 to 40, oldest first.
    EXPECT_EQ(r.find("[#8 +"), std::string::npos);
    size_t at = 0;
    // Each search starts at the previous match, so the loop proves the order as well as the
    // presence. With 40 breadcrumbs and 32 kept, 40 - 32 = 8 is the last number dropped.
    for (int n = 9; n <= 40; ++n) {
        const size_t next = r.find("[#" + std::to_string(n) + " +", at);
        ASSERT_NE(next, std::string::npos) << n << "\n" << r;
        at = next;
    }
    EXPECT_NE(r.find("] [pdf] open: {...<sensitive-fields-redacted>...}\n"), std::string::npos) << r;
    EXPECT_NE(r.find("] [pdf] long: " + std::string(159, 'x') + "\n"), std::string::npos) << r;
    EXPECT_EQ(r.find(std::string(160, 'x')), std::string::npos);
}

TEST(CrashReport, RedactionKeywords) {
    char out[64];
    // Containing "key" is not enough: monkey and x-api-key pass, while the quoted key of the JSON
    // text and API_KEY are redacted. Nor are whole words required, as spinner shows.
    const struct {
        const char* text;
        bool redacted;
    } cases[] = {{"x-api-key", false}, {"my API_KEY is", true}, {"{\"key\":1}", true}, {"monkey", false},
                 {"Bearer abc", true}, {"spinner", true},       {"plain", false},      {"a\r\nb", false}};
    for (const auto& c : cases) {
        OVCrash::CopyRedacted(out, sizeof out, c.text);
        // Comparing with the flag catches both mistakes, a keyword that slips through and harmless
        // text that is redacted.
        EXPECT_EQ(std::string(out) == "{...<sensitive-fields-redacted>...}", c.redacted) << c.text;
    }
    // Carriage return and line feed each become one space, so the text stays on one line and keeps
    // its length.
    OVCrash::CopyRedacted(out, sizeof out, "a\r\nb");
    EXPECT_STREQ(out, "a  b");
    // The size includes the closing null, so 10 leaves nine characters, and the marker itself is
    // cut to fit.
    OVCrash::CopyRedacted(out, 10, "password");
    EXPECT_STREQ(out, "{...<sens");
}

class CrashNextStart : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so neither the reporter nor the folder
    // override reaches the next test. The results are dropped because a test may already have
    // uninstalled, and Uninstall then returns false.
    void TearDown() override {
        (void)OVCrash::Uninstall();
        (void)VSetAppDataDirOverride(nullptr);
    }
};

TEST_F(CrashNextStart, PreviousReportIsOfferedParsedAndCleared) {
    VTEST_REQUIRE_TOOL("python3");
    vtest::TempDir dir;
    const CrashRun run = RunCrashme(dir, "null-write");
    ASSERT_EQ(run.signal, SIGSEGV);
    // The same folder that the child had as XDG_CONFIG_HOME, so that this process finds the report
    // the child left there.
    ASSERT_TRUE(VSetAppDataDirOverride(dir.File("config").c_str()));
    OVCrash::Install("OVPDF", "OVPDF");
    EXPECT_TRUE(OVCrash::IsInstalled());
    const VString json = OVCrash::StatusJson();
    // A real JSON parser does the checking, and list(d) fixes the order of the keys too. A failed
    // assert gives a non-zero exit code. Writing the report back out lets the test compare it with
    // the child's text, which shows that the escaping loses nothing.
    const std::string check =
        "import json,sys\n"
        "d=json.load(sys.stdin)\n"
        "assert list(d)==['installed','hasCrash','app','crashDir','latestPath','logPath','report'], list(d)\n"
        "assert d['installed'] is True and d['hasCrash'] is True and d['app']=='OVPDF'\n"
        "assert d['latestPath']==d['logPath'] and d['latestPath'].endswith('/OVPDF/crash_latest.log')\n"
        "assert d['crashDir'].endswith('/OVPDF/crashes')\n"
        "sys.stdout.write(d['report'])\n";
    const vtest::ToolResult parsed =
        vtest::RunTool({"python3", "-c", check}, vtest::Bytes(json.Data(), json.Data() + json.Length()));
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << json.Data();
    EXPECT_EQ(std::string(parsed.out.begin(), parsed.out.end()), run.latest);

    OVCrash::ClearLatest();
    // The file on disk and the status are checked separately, since either could be cleared
    // without the other.
    EXPECT_NE(access(OVCrash::LatestReportPath(), F_OK), 0);
    EXPECT_NE(std::string(OVCrash::StatusJson().Data()).find("\"hasCrash\":false"), std::string::npos);
    EXPECT_TRUE(OVCrash::Uninstall());
    EXPECT_FALSE(OVCrash::Uninstall());
}

TEST_F(CrashNextStart, OnlyReportsUpTo16383BytesAreOffered) {
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    ASSERT_EQ(mkdir(dir.File("OVPDF").c_str(), 0700), 0);
    const std::string latest = dir.File("OVPDF/crash_latest.log");
    // The largest size accepted, one byte more, and an empty file. Each turn overwrites the same
    // file and ends with Uninstall, so that the next Install looks at the new content.
    for (const size_t size : {size_t(16383), size_t(16384), size_t(0)}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(vtest::WriteFile(latest, std::string(size, 'r')));
        OVCrash::Install("OVPDF", "OVPDF");
        const std::string json = OVCrash::StatusJson().Data();
        EXPECT_NE(json.find(size == 16383 ? "\"hasCrash\":true" : "\"hasCrash\":false"), std::string::npos);
        (void)OVCrash::Uninstall();
    }
}

TEST_F(CrashNextStart, InstallIsTheBreadcrumbSink) {
    vtest::TempDir dir;
    ASSERT_TRUE(VSetAppDataDirOverride(dir.Path().c_str()));
    OVCrash::Install(nullptr, "OVPDF");
    // The setter returns the hook it replaces, so setting the same function again reads the
    // current hook without changing it. The last check uses this too: null there means that
    // Uninstall had removed it.
    EXPECT_EQ(VSetBreadcrumbHook(OVCrash::AddBreadcrumb), &OVCrash::AddBreadcrumb);
    EXPECT_TRUE(OVCrash::Uninstall());
    EXPECT_EQ(VSetBreadcrumbHook(nullptr), nullptr);
}

}  // namespace
