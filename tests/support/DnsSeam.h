// A scripted forward lookup and clock for the resolver tests: names answer with the addresses
// set for them (in that order, repeats and all) or fail, every call is counted, and a gate can
// hold lookups on the worker until the test lets them go. Nothing reaches a name server.
#pragma once

#include "Async/VAddrInfo.h"
#include "Async/VDnsResolver.h"

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vtest {

class DnsSeam {
public:
    // Puts the seams in place with an empty script, a clock at 1000 ms and an empty cache.
    static void Install() {
        State& s = Get();
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.answers.clear();
            s.calls.clear();
            s.total = 0;
            s.finished = 0;
            s.hold = false;
        }
        s.now.store(1000);
        VDnsResolver::SetLookupForTesting(&Lookup);
        VDnsResolver::SetClockForTesting(&Now);
        VDnsResolver::ClearCacheForTesting();
    }
    static void Remove() {
        Hold(false);
        VDnsResolver::SetLookupForTesting(nullptr);
        VDnsResolver::SetClockForTesting(nullptr);
        VDnsResolver::ClearCacheForTesting();
    }

    // Each text is an IP literal, optionally with ":port" after an IPv4 one (an IPv6 literal with
    // an embedded IPv4 part has more colons and no port); "" is an empty record.
    static void Answer(const std::string& name, const std::vector<std::string>& texts) {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.answers[name] = texts;
    }
    static int Calls(const std::string& name) {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        const auto it = s.calls.find(name);
        return it == s.calls.end() ? 0 : it->second;
    }
    static int TotalCalls() {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        return s.total;
    }
    // Lookups waiting at the gate now.
    static int Blocked() {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        return s.blocked;
    }
    static void Hold(bool on) {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.hold = on;
        s.changed.notify_all();
    }
    static void Advance(uint64_t milliseconds) { Get().now.fetch_add(milliseconds); }

    // Exit hooks of the process-exit test.
    static void ReleaseAtExit() {
        std::fputs("released; ", stderr);
        Hold(false);
    }
    static void ReportAtExit() {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.mutex);
        std::fprintf(stderr, "lookups finished %d\n", s.finished);
    }

    static std::string Text(const VSocketAddress& a) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a.kind == VSocketAddress::kKindIpv4) inet_ntop(AF_INET, a.address, text, sizeof text);
        else if (a.kind == VSocketAddress::kKindIpv6) inet_ntop(AF_INET6, a.address, text, sizeof text);
        return text;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::vector<std::string>> answers;
        std::map<std::string, int> calls;
        int total = 0;
        int blocked = 0;
        int finished = 0;
        bool hold = false;
        std::atomic<uint64_t> now{1000};
    };
    static State& Get() {
        static State state;
        return state;
    }
    static uint64_t Now() { return Get().now.load(); }

    static VAddrInfoNode* Lookup(const char* host, uint16_t port, int32_t) {
        State& s = Get();
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.calls[host];
        ++s.total;
        ++s.blocked;
        s.changed.wait(lock, [&s] { return !s.hold; });
        --s.blocked;
        VAddrInfoNode* head = nullptr;
        VAddrInfoNode** tail = &head;
        const auto it = s.answers.find(host);
        if (it != s.answers.end()) {
            for (const std::string& text : it->second) {
                auto* node = new VAddrInfoNode;
                const size_t colon = text.find(':');
                const bool withPort = colon != std::string::npos && text.find('.') != std::string::npos &&
                                      text.find(':', colon + 1) == std::string::npos;
                const std::string literal = withPort ? text.substr(0, colon) : text;
                node->address = VSocketAddress::ParseLiteral(literal.c_str(), port);
                if (withPort) node->address.port = uint16_t(std::stoi(text.substr(colon + 1)));
                *tail = node;
                tail = &node->next;
            }
        }
        ++s.finished;
        return head;
    }
};

}  // namespace vtest
