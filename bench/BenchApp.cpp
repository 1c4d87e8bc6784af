// The reader as a user meets it, against evince on the same PDF (the built-in user guide, and the
// R reference manual for the start-up): the time from starting the program to its window being
// mapped, and to the first page being drawn (the screen is sampled every few milliseconds until
// the middle of the window shows text, see PageDrawn), and
// the CPU the whole process tree (host, web and network processes)
// spends while idle with the document open, summed from /proc. Needs a display; scripts/bench
// provides one. Cases whose program is missing are skipped.
//
// The start-up cases run the two programs by turns, one start of each an iteration, so that a
// spell of load on a shared machine falls on both; the counters are the medians of each
// program's starts and the ratio of the first-page medians (ovpdf's to evince's).
//
// The idle case waits until the first page has rendered and the web engine's start-up work
// (script compilation, collections, returning memory) has died down, then reports the tree's
// CPU, the host process's and its children's shares, and how often the host's main thread
// went to sleep and was woken (voluntary context switches per second): the last is what an
// idle loop costs independent of how busy the machine is.
//   ovpdf goal: idle below 1 % of one core; first page no later than evince's (ratio 1.0 or less).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kIdleSeconds = 60;
// Measured on the user guide: the web process spends several % of a core for about 15 s after
// the window maps, the host as much while the first pages render; both settle by 20 s.
constexpr int kSettleSeconds = 20;

using Clock = std::chrono::steady_clock;

bool HaveProgram(const std::string& name) {
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// A private scratch folder with the user guide and fresh data folders.
struct Scratch {
    std::string dir;
    std::string guide;
    Scratch() {
        char pattern[] = "/tmp/ovpdf-bench.XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
        if (dir.empty()) return;
        const std::string cmd =
            std::string("'") + PDFPROBE_PROGRAM + "' samples '" + dir + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) guide = dir + "/SampleLibrary/Orvane_PDF_User_Guide.pdf";
    }
    ~Scratch() {
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

pid_t Start(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_CACHE_HOME=" + home + "/cache");
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The output of a shell command, empty when it fails.
std::string CommandOutput(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    return pclose(pipe) == 0 ? out : std::string();
}

// The id of the process's visible window, empty while it has none.
std::string MappedWindow(pid_t pid) {
    std::istringstream ids(
        CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
    std::string id, last;
    while (ids >> id) last = id;
    return last;
}

// A window that goes away while it is sampled is no fault of the sampling: X errors are ignored.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// True when the middle of the window (60 % of its width, 70 % of its height) shows a page with
// text: more than 1 % of its pixels differ from their right or lower neighbour by a quarter of
// the grey range or more. An empty page frame on a dark background has a wide spread of grey
// levels but such steps only along its border (0.14 %); a title page's few lines have 4 %, a page
// of text 10 % and more. The pixels are read straight from the display, a few milliseconds a
// sample, so that the sampling neither lags the screen nor takes the processor from the programs.
bool PageDrawn(Display* display, unsigned long window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    const int width = attributes.width, height = attributes.height;
    if (width < 10 || height < 10) return false;
    const int cropWidth = width * 6 / 10, cropHeight = height * 7 / 10;
    XImage* image = XGetImage(display, window, width * 2 / 10, height * 15 / 100, unsigned(cropWidth),
                              unsigned(cropHeight), AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<unsigned char> grey(size_t(cropWidth) * size_t(cropHeight));
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                        image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF;
    for (int y = 0; y < cropHeight; ++y) {
        const auto* row =
            reinterpret_cast<const unsigned char*>(image->data) + size_t(y) * size_t(image->bytes_per_line);
        for (int x = 0; x < cropWidth; ++x) {
            unsigned long r, g, b;
            if (direct) {
                b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            } else {
                const unsigned long p = XGetPixel(image, x, y);
                r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            }
            grey[size_t(y) * size_t(cropWidth) + size_t(x)] =
                static_cast<unsigned char>((r * 299 + g * 587 + b * 114) / 1000);
        }
    }
    XDestroyImage(image);
    long steps = 0;
    for (int y = 0; y + 1 < cropHeight; ++y)
        for (int x = 0; x + 1 < cropWidth; ++x) {
            const int p = grey[size_t(y) * size_t(cropWidth) + size_t(x)];
            if (std::abs(p - grey[size_t(y) * size_t(cropWidth) + size_t(x) + 1]) >= 64 ||
                std::abs(p - grey[size_t(y + 1) * size_t(cropWidth) + size_t(x)]) >= 64)
                ++steps;
        }
    return double(steps) > 0.01 * double(cropWidth) * double(cropHeight);
}

// The parent and utime + stime (clock ticks) of one process from /proc/<pid>/stat.
bool ReadStat(pid_t pid, pid_t* ppid, long long* ticks) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long long fields[13] = {};
    rest >> state;
    for (long long& v : fields) rest >> v;  // ppid .. stime (fields 4 to 15)
    *ppid = pid_t(fields[0]);
    *ticks = fields[10] + fields[11];
    return true;
}

// utime + stime (clock ticks) of pid alone.
long long ProcessTicks(pid_t pid) {
    pid_t ppid = 0;
    long long ticks = 0;
    return ReadStat(pid, &ppid, &ticks) ? ticks : -1;
}

// utime + stime (clock ticks) of pid and every process below it.
long long TreeTicks(pid_t root) {
    struct Proc {
        pid_t pid, ppid;
        long long ticks;
    };
    std::vector<Proc> procs;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        Proc p = {pid_t(std::atoi(e->d_name)), 0, 0};
        if (p.pid > 0 && ReadStat(p.pid, &p.ppid, &p.ticks)) procs.push_back(p);
    }
    closedir(d);
    long long sum = 0;
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const Proc& p : procs) {
            if (p.pid == tree[i]) sum += p.ticks;
            if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
    return sum;
}

// Voluntary context switches of the process's main thread: each is one sleep and one wake-up.
long long MainThreadSwitches(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::ifstream f("/proc/" + id + "/task/" + id + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atoll(line.c_str() + 24);
    return -1;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The R reference manual (2,415 pages), from r-doc-pdf.
constexpr const char* kRManual = "/usr/share/R/doc/manual/fullrefman.pdf";

// Whether the programs a case needs are there; false, with the case skipped, when not.
bool Ready(benchmark::State& state, const std::vector<std::string>& programs, const char* document) {
    if (!std::getenv("DISPLAY") || !HaveProgram("xdotool")) {
        state.SkipWithError("no display or xdotool: run through scripts/bench");
        return false;
    }
    if (document && access(document, R_OK) != 0) {
        state.SkipWithError((std::string(document) + " is missing (scripts/bootstrap dev)").c_str());
        return false;
    }
    for (const std::string& program : programs)
        if (!HaveProgram(program)) {
            state.SkipWithError((program + " is not installed (scripts/bootstrap dev)").c_str());
            return false;
        }
    return true;
}

// One start: the program is started on the document, and the times to its window being mapped
// and, unless idle, to its first page being drawn are taken; idle measures the idle CPU instead.
// The program is stopped at the end. False, with the case skipped, when something fails.
bool StartOnce(benchmark::State& state, Display* display, const std::string& program,
               const std::string& document, const std::string& home, bool idle, double* windowSeconds,
               double* pageSeconds) {
    const auto start = Clock::now();
    const pid_t pid = Start({program, document}, home);
    if (pid < 0) {
        state.SkipWithError("the program did not start");
        return false;
    }
    std::string window;
    while (window.empty() && Clock::now() - start < std::chrono::seconds(60)) {
        window = MappedWindow(pid);
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *windowSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (window.empty()) {
        Stop(pid);
        state.SkipWithError("no window within 60 s");
        return false;
    }
    if (!idle) {
        const unsigned long id = std::strtoul(window.c_str(), nullptr, 10);
        bool drawn = false;
        while (!drawn && Clock::now() - start < std::chrono::seconds(60)) {
            drawn = PageDrawn(display, id);
            if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!drawn) {
            Stop(pid);
            state.SkipWithError("no page drawn within 60 s");
            return false;
        }
        *pageSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        const long long treeBefore = TreeTicks(pid), hostBefore = ProcessTicks(pid);
        const long long switchesBefore = MainThreadSwitches(pid);
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const long long treeAfter = TreeTicks(pid), hostAfter = ProcessTicks(pid);
        const long long switchesAfter = MainThreadSwitches(pid);
        const double percentPerTick = 100.0 / double(sysconf(_SC_CLK_TCK)) / kIdleSeconds;
        const double tree = double(treeAfter - treeBefore) * percentPerTick;
        const double host = double(hostAfter - hostBefore) * percentPerTick;
        state.counters["idle_cpu_percent"] = tree;
        state.counters["host_cpu_percent"] = host;
        state.counters["children_cpu_percent"] = tree - host;
        state.counters["host_wakeups_per_s"] = double(switchesAfter - switchesBefore) / kIdleSeconds;
    }
    Stop(pid);
    return true;
}

// Start-up of ovpdf and evince by turns on one document (the user guide when null). The manual
// time of an iteration is ovpdf's time to its window.
void StartUp(benchmark::State& state, const char* document) {
    if (!Ready(state, {OVPDF_PROGRAM, "evince"}, document)) return;
    Scratch scratch;
    if (scratch.guide.empty()) {
        state.SkipWithError("pdfprobe wrote no user guide");
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("the display does not open");
        return;
    }
    XSetErrorHandler(IgnoreXError);
    const std::string path = document ? std::string(document) : scratch.guide;
    std::vector<double> oursWindow, oursPage, evinceWindow, evincePage;
    for (auto _ : state) {
        double window = 0, page = 0;
        if (!StartOnce(state, display, OVPDF_PROGRAM, path, scratch.dir, false, &window, &page)) break;
        oursWindow.push_back(window);
        oursPage.push_back(page);
        state.SetIterationTime(window);
        if (!StartOnce(state, display, "evince", path, scratch.dir, false, &window, &page)) break;
        evinceWindow.push_back(window);
        evincePage.push_back(page);
    }
    XCloseDisplay(display);
    if (oursPage.empty() || evincePage.empty()) return;
    const double page = benchsupport::Median(oursPage), evince = benchsupport::Median(evincePage);
    state.counters["window_s"] = benchsupport::Median(oursWindow);
    state.counters["evince_window_s"] = benchsupport::Median(evinceWindow);
    state.counters["first_page_s"] = page;
    state.counters["evince_first_page_s"] = evince;
    state.counters["first_page_ratio"] = page / evince;
}

void Idle(benchmark::State& state, const std::string& program) {
    if (!Ready(state, {program}, nullptr)) return;
    Scratch scratch;
    if (scratch.guide.empty()) {
        state.SkipWithError("pdfprobe wrote no user guide");
        return;
    }
    for (auto _ : state) {
        double window = 0, page = 0;
        if (!StartOnce(state, nullptr, program, scratch.guide, scratch.dir, true, &window, &page)) break;
        state.SetIterationTime(window);
    }
}

void BM_App_StartUp_Guide(benchmark::State& state) { StartUp(state, nullptr); }
void BM_App_StartUp_RManual(benchmark::State& state) { StartUp(state, kRManual); }
void BM_App_Idle60s_ovpdf(benchmark::State& state) { Idle(state, OVPDF_PROGRAM); }
void BM_App_Idle60s_evince(benchmark::State& state) { Idle(state, "evince"); }

}  // namespace

BENCHMARK(BM_App_StartUp_Guide)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_StartUp_RManual)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_Idle60s_ovpdf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_Idle60s_evince)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
