/*
 * Answers whether a host belongs to the built-in table by scanning it from the first entry to the
 * last, with no allocation and no state that changes. Contains measures the host once and compares
 * its tail with the domains in turn, folding the host's capitals as it goes. Domain gives indexed
 * access to the same table, so a caller can walk it from 0 to kEntries - 1.
 */
#include "Net/Http/VHstsPreload.h"

#include <cstring>

namespace {

struct HstsPreloadEntry {
    const char* domain;  // lower case
    int includeSubdomains;
};

// Well-known sites that serve every page over https; most of them cover their subdomains too.
constexpr HstsPreloadEntry kHstsPreloadTable[] = {
    {"google.com", 1},
    {"gmail.com", 1},
    {"youtube.com", 1},
    {"googleapis.com", 1},
    {"gstatic.com", 1},
    {"android.com", 1},
    {"chromium.org", 1},
    {"paypal.com", 1},
    {"twitter.com", 1},
    {"facebook.com", 1},
    {"fb.com", 1},
    {"instagram.com", 1},
    {"whatsapp.com", 1},
    {"messenger.com", 1},
    {"github.com", 1},
    {"githubusercontent.com", 1},
    {"gitlab.com", 1},
    {"bitbucket.org", 1},
    {"dropbox.com", 1},
    {"stripe.com", 1},
    {"cloudflare.com", 1},
    {"mozilla.org", 1},
    {"firefox.com", 1},
    {"torproject.org", 1},
    {"eff.org", 1},
    {"letsencrypt.org", 1},
    {"wikipedia.org", 1},
    {"wikimedia.org", 1},
    {"wiktionary.org", 1},
    {"wikidata.org", 1},
    {"mediawiki.org", 1},
    {"debian.org", 1},
    {"kernel.org", 1},
    {"python.org", 1},
    {"pypi.org", 1},
    {"rust-lang.org", 1},
    {"crates.io", 1},
    {"golang.org", 1},
    {"go.dev", 1},
    {"npmjs.com", 1},
    {"yarnpkg.com", 1},
    {"apache.org", 1},
    {"gnu.org", 1},
    {"fsf.org", 1},
    {"linuxfoundation.org", 1},
    {"signal.org", 1},
    {"duckduckgo.com", 1},
    {"protonmail.com", 1},
    {"proton.me", 1},
    {"tutanota.com", 1},
    {"fastmail.com", 1},
    {"keybase.io", 1},
    {"1password.com", 1},
    {"lastpass.com", 1},
    {"bitwarden.com", 1},
    {"dashlane.com", 1},
    {"yubico.com", 1},
    {"coinbase.com", 1},
    {"kraken.com", 1},
    {"bitstamp.net", 1},
    {"blockchain.com", 1},
    {"bitpay.com", 1},
    {"revolut.com", 1},
    {"transferwise.com", 1},
    {"wise.com", 1},
    {"n26.com", 1},
    {"monzo.com", 1},
    {"starlingbank.com", 1},
    {"atlassian.com", 1},
    {"slack.com", 1},
    {"zoom.us", 1},
    {"discord.com", 1},
    {"telegram.org", 1},
    {"tumblr.com", 1},
    {"medium.com", 1},
    {"wordpress.com", 1},
    {"reddit.com", 1},
    {"stackoverflow.com", 1},
    {"stackexchange.com", 1},
    {"serverfault.com", 1},
    {"superuser.com", 1},
    {"askubuntu.com", 1},
    {"archlinux.org", 1},
    {"fedoraproject.org", 1},
    {"ubuntu.com", 1},
    {"opensuse.org", 1},
    {"gentoo.org", 1},
    {"freebsd.org", 1},
    {"openbsd.org", 1},
    {"netbsd.org", 1},
    {"nixos.org", 1},
    {"mastodon.social", 1},
    {"matrix.org", 1},
    {"element.io", 1},
    {"nextcloud.com", 1},
    {"owncloud.com", 1},
    {"gitea.io", 1},
    {"codeberg.org", 1},
    {"www.apple.com", 0},
    {"icloud.com", 0},
    {"microsoft.com", 0},
    {"live.com", 0},
    {"outlook.com", 0},
    {"office.com", 0},
    {"bing.com", 0},
    {"amazon.com", 0},
    {"ebay.com", 0},
    {"netflix.com", 0},
    {"linkedin.com", 0},
    {"yahoo.com", 0},
    {"adobe.com", 0},
    {"salesforce.com", 0},
};
// Stops the build when an entry is added or removed without changing kEntries, which Domain uses
// as its bound.
static_assert(sizeof kHstsPreloadTable / sizeof kHstsPreloadTable[0] == VHstsPreload::kEntries);

// Folds ASCII letters alone and ignores the locale; digits, dots and other bytes pass unchanged.
char HstsPreloadFold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The last n bytes of host equal the lower-case domain after folding.
bool HstsPreloadTailIs(const char* host, size_t hostLength, const char* domain, size_t n) {
    // Needs n to be at most hostLength, or the pointer would start before the host; Contains
    // checks the lengths ahead of both calls.
    const char* tail = host + hostLength - n;
    for (size_t i = 0; i < n; ++i) {
        if (HstsPreloadFold(tail[i]) != domain[i]) return false;
    }
    return true;
}

}  // namespace

bool VHstsPreload::Contains(const char* host) {
    if (!host || !*host) return false;
    const size_t hostLength = std::strlen(host);
    for (const HstsPreloadEntry& entry : kHstsPreloadTable) {
        const size_t n = std::strlen(entry.domain);
        // Equal lengths make the tail the whole host, so this is the exact match, and it holds
        // whatever the subdomain flag says.
        if (hostLength == n && HstsPreloadTailIs(host, hostLength, entry.domain, n)) return true;
        // The + 2 leaves room for the dot and at least one byte ahead of it. For go.dev, n is 6:
        // a.go.dev has 8 bytes and a dot at index 1, so it matches, while .go.dev and xgo.dev have
        // 7 and fail.
        if (entry.includeSubdomains && hostLength >= n + 2 && host[hostLength - n - 1] == '.' &&
            HstsPreloadTailIs(host, hostLength, entry.domain, n))
            return true;
    }
    return false;
}

const char* VHstsPreload::Domain(int32_t index, bool* includeSubdomains) {
    if (index < 0 || index >= kEntries) return nullptr;
    // The flag is optional, and an index outside the table leaves it untouched.
    if (includeSubdomains) *includeSubdomains = kHstsPreloadTable[index].includeSubdomains != 0;
    return kHstsPreloadTable[index].domain;
}
