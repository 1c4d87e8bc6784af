// The reader as a user meets it, against evince on the same PDF (the built-in user guide, and the
// R reference manual for the start-up): the time from starting the program to its window being
// mapped, and to the first page being drawn (counter first_page_s: the screen is sampled until the
// middle of the window shows text, see PageDrawn), and
// the CPU the whole process tree (host, web and network processes)
// spends while idle with the document open, summed from /proc. Needs a display; scripts/bench
// provides one. Cases whose program is missing are skipped.
//
// The idle case waits until the first page has rendered and the web engine's start-up work
// (script compilation, collections, returning memory) has died down, then reports the tree's
// CPU, the host process's and its children's shares, and how often the host's main thread
// went to sleep and was woken (voluntary context switches per second): the last is what an
// idle loop costs independent of how busy the machine is.
//   ovpdf goal: idle below 1 % of one core.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The bytes a shell command writes, empty when it fails.
std::string CommandBytes(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : std::string();
}

// True when the middle of the window (60 % of its width, 70 % of its height) shows a page with
// text: more than 1 % of its pixels differ from their right or lower neighbour by a quarter of
// the grey range or more. An empty page frame on a dark background has a wide spread of grey
// levels but such steps only along its border (0.14 %); a title page's few lines have 4 %, a page
// of text 10 % and more.
bool PageDrawn(const std::string& window) {
    const std::string size = CommandOutput("xdotool getwindowgeometry " + window + " 2>/dev/null");
    const size_t at = size.find("Geometry: ");
    if (at == std::string::npos) return false;
    int width = 0, height = 0;
    if (std::sscanf(size.c_str() + at + 10, "%dx%d", &width, &height) != 2 || width < 10 || height < 10)
        return false;
    const int cropWidth = width * 6 / 10, cropHeight = height * 7 / 10;
    char crop[96];
    std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", cropWidth, cropHeight, width * 2 / 10, height * 15 / 100);
    const std::string grey = CommandBytes("import -window " + window + " -crop " + crop +
                                          " -colorspace gray -depth 8 gray:- 2>/dev/null");
    if (grey.size() != size_t(cropWidth) * size_t(cropHeight)) return false;
    const auto* pixels = reinterpret_cast<const unsigned char*>(grey.data());
    long steps = 0;
    for (int y = 0; y + 1 < cropHeight; ++y)
        for (int x = 0; x + 1 < cropWidth; ++x) {
            const int p = pixels[y * cropWidth + x];
            if (std::abs(p - pixels[y * cropWidth + x + 1]) >= 64 ||
                std::abs(p - pixels[(y + 1) * cropWidth + x]) >= 64)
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

// One run: start, wait for the window and the first page, or measure idle CPU.
void Run(benchmark::State& state, const std::string& program, bool idle, const char* document = nullptr) {
    if (!std::getenv("DISPLAY") || !HaveProgram("xdotool") || !HaveProgram("import")) {
        state.SkipWithError("no display, xdotool or import (imagemagick): run through scripts/bench");
        return;
    }
    if (document && access(document, R_OK) != 0) {
        state.SkipWithError((std::string(document) + " is missing (scripts/bootstrap dev)").c_str());
        return;
    }
    if (!HaveProgram(program)) {
        state.SkipWithError((program + " is not installed (scripts/bootstrap dev)").c_str());
        return;
    }
    Scratch scratch;
    if (scratch.guide.empty()) {
        state.SkipWithError("pdfprobe wrote no user guide");
        return;
    }
    double firstPage = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t pid = Start({program, document ? std::string(document) : scratch.guide}, scratch.dir);
        if (pid < 0) {
            state.SkipWithError("the program did not start");
            return;
        }
        std::string window;
        while (window.empty() && Clock::now() - start < std::chrono::seconds(60)) {
            window = MappedWindow(pid);
            if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double startup = std::chrono::duration<double>(Clock::now() - start).count();
        if (window.empty()) {
            Stop(pid);
            state.SkipWithError("no window within 60 s");
            return;
        }
        if (!idle) {
            bool drawn = false;
            while (!drawn && Clock::now() - start < std::chrono::seconds(60)) {
                drawn = PageDrawn(window);
                if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!drawn) {
                Stop(pid);
                state.SkipWithError("no page drawn within 60 s");
                return;
            }
            firstPage += std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (idle) {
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
        state.SetIterationTime(startup);
    }
    if (!idle) state.counters["first_page_s"] = firstPage / double(state.iterations());
}

void BM_App_StartToWindow_ovpdf(benchmark::State& state) { Run(state, OVPDF_PROGRAM, false); }
void BM_App_StartToWindow_evince(benchmark::State& state) { Run(state, "evince", false); }
void BM_App_StartToWindow_RManual_ovpdf(benchmark::State& state) {
    Run(state, OVPDF_PROGRAM, false, kRManual);
}
void BM_App_StartToWindow_RManual_evince(benchmark::State& state) { Run(state, "evince", false, kRManual); }
void BM_App_Idle60s_ovpdf(benchmark::State& state) { Run(state, OVPDF_PROGRAM, true); }
void BM_App_Idle60s_evince(benchmark::State& state) { Run(state, "evince", true); }

}  // namespace

BENCHMARK(BM_App_StartToWindow_ovpdf)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_StartToWindow_evince)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_StartToWindow_RManual_ovpdf)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_StartToWindow_RManual_evince)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_Idle60s_ovpdf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_App_Idle60s_evince)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
