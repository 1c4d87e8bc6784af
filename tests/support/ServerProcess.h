// A server program run by a test on 127.0.0.1: it gets a free port, its arguments and any
// configuration file (in its own TempDir) are made for that port, it is ready once the port
// accepts connections, and it is stopped with SIGTERM, then SIGKILL, and reaped. One server
// usually serves a whole test suite.
#pragma once

#include "support/TestSupport.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

// Skips the current test when the server program is not installed.
#define VTEST_REQUIRE_SERVER(name)                                                                           \
    if (::vtest::ServerProcess::Find(name).empty()) GTEST_SKIP() << "server " << (name) << " is not installed"

class ServerProcess {
public:
    // The command line (program first) for port; it may write a configuration file into dir.
    // Called once more with a new port when the server exits before accepting (the port was
    // taken meanwhile).
    using Command = std::function<std::vector<std::string>(uint16_t port, const std::string& dir)>;

    static constexpr int kStartAttempts = 3;
    static constexpr int kReadyTimeoutMs = 10000;
    static constexpr int kStopTimeoutMs = 3000;

    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The program's path in PATH, /usr/sbin or /sbin; "" when it is not installed.
    static std::string Find(const std::string& program);

    // Starts the server; true once its port, and every port the command named with AlsoListensOn,
    // accept. On failure Failure() says why.
    [[nodiscard]] bool Start(const Command& command);
    // Called from the command: the server listens on these ports too, so it is ready only once
    // they accept. A server that cannot bind one of them (taken meanwhile by another program) may
    // accept on its first port for a while before it gives up; waiting for all of them turns that
    // into an exit, and Start tries again with new ports.
    void AlsoListensOn(std::vector<uint16_t> ports) { alsoListens_ = std::move(ports); }
    // SIGTERM to the server's process group, SIGKILL when it has not ended in kStopTimeoutMs,
    // then reaps it. Does nothing when nothing runs.
    void Stop();

    uint16_t Port() const { return port_; }
    const std::string& Dir() const { return dir_.Path(); }
    const std::string& Failure() const { return failure_; }
    // What the server wrote to its standard output and error so far.
    std::string Log() const;

private:
    [[nodiscard]] bool Launch(const std::vector<std::string>& argv);
    // 1 ready, 0 the server exited, -1 timed out.
    int WaitReady();

    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::vector<uint16_t> alsoListens_;
    std::string failure_;
};

// The start of an nginx configuration for a foreground test server in dir: the user (root when
// the test runs as root), one worker, pid file and error log in dir, the events block, and
// "http {" with the temporary paths in dir. The caller writes the rest of the http block.
std::string NginxConfigHead(const std::string& dir, int workerConnections);

}  // namespace vtest
