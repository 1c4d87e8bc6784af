// Command lines of the proxies the network tests run through ServerProcess on loopback:
// tinyproxy (forward proxy and CONNECT), microsocks (SOCKS5) and danted (SOCKS4 and SOCKS5).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vtest {

// extra: more configuration lines (ConnectPort, BasicAuth ...), each ending in a newline.
inline std::vector<std::string> TinyproxyCommand(uint16_t port, const std::string& dir,
                                                 const std::string& extra = "") {
    std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           << "User nobody\nGroup nogroup\nMaxClients 10\n"
                                           << extra;
    return {"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
}

inline std::vector<std::string> MicrosocksCommand(uint16_t port) {
    return {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
}

inline std::vector<std::string> DantedCommand(uint16_t port, const std::string& dir) {
    std::ofstream(dir + "/danted.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: "
                                           "none\nuser.unprivileged: nobody\n"
                                           "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                           "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
    return {"danted", "-f", dir + "/danted.conf"};
}

}  // namespace vtest
