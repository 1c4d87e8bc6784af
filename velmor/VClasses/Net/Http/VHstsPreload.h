// The built-in list of hosts that are always reached over https: 112 lower-case domains of
// well-known sites (5 to 25 characters), 98 of which also cover their subdomains. A host matches
// an entry of its length case-insensitively, or, for an entry with subdomains, when it ends in
// "." followed by the entry.
#pragma once

#include <cstdint>

class VHstsPreload {
public:
    static constexpr int32_t kEntries = 112;

    [[nodiscard]] static bool Contains(const char* host);
    // Entry index (lower-case domain and its subdomain flag), or null outside the table.
    [[nodiscard]] static const char* Domain(int32_t index, bool* includeSubdomains);
};
