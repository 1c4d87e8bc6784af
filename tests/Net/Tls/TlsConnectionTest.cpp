// The connection object apart from its record layer: option setters, trust anchors in every form
// the owner hands over, secrets wiped on close, reset and destruction, allocation failures, and
// session tickets filed under the trust settings that were in force.
#include "Net/Tls/VTlsTicket.h"
#include "Net/Tls/VTlsTicketCache.h"
#include "Net/Tls/TlsConnectionSupport.h"
#include "support/VFaultAllocator.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace {

using tlsconn::Bytes;
using tlsconn::TlsLink;

// One value serves both the filling and the search. A single 0xA7 in ordinary data proves nothing,
// so ConnectionHasMarker asks for a run of it.
constexpr uint8_t kConnectionMarker = 0xA7;

// Fills every secret of the connection and every buffer that may hold key material or plaintext
// with a marker, so that a wipe that misses one is found.
void ConnectionFillSecrets(VTlsConnection* c, bool buffers = true) {
    // The arrays turn into plain pointers in this list and lose their size, so each group holds
    // arrays of one length and the length is given by hand.
    for (auto* p : {c->resumptionSecret, c->offeredPsk, c->clientHandshakeSecret, c->serverHandshakeSecret,
                    c->handshakeSecret, c->clientTrafficSecret, c->serverTrafficSecret})
        std::memset(p, kConnectionMarker, VTlsConnection::kSecretSize);
    for (auto* p : {c->clientHandshakeKey, c->serverHandshakeKey, c->clientWriteKey, c->serverWriteKey,
                    c->tls12ClientKey, c->tls12ServerKey, c->x25519Private, c->p256Private})
        std::memset(p, kConnectionMarker, 32);
    for (auto* p : {c->clientHandshakeIv, c->serverHandshakeIv, c->clientWriteIv, c->serverWriteIv})
        std::memset(p, kConnectionMarker, 12);
    std::memset(c->tls12ClientSalt, kConnectionMarker, 4);
    std::memset(c->tls12ServerSalt, kConnectionMarker, 4);
    std::memset(c->mlkemPrivate, kConnectionMarker, sizeof c->mlkemPrivate);
    c->clientPrivateKey.keyType = VTlsPrivateKey::kEd25519;
    std::memset(c->clientPrivateKey.ed25519PrivateKey, kConnectionMarker, 64);
    if (!buffers) return;
    // 64 marked bytes are four times the run that the search needs, so a buffer that was only
    // partly overwritten is still recognised.
    const Bytes marked(64, kConnectionMarker);
    for (VByteBuffer* b : {&c->recordBuffer, &c->postHandshake, &c->plaintext, &c->encryptedExtensions,
                           &c->serverCertificate, &c->serverCertificateVerify, &c->serverFinished})
        b->InitFromBytes(marked.data(), uint32_t(marked.size()));
    // The counters are set to the 64 bytes just stored, so that the object looks like one stopped
    // in the middle of reading and Reset has something to take back to zero.
    c->recordBytes = 64;
    c->plaintextLength = 64;
}

// Counts 16 marker bytes in a row anywhere in the range.
bool ConnectionHasMarker(const uint8_t* p, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        run = p[i] == kConnectionMarker ? run + 1 : 0;
        if (run >= 16) return true;
    }
    return false;
}

// Looks at every block when it is freed and counts the ones still holding the marker.
class ConnectionWipeWatcher final : public VAllocator {
public:
    explicit ConnectionWipeWatcher(VAllocator* inner) : inner_(inner) {}
    // Returns the watcher and leaves the wrapped allocator alone, since the watcher only borrows
    // it.
    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t n) override { return Note(inner_->Alloc(n), n); }
    void* Calloc(int32_t c, uint64_t n) override { return Note(inner_->Calloc(c, n), uint64_t(c) * n); }
    void* Realloc(void* b, uint64_t n) override {
        // The old block has to be looked at before the call, because the inner allocator may move
        // the contents and release it. A resize therefore counts as a free, even when the block
        // would have stayed in place.
        Forget(b);
        return Note(inner_->Realloc(b, n), n);
    }
    void Free(void* b) override {
        // The contents can be read only as long as the block is still allocated, so the look comes
        // before the release.
        Forget(b);
        inner_->Free(b);
    }
    int marked = 0;
    int freed = 0;

private:
    void* Note(void* b, uint64_t n) {
        if (b) sizes_[b] = n;
        return b;
    }
    void Forget(void* b) {
        // Unknown addresses are ignored. That covers blocks older than the watcher and also null,
        // which Note never records.
        auto it = sizes_.find(b);
        if (it == sizes_.end()) return;
        ++freed;
        if (ConnectionHasMarker(static_cast<const uint8_t*>(b), size_t(it->second))) ++marked;
        sizes_.erase(it);
    }
    VAllocator* inner_;
    std::map<void*, uint64_t> sizes_;
};

// The cache lives until the process ends and is shared by all cases of
// TicketsFollowTheTrustSettings, which is why each case there has to leave it empty.
VTlsTicketCache* ConnectionTicketCache() {
    static VTlsTicketCache cache;
    return &cache;
}

// Builds a NewSessionTicket message: lifetime, an age add of 9, nonce, ticket and an empty
// extension list. With a two-byte nonce and a three-byte ticket the body is 4 + 4 + 1 + 2 + 2 + 3
// + 2 = 18 bytes, and the header is 4, 0, 0, 18. The top length byte is fixed at 0, so the body
// has to stay below 65536 bytes, and the nonce below 256.
Bytes ConnectionTicketMessage(uint32_t lifetime, const Bytes& nonce, const Bytes& ticket) {
    Bytes body = {uint8_t(lifetime >> 24),
                  uint8_t(lifetime >> 16),
                  uint8_t(lifetime >> 8),
                  uint8_t(lifetime),
                  0,
                  0,
                  0,
                  9,
                  uint8_t(nonce.size())};
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.push_back(uint8_t(ticket.size() >> 8));
    body.push_back(uint8_t(ticket.size()));
    body.insert(body.end(), ticket.begin(), ticket.end());
    body.insert(body.end(), {0, 0});
    Bytes m = {4, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

}  // namespace

TEST(TlsConnection, DefaultsAndSetters) {
    VEventLoop loop;
    VTlsConnection c(&loop);
    EXPECT_EQ(c.suiteCount, 3);
    EXPECT_EQ(c.ocspStatus, -1);
    EXPECT_TRUE(c.useSystemStore);
    EXPECT_TRUE(c.offerHybridShare);
    EXPECT_EQ(c.tls12KeyLength, 16);
    EXPECT_EQ(c.hashLength, 32);

    struct SuiteCase {
        std::vector<uint16_t> input;
        bool accepted;
        std::vector<uint16_t> kept;  // the list afterwards
    };
    // In the first row 0xC02F is dropped and the repeated 0x1302 and 0x1301 count once, so six
    // inputs leave three suites in the order of their first appearance. In the last row 0x1300 and
    // 0x1304 lie just outside the accepted values.
    const SuiteCase suiteCases[] = {
        {{0x1302, 0x1302, 0x1301, 0xC02F, 0x1303, 0x1301}, true, {0x1302, 0x1301, 0x1303}},
        {{0xC02F}, false, {0x1302, 0x1301, 0x1303}},  // keeps the previous list
        {{0x1303}, true, {0x1303}},
        {{0x1300, 0x1304, 0x1301, 0x1302, 0x1303, 0x1301}, true, {0x1301, 0x1302, 0x1303}},
    };
    // The rows run in order on one connection. The second row depends on that: it expects the list
    // that the first row left behind.
    for (const SuiteCase& sc : suiteCases) {
        EXPECT_EQ(c.SetCipherSuites(sc.input.data(), int32_t(sc.input.size())), sc.accepted);
        EXPECT_EQ(std::vector<uint16_t>(c.suites, c.suites + c.suiteCount), sc.kept);
    }
    EXPECT_FALSE(c.SetCipherSuites(nullptr, 3));

    const char* names[] = {"h2", nullptr, "http/1.1", "a", "b", "c"};
    // Set by hand so that the check below can see SetAlpnProtocols clear the result of an earlier
    // negotiation.
    c.negotiatedAlpn = "h2";
    c.SetAlpnProtocols(names, 6);
    ASSERT_EQ(c.alpnCount, 3);  // the null entry is skipped, not filled by the fifth
    EXPECT_STREQ(c.alpnProtocols[2].Data(), "a");
    EXPECT_STREQ(c.GetNegotiatedAlpn(), "");
    c.SetAlpnProtocols(nullptr, 2);
    EXPECT_EQ(c.alpnCount, 0);

    c.SetPinnedKeys("abc=;def=");
    EXPECT_STREQ(c.pinnedKeys.Data(), "abc=;def=");
    c.SetPinnedKeys(nullptr);
    EXPECT_TRUE(c.pinnedKeys.IsEmpty());
    c.SetInsecure(true);
    c.SetUseSystemStore(false);
    EXPECT_TRUE(c.insecure);
    EXPECT_FALSE(c.useSystemStore);
}

TEST(TlsConnection, TrustAnchorsInEveryForm) {
    EVP_PKEY* ecKey = tlsconn::NewKey("P-256");
    EVP_PKEY* edKey = tlsconn::NewKey("ED25519");
    const Bytes ecCert = tlsconn::SelfSigned(ecKey, "anchor one");
    const Bytes edCert = tlsconn::SelfSigned(edKey, "anchor two");
    uint8_t edPublic[32];
    size_t edLength = 32;
    EVP_PKEY_get_raw_public_key(edKey, edPublic, &edLength);
    EVP_PKEY_free(ecKey);
    EVP_PKEY_free(edKey);

    VEventLoop loop;
    VTlsConnection c(&loop);
    const std::string bundle = "notes\n" + tlsconn::PemOf(ecCert) + tlsconn::PemOf(edCert);
    EXPECT_TRUE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(bundle.data()), int32_t(bundle.size())));
    EXPECT_EQ(c.anchorCertificates.Count(), 2);
    // The same certificate is already in the bundle and is counted again, so certificates are not
    // compared with those already held. Bare keys are, as the repeated call further down shows.
    EXPECT_TRUE(c.AddTrustAnchor(ecCert.data(), int32_t(ecCert.size())));
    EXPECT_EQ(c.anchorCertificates.Count(), 3);

    // A bare key: the OID, a few bytes, then the BIT STRING header and the key.
    Bytes bare = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    bare.insert(bare.end(), edPublic, edPublic + 32);
    // The input goes on for two bytes after the key, so the key must be located by its header and
    // not by the end of the data.
    bare.insert(bare.end(), {0, 0});
    EXPECT_TRUE(c.AddTrustAnchor(bare.data(), int32_t(bare.size())));
    EXPECT_TRUE(c.AddTrustAnchor(bare.data(), int32_t(bare.size())));  // once only
    ASSERT_EQ(c.anchorKeyCount, 1);
    EXPECT_EQ(Bytes(c.anchorKeys.Data(), c.anchorKeys.Data() + 32), Bytes(edPublic, edPublic + 32));
    Bytes other = bare;
    // The prefix is 12 bytes long, so index 12 is the first byte of the key. One changed bit makes
    // it a different key, and it gets its own entry.
    other[12] ^= 1;
    EXPECT_TRUE(c.AddTrustAnchor(other.data(), int32_t(other.size())));
    EXPECT_EQ(c.anchorKeyCount, 2);

    // "-----BEGIN" beyond the first 256 bytes: not PEM, not DER, no key.
    const std::string late = std::string(300, ' ') + tlsconn::PemOf(ecCert);
    EXPECT_FALSE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(late.data()), int32_t(late.size())));
    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(broken.data()), int32_t(broken.size())));
    EXPECT_FALSE(c.AddTrustAnchor(bare.data(), 0));
    EXPECT_FALSE(c.AddTrustAnchor(nullptr, 10));
    EXPECT_EQ(c.anchorCertificates.Count(), 3);
}

TEST(TlsConnection, CloseResetAndDestructionWipeEverySecret) {
    // Reset: the options and the state the fallback keeps survive.
    {
        VEventLoop loop;
        VTlsConnection c(&loop);
        ConnectionFillSecrets(&c);
        c.established = true;
        c.hasResumptionSecret = c.pskOffered = true;
        c.writeSequence = c.readSequence = 5;
        // The TLS 1.2 counter gets a value of its own because Reset treats it differently: the two
        // counters above go to zero and this one must still be 7 afterwards.
        c.tls12WriteSequence = 7;
        c.clientPrivateKey.Wipe();  // the key record belongs to the options, which Reset keeps
        c.Reset();
        // This scans the object's own bytes and so reaches each array inside it. Buffer contents
        // are not part of the object and are checked separately below.
        EXPECT_FALSE(ConnectionHasMarker(reinterpret_cast<const uint8_t*>(&c), sizeof c));
        for (const VByteBuffer* b : {&c.recordBuffer, &c.plaintext})
            EXPECT_FALSE(ConnectionHasMarker(b->Data(), b->Size()));
        EXPECT_TRUE(c.postHandshake.IsEmpty());
        EXPECT_TRUE(c.serverCertificate.IsEmpty());
        EXPECT_EQ(c.recordBytes + c.plaintextLength, 0);
        EXPECT_EQ(c.writeSequence + c.readSequence, 0u);
        EXPECT_EQ(c.tls12WriteSequence, 7u);
        EXPECT_TRUE(c.established);
        EXPECT_FALSE(c.hasResumptionSecret || c.pskOffered);
    }
    // Close over a socket, then destruction: no block handed back still holds a marker.
    const uint32_t slot = VGetThreadAllocator();
    ConnectionWipeWatcher watcher(VRuntimeSlotAllocator(slot));
    // The watcher goes in before the link is built, so that the link's blocks are in its map, and
    // comes out only after the link is destroyed. It is a local object, so the earlier allocator
    // has to be back before this function returns.
    VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &watcher);
    {
        TlsLink link(0x1301);
        ConnectionFillSecrets(link.connection);
        link.Run([&] { link.connection->Close(); });
        EXPECT_EQ(link.connection->socket, nullptr);
        VTlsConnection* c = link.connection;
        for (auto* p : {c->clientTrafficSecret, c->serverTrafficSecret, c->clientWriteKey, c->tls12ServerKey})
            EXPECT_FALSE(ConnectionHasMarker(p, 32));
        EXPECT_TRUE(c->postHandshake.IsEmpty());
        ConnectionFillSecrets(c, false);  // secrets that arrive after Close go with the destructor
    }
    VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    // Without this check a watcher that was never asked for anything would also report zero marked
    // blocks.
    EXPECT_GT(watcher.freed, 0);
    EXPECT_EQ(watcher.marked, 0);
}

TEST(TlsConnection, AllocationFailuresFailPlainly) {
    for (int64_t successes = 0; successes < 12; ++successes) {
        SCOPED_TRACE(successes);
        TlsLink link(0x1301);
        // The record is sent before the failure scope begins, so the failures are aimed at the
        // client's calls and not at the peer that feeds it.
        link.SendRecord(23, tlsconn::Pattern(300, 1));
        Bytes got(400);
        int32_t read = 0, written = 0;
        bool anchored = false;
        const Bytes key = {0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
        Bytes bare = key;
        bare.resize(48, 0x42);
        link.Run([&] {
            vtest::VScopedAllocFailure failure(successes);
            read = link.connection->Read(got.data(), 400, 1);
            written = link.connection->Write(got.data(), 100);
            anchored = link.connection->AddTrustAnchor(bare.data(), int32_t(bare.size()));
        });
        // Read may deliver the whole record or fail. A partial count, zero or -51 would mean that
        // a failed allocation was taken for something else.
        EXPECT_TRUE(read == 300 || (read < 0 && read != -51)) << read;  // the socket's code or -1
        EXPECT_TRUE(written == -1 || written == 100) << written;
        // The key count has to agree with the return value, so a failed call may not leave an
        // entry behind.
        EXPECT_EQ(link.connection->anchorKeyCount, anchored ? 1 : 0);
    }
}

TEST(TlsConnection, TicketsAreStoredWithinTheCacheLimits) {
    struct Case {
        const char* name;
        uint16_t suite;
        uint32_t lifetime;
        Bytes ticket;
        bool stored;
    };
    // The limits are tried on both sides: 604800 seconds are exactly seven days and are accepted,
    // 604801 are not. The 4096-byte ticket is there to show that a long one is stored whole.
    const Case cases[] = {
        {"SHA-256 ticket", 0x1301, 3600, {1, 2, 3}, true},
        {"48-byte PSK", 0x1302, 604800, Bytes(4096, 7), true},
        {"lifetime 0", 0x1301, 0, {1}, false},
        {"lifetime above seven days", 0x1301, 604801, {1}, false},
        {"empty ticket", 0x1301, 60, {}, false},
    };
    const Bytes nonce = {0, 1};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        VTlsTicketCache cache;
        VEventLoop loop;
        VTlsConnection c(&loop);
        c.ticketCache = &cache;
        c.serverName = "Example.Test";
        c.port = 8443;
        c.suite = tc.suite;
        c.hashLength = tc.suite == 0x1302 ? 48 : 32;
        std::memcpy(c.resumptionSecret, tlsconn::Pattern(48, 0x61).data(), 48);
        c.hasResumptionSecret = true;
        const Bytes m = ConnectionTicketMessage(tc.lifetime, nonce, tc.ticket);
        c.HandleNewSessionTicket(m.data(), int32_t(m.size()));
        EXPECT_EQ(c.ticketStored, tc.stored);
        EXPECT_EQ(cache.Count(), tc.stored ? 1 : 0);
        if (!tc.stored) continue;
        VTlsTicket ticket;
        ASSERT_TRUE(c.TakeTicket(&ticket));
        EXPECT_EQ(Bytes(ticket.ticket.Data(), ticket.ticket.Data() + ticket.ticket.Size()), tc.ticket);
        // The expected PSK is derived separately, from the resumption secret and the ticket's
        // nonce with the label "resumption", at the length of the suite's hash: 32 bytes or 48.
        const Bytes psk = tlsconn::Tls13Kdf(tc.suite == 0x1302, c.resumptionSecret, "resumption", nonce,
                                            size_t(c.hashLength));
        EXPECT_EQ(Bytes(ticket.secret, ticket.secret + ticket.secretLength), psk);
        EXPECT_EQ(ticket.cipherSuite, tc.suite);
        EXPECT_EQ(ticket.ageAdd, 9u);
        EXPECT_EQ(cache.Count(), 0);  // offered at most once
    }
}

TEST(TlsConnection, TicketsFollowTheTrustSettings) {
    VTlsTicketCache* cache = ConnectionTicketCache();
    const Bytes m = ConnectionTicketMessage(600, {5}, {9, 9, 9});
    Bytes bare = {0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    bare.resize(48, 0x42);
    // Both connections of a case come from here, so they differ only by what storer and taker
    // change. The resumption secret keeps its initial content, because this test compares no PSK.
    auto make = [&](VEventLoop* loop) {
        auto* c = new VTlsConnection(loop);
        c->ticketCache = cache;
        c->serverName = "host.test";
        c->port = 443;
        c->hasResumptionSecret = true;
        return c;
    };
    struct Case {
        const char* name;
        std::function<void(VTlsConnection*)> storer, taker;
        bool offered;
    };
    auto none = [](VTlsConnection*) {};
    const Case cases[] = {
        {"same settings", none, none, true},
        {"insecure stores nothing", [](VTlsConnection* c) { c->SetInsecure(true); }, none, false},
        {"insecure offers nothing", none, [](VTlsConnection* c) { c->SetInsecure(true); }, false},
        {"pins offer nothing", none, [](VTlsConnection* c) { c->SetPinnedKeys("x="); }, false},
        {"required OCSP offers nothing", none, [](VTlsConnection* c) { c->requireOcsp = true; }, false},
        {"system store switched off", none, [](VTlsConnection* c) { c->SetUseSystemStore(false); }, false},
        {"an anchor added", none,
         [&](VTlsConnection* c) { EXPECT_TRUE(c->AddTrustAnchor(bare.data(), int32_t(bare.size()))); },
         false},
        {"the same anchor on both",
         [&](VTlsConnection* c) { EXPECT_TRUE(c->AddTrustAnchor(bare.data(), int32_t(bare.size()))); },
         [&](VTlsConnection* c) { EXPECT_TRUE(c->AddTrustAnchor(bare.data(), int32_t(bare.size()))); }, true},
        {"a client chain", none,
         [](VTlsConnection* c) {
             c->hasClientCertificate = true;
             c->clientChain = VByteBuffer::FromBytes("\x30\x03\x02\x01\x01", 5);
         },
         false},
        {"another port", none, [](VTlsConnection* c) { c->port = 444; }, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        VEventLoop loop;
        VTlsConnection* first = make(&loop);
        tc.storer(first);
        first->HandleNewSessionTicket(m.data(), int32_t(m.size()));
        // The first connection is gone before the second exists, so a ticket that turns up later
        // can only have come from the cache.
        delete first;
        VTlsConnection* second = make(&loop);
        tc.taker(second);
        VTlsTicket ticket;
        EXPECT_EQ(second->TakeTicket(&ticket), tc.offered);
        delete second;
        // Whatever was not taken is cleared for the next case.
        VTlsConnection* sweep = make(&loop);
        // The sweep uses the storer's settings, because the ticket is filed under those. With the
        // taker's settings it could miss the ticket, and the next case would start with a cache
        // that is not empty.
        tc.storer(sweep);
        (void)sweep->TakeTicket(&ticket);
        delete sweep;
        EXPECT_EQ(cache->Count(), 0);
    }
}
