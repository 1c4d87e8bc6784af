/*
 * Runs a server program as a child process and tracks it through pid_, which is positive only
 * while there is a child to stop and reap. Start picks a port, lets the caller's command build the
 * arguments for it, spawns the program and polls until its ports accept. An early exit leads to
 * another attempt with a new port, while a failed launch or a timeout ends the start at once. Stop
 * signals the whole process group, so it relies on Launch having made the child a group leader.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vtest {

namespace {

// A port of 127.0.0.1 that was free a moment ago: bound to 0, read and released.
uint16_t ServerFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool ServerAccepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A completed connect is enough. The probe hangs up without sending a byte, so the server may
    // see several short, empty connections while it starts.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

int64_t ServerNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string ServerProcess::Find(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    // The sbin directories are searched last, so a program found through PATH wins over one of the
    // same name there.
    std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    std::stringstream stream(dirs);
    std::string dir;
    while (std::getline(stream, dir, ':')) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool ServerProcess::Launch(const std::vector<std::string>& argv) {
    const std::string program = argv.empty() ? "" : Find(argv[0]);
    if (program.empty()) {
        failure_ = "not installed: " + (argv.empty() ? std::string("(no command)") : argv[0]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_.File("server.log");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode keeps the output of earlier attempts, so the log quoted after a retry can hold
    // more than one run.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open above, because it copies descriptor 1 as it is at that moment.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group, so that a stop reaches the helpers a server forks too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's own pid, which is what lets Stop
    // address the group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        failure_ = "cannot start " + program;
        return false;
    }
    return true;
}

int ServerProcess::WaitReady() {
    const int64_t until = ServerNowMs() + kReadyTimeoutMs;
    while (ServerNowMs() < until) {
        // The extra ports are probed only after the main one accepts, and the first refusal ends
        // the round.
        bool all = ServerAccepts(port_);
        for (size_t i = 0; all && i < alsoListens_.size(); ++i) all = ServerAccepts(alsoListens_[i]);
        if (all) return 1;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has just been reaped and its id may be reused, so forgetting it keeps a
            // later Stop from signalling an unrelated group.
            pid_ = -1;
            return 0;
        }
        // Nothing announces readiness: look again shortly, within the bound above.
        poll(nullptr, 0, 5);
    }
    return -1;
}

bool ServerProcess::Start(const Command& command) {
    Stop();
    failure_.clear();
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = ServerFreePort();
        if (port_ == 0) {
            failure_ = "no free port";
            return false;
        }
        // Cleared before the command runs, since the command may call AlsoListensOn; ports from
        // the previous attempt would otherwise be waited for again.
        alsoListens_.clear();
        // A launch failure is not retried: a missing program would be just as missing on another
        // port. Launch has already set failure_.
        if (!Launch(command(port_, dir_.Path()))) return false;
        const int ready = WaitReady();
        if (ready == 1) return true;
        if (ready < 0) {
            failure_ = "port " + std::to_string(port_) + " did not accept in time; log: " + Log();
            // The server is still running after a timeout. The log was read into failure_ first,
            // so it shows the state before the stop.
            Stop();
            return false;
        }
        failure_ = "server exited; log: " + Log();
    }
    return false;
}

void ServerProcess::Stop() {
    // Besides skipping needless work, this guards the negation below: with pid_ at -1, kill(-pid_)
    // would address process 1.
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    const int64_t until = ServerNowMs() + kStopTimeoutMs;
    // Waits for the server to end without reaping it: while it is a zombie its id cannot be
    // reused, so the group kill below reaches only helpers it left behind.
    siginfo_t info{};
    // With WNOHANG, waitid returns 0 and leaves si_pid at 0 while the child is still running, so
    // that pair means keep waiting.
    while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        if (ServerNowMs() >= until) break;
        poll(nullptr, 0, 5);
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ServerProcess::Log() const {
    std::ifstream in(dir_.File("server.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string NginxConfigHead(const std::string& dir, int workerConnections) {
    std::ostringstream conf;
    // The user line is written only for root. The http block is left open for the caller to close.
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir
         << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections "
         << workerConnections << "; }\nhttp {\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    return conf.str();
}

}  // namespace vtest
