// Application data of an established connection against OpenSSL's ciphers on the server end:
// records at the size limits, split anywhere, alerts and their results, post-handshake messages
// split across records, KeyUpdate in both directions, and the records the connection writes.
#include "Net/Tls/VTlsTicketCache.h"
#include "Net/Tls/TlsConnectionSupport.h"

#include <gtest/gtest.h>

namespace {

using tlsconn::Bytes;
using tlsconn::TlsLink;

// The three TLS 1.3 suites under test by their code points: AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305.
constexpr uint16_t kRecordIoSuites[] = {0x1301, 0x1302, 0x1303};

// Puts the four-byte handshake header, type and 24-bit length, in front of the body. A 32-byte
// body of type 20 starts 20, 0, 0, 32.
Bytes RecordIoMessage(uint8_t type, const Bytes& body) {
    Bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

}  // namespace

TEST(TlsRecordIo, OpensRecordsOfEverySuiteAndAnswersAlerts) {
    for (uint16_t suite : kRecordIoSuites) {
        SCOPED_TRACE(suite);
        TlsLink link(suite);
        const Bytes full = tlsconn::Pattern(16384, 3);
        // Read must pass over this record without returning, because a result of 0 is how it
        // reports close_notify.
        link.SendRecord(23, {});                        // empty: skipped
        link.SendRecord(21, {1, 90});                   // user_canceled: ignored
        // The padding comes to 239 bytes: 16384 of content, 1 type byte, 239 of padding and the
        // 16-byte tag make 16640, the body limit of a TLS 1.3 record.
        link.SendRecord(23, full, 16640 - 16385 - 16);  // the largest record body there is
        link.SendRecord(23, {'h', 'i'});
        link.SendRecord(21, {1, 0});
        Bytes got;
        EXPECT_EQ(link.Read(&got), 16384);
        EXPECT_EQ(got, full);
        EXPECT_EQ(link.Read(&got), 2);
        EXPECT_EQ(link.Read(&got), 0);  // close_notify
        EXPECT_TRUE(link.connection->closed);
        // After close_notify has been reported once as 0, a further Read gives -1, so a caller can
        // tell the orderly end from reading on after it.
        EXPECT_EQ(link.Read(&got), -1);
    }
}

TEST(TlsRecordIo, ReadResultsOfBrokenStreams) {
    // One broken stream: what the server end sends, then the results of two Reads in a row. Alerts
    // and bad post-handshake messages give -51 at first; broken framing, a failed tag or an ended
    // stream give -1 both times.
    struct Case {
        const char* name;
        std::function<void(TlsLink&)> send;
        int32_t first, second;
    };
    const Case cases[] = {
        {"fatal alert",
         [](TlsLink& l) {
             l.SendRecord(21, {2, 40});
         },
         -51, -1},
        {"end of stream", [](TlsLink& l) { l.EndStream(); }, -1, -1},
        {"header only",
         [](TlsLink& l) {
             // The header promises 40 body bytes and the stream ends before the first of them.
             l.Send({23, 3, 3, 0, 40});
             l.EndStream();
         },
         -1, -1},
        // One byte above the limit: refused from the header, the body is never awaited.
        {"record too long",
         [](TlsLink& l) {
             // 0x4101 is 16641 against the limit of 16640. The stream is left open here, so a
             // reader that waited for the body would run into its time-out instead of returning
             // -1.
             l.Send({23, 3, 3, 0x41, 0x01});
         },
         -1, -1},
        {"empty record body",
         [](TlsLink& l) {
             // A protected record holds at least a type byte and a tag, so a body of length zero
             // cannot be opened.
             l.Send({23, 3, 3, 0, 0});
         },
         -1, -1},
        {"bad tag",
         [](TlsLink& l) {
             // Sealed by hand rather than through SendRecord, so that one bit of the tag can be
             // flipped before the record goes out.
             Bytes r = tlsconn::Seal13(l.server, 23, {1, 2, 3});
             r.back() ^= 1;
             l.Send(r);
         },
         -1, -1},
        // The record opener itself refuses inner types other than 21 to 23.
        {"unknown inner type", [](TlsLink& l) { l.SendRecord(24, {1}); }, -1, -1},
        {"handshake message of another type",
         [](TlsLink& l) { l.SendRecord(22, RecordIoMessage(20, Bytes(32, 1))); }, -51, -1},
        {"KeyUpdate body of two bytes",
         [](TlsLink& l) {
             // The header and the length agree here; the message is refused because a KeyUpdate
             // body is exactly one byte.
             l.SendRecord(22, RecordIoMessage(24, {0, 0}));
         },
         -51, -1},
        {"KeyUpdate value 2", [](TlsLink& l) { l.SendRecord(22, RecordIoMessage(24, {2})); }, -51, -1},
        {"message body above 1 MiB",
         [](TlsLink& l) {
             // 0x0FFFFD is 1048573, and with the four header bytes the message would take 1048577,
             // one more than 1 MiB. The header alone is enough for the refusal; no body follows.
             l.SendRecord(22, {4, 0x0F, 0xFF, 0xFD});
         },
         -51, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case, since a broken stream leaves the connection unusable for the
        // next one.
        TlsLink link(0x1301);
        c.send(link);
        Bytes got;
        EXPECT_EQ(link.Read(&got), c.first);
        if (c.first == -51) {
            // A fatal alert closes the connection; a broken message does not, the owner does.
            EXPECT_EQ(link.connection->closed, std::string(c.name) == "fatal alert");
            // Plays the owner's part, so that the second Read meets a closed connection and gives
            // the -1 of the table.
            link.connection->closed = true;
        }
        EXPECT_EQ(link.Read(&got), c.second);
    }
}

TEST(TlsRecordIo, RecordSplitAtEveryByteIsReadWhole) {
    TlsLink probe(0x1301);
    // Sealed once on the probe link and sent on other links below. This holds because every link
    // built for the suite starts with the same keys and sequence number.
    const Bytes record = tlsconn::Seal13(probe.server, 23, {'a', 'b', 'c'});
    // Cuts 1 to 4 fall inside the five-byte header, the later ones at its end, in the ciphertext
    // or in the tag.
    for (size_t cut = 1; cut < record.size(); ++cut) {
        SCOPED_TRACE(cut);
        TlsLink link(0x1301);
        link.Send(Bytes(record.begin(), record.begin() + long(cut)));
        Bytes got;
        EXPECT_EQ(link.Read(&got, 100, 1), -2);  // the rest has not come: a time-out keeps what arrived
        link.Send(Bytes(record.begin() + long(cut), record.end()));
        EXPECT_EQ(link.Read(&got), 3);
        EXPECT_EQ(got, Bytes({'a', 'b', 'c'}));
    }
}

TEST(TlsRecordIo, SmallReadsDrainOneRecordWithoutTheSocket) {
    TlsLink link(0x1303);
    const Bytes data = tlsconn::Pattern(100, 9);
    link.SendRecord(23, data);
    Bytes all, got;
    for (int i = 0; i < 10; ++i) {
        // The first Read opens the record of 100 bytes; the other nine are served from the
        // plaintext the connection holds.
        ASSERT_EQ(link.Read(&got, 10), 10);
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, data);
    // Position and length both go back to zero with the last byte handed out, so the next Read
    // turns to the socket for a new record.
    EXPECT_EQ(link.connection->plaintextPos, 0);
    EXPECT_EQ(link.connection->plaintextLength, 0);
    EXPECT_EQ(link.Read(&got, 10, 1), -2);  // nothing left in the record, nothing on the wire
}

TEST(TlsRecordIo, PostHandshakeMessageSplitAcrossRecords) {
    VTlsTicketCache cache;
    // A NewSessionTicket body: lifetime 0x0E10, which is 3600 seconds, four bytes of age offset, a
    // one-byte nonce, the three-byte ticket and an empty extension list.
    const Bytes ticketBody = {0, 0, 0x0E, 0x10, 1, 2, 3, 4, 1, 7, 0, 3, 't', 'k', 't', 0, 0};
    const Bytes message = RecordIoMessage(4, ticketBody);
    // Whole after the second half: the ticket is stored and the data behind it is read.
    {
        TlsLink link(0x1301);
        // Cache, secret flag, host and port are set before any record arrives. The second block
        // does without them because its message is never completed.
        link.connection->ticketCache = &cache;
        link.connection->hasResumptionSecret = true;
        link.connection->serverName = "example.test";
        link.connection->port = 443;
        // Six bytes are the whole header and two bytes of the body: the length is known, but the
        // message has to wait for the next record.
        link.SendRecord(22, Bytes(message.begin(), message.begin() + 6));
        link.SendRecord(22, Bytes(message.begin() + 6, message.end()));
        link.SendRecord(23, {'x'});
        Bytes got;
        // The ticket is handled inside Read and not returned; the one byte is the 'x' behind it.
        EXPECT_EQ(link.Read(&got), 1);
        EXPECT_TRUE(link.connection->ticketStored);
        // A leftover in this buffer would mark a message as unfinished, and application data is
        // refused while one is.
        EXPECT_TRUE(link.connection->postHandshake.IsEmpty());
        EXPECT_EQ(cache.Count(), 1);
    }
    // Application data between the halves breaks the protocol.
    {
        TlsLink link(0x1301);
        // This time the cut falls inside the header, so not even the message length is known when
        // the data record comes.
        link.SendRecord(22, Bytes(message.begin(), message.begin() + 2));
        link.SendRecord(23, {'x'});
        Bytes got;
        EXPECT_EQ(link.Read(&got), -51);
    }
}

TEST(TlsRecordIo, KeyUpdateMovesTheServerKeysAndAnswersARequest) {
    for (uint16_t suite : kRecordIoSuites) {
        // 0 announces the sender's new keys and nothing more; 1 also asks the receiver to update
        // its own sending keys.
        for (uint8_t request : {0, 1}) {
            SCOPED_TRACE(testing::Message() << suite << " request " << int(request));
            TlsLink link(suite);
            // Goes out under the first keys, so the first Read shows that they hold until the
            // KeyUpdate has been taken in.
            link.SendRecord(23, {'a'});
            link.SendRecord(22, RecordIoMessage(24, {request}));
            link.server.Update();  // everything after the KeyUpdate is sealed under the next keys
            link.SendRecord(23, {'b'});
            Bytes got;
            EXPECT_EQ(link.Read(&got), 1);
            EXPECT_EQ(link.Read(&got), 1);
            EXPECT_EQ(got, Bytes({'b'}));
            // The count restarts with the new keys: 'b' was record 0 under them, which leaves 1.
            // Without the restart the three records would have made it 3.
            EXPECT_EQ(link.connection->readSequence, 1u);

            Bytes wire;
            // The wire is looked at after this Write, so the test fixes the order of answer and
            // data, not the moment the answer is sent.
            link.Run([&] { EXPECT_EQ(link.connection->Write(reinterpret_cast<const uint8_t*>("c"), 1), 1); });
            wire = link.Received();
            uint8_t type = 0;
            Bytes content;
            if (request == 1) {
                // The answer must still open under the old client keys; the test's copy moves on
                // after it. Its last byte is 0, because an answer that requested an update in turn
                // would go back and forth without end.
                ASSERT_TRUE(tlsconn::Open13(link.client, &wire, &type, &content));
                EXPECT_EQ(type, 22);
                EXPECT_EQ(content, Bytes({24, 0, 0, 1, 0}));
                link.client.Update();
            }
            ASSERT_TRUE(tlsconn::Open13(link.client, &wire, &type, &content));
            EXPECT_EQ(type, 23);
            EXPECT_EQ(content, Bytes({'c'}));
            // For request 0 this also shows that no KeyUpdate was sent in reply.
            EXPECT_TRUE(wire.empty());
        }
    }
}

TEST(TlsRecordIo, WriteSplitsIntoRecordsOfAtMost16384) {
    TlsLink link(0x1302);
    const Bytes data = tlsconn::Pattern(40000, 5);
    int32_t written = 0;
    Bytes wire;
    link.Run([&] {
        written = link.connection->Write(data.data(), int32_t(data.size()));
        link.connection->Close();
    });
    EXPECT_EQ(written, 40000);
    wire = link.Received();
    Bytes all;
    std::vector<size_t> sizes;
    uint8_t type = 0;
    Bytes content;
    // 40000 bytes fill two records of 16384 and leave 7232 for the third.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tlsconn::Open13(link.client, &wire, &type, &content));
        EXPECT_EQ(type, 23);
        sizes.push_back(content.size());
        all.insert(all.end(), content.begin(), content.end());
    }
    EXPECT_EQ(sizes, std::vector<size_t>({16384, 16384, 7232}));
    EXPECT_EQ(all, data);
    ASSERT_TRUE(tlsconn::Open13(link.client, &wire, &type, &content));  // close_notify from Close
    EXPECT_EQ(type, 21);
    EXPECT_EQ(content, Bytes({1, 0}));
    EXPECT_TRUE(wire.empty());
    Bytes got;
    // Close ends both directions on this side: Write and Read refuse even a single byte.
    EXPECT_EQ(link.connection->Write(data.data(), 1), -1);
    EXPECT_EQ(link.connection->Read(got.data(), 1, 0), -1);
}

TEST(TlsRecordIo, Tls12RecordsAndAlerts) {
    // With the second argument true, the link takes an AES key length in bytes where the TLS 1.3
    // links take a suite.
    for (int keyLength : {16, 32}) {
        SCOPED_TRACE(keyLength);
        struct Case {
            Bytes alert;
            int32_t result;
        };
        // The level decides before the description: description 0 is an orderly close as a warning
        // and an error at level 2.
        for (const Case& c : {Case{{1, 0}, 0}, Case{{2, 0}, -51}, Case{{2, 20}, -51}}) {
            TlsLink link(keyLength, true);
            const Bytes data = tlsconn::Pattern(16384, 1);
            // A reference, so that each seq++ moves the link's own counter. The number goes into
            // the protection of the record, and one used twice or left out would fail the tag.
            uint64_t& seq = link.tls12ServerSequence;
            link.Send(
                tlsconn::Seal12(link.tls12ServerKey, link.tls12ServerSalt, seq++, 21, {1, 100}));  // warning
            link.Send(
                tlsconn::Seal12(link.tls12ServerKey, link.tls12ServerSalt, seq++, 22, {1, 2, 3}));  // skipped
            link.Send(tlsconn::Seal12(link.tls12ServerKey, link.tls12ServerSalt, seq++, 23, data));
            link.Send(tlsconn::Seal12(link.tls12ServerKey, link.tls12ServerSalt, seq++, 21, c.alert));
            Bytes got;
            EXPECT_EQ(link.Read(&got), 16384);
            EXPECT_EQ(got, data);
            EXPECT_EQ(link.Read(&got), c.result);
            EXPECT_EQ(link.Read(&got), -1);
        }
        TlsLink link(keyLength, true);
        link.Run([&] {
            EXPECT_EQ(link.connection->Write(reinterpret_cast<const uint8_t*>("hello"), 5), 5);
            link.connection->Close();
        });
        Bytes wire = link.Received();
        uint8_t type = 0;
        Bytes content;
        // The sequence number is given by hand: the data must be record 0 and the close_notify
        // record 1 of this direction.
        ASSERT_TRUE(tlsconn::Open12(link.tls12ClientKey, link.tls12ClientSalt, 0, &wire, &type, &content));
        EXPECT_EQ(type, 23);
        EXPECT_EQ(content, Bytes({'h', 'e', 'l', 'l', 'o'}));
        ASSERT_TRUE(tlsconn::Open12(link.tls12ClientKey, link.tls12ClientSalt, 1, &wire, &type, &content));
        EXPECT_EQ(type, 21);
        EXPECT_EQ(content, Bytes({1, 0}));
    }
}

TEST(TlsRecordIo, PlainRecordsAndReadExact) {
    // 18432 is 16384 + 2048, or 0x4800, the longest body WritePlainRecord takes.
    TlsLink link(0x1301);
    const Bytes body = tlsconn::Pattern(18432, 2);
    link.Run([&] {
        EXPECT_TRUE(link.connection->WritePlainRecord(22, body.data(), int32_t(body.size())));
        EXPECT_TRUE(link.connection->WritePlainRecord(21, nullptr, 0));
        // The length is one more than the body holds, so the refusal has to come before the bytes
        // are read.
        EXPECT_FALSE(link.connection->WritePlainRecord(22, body.data(), 18433));
    });
    Bytes wire = link.Received();
    // Two headers and one body: the refused call has put nothing on the wire.
    ASSERT_EQ(wire.size(), 5 + body.size() + 5);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), Bytes({22, 3, 3, 0x48, 0x00}));
    EXPECT_EQ(Bytes(wire.end() - 5, wire.end()), Bytes({21, 3, 3, 0, 0}));

    // Bytes beyond the wanted count stay in the buffer; the end of the stream is reported as 0.
    link.Send(tlsconn::Pattern(5000, 4));
    link.EndStream();
    link.Run([&] {
        VByteBuffer buffer;
        // 7 is a marker that shows whether ReadExact sets last. held counts the bytes in the
        // buffer and is carried from one call to the next.
        int32_t held = 0, last = 7;
        EXPECT_TRUE(VTlsConnection::ReadExact(link.connection->socket, &buffer, &held, 3000, 0, &last));
        // One receive may bring more than was asked for, so anything from 3000 to 5000 is right
        // here.
        EXPECT_GE(held, 3000);
        // last is 0 after this success and after the end of the stream below; the return value
        // tells the two apart.
        EXPECT_EQ(last, 0);
        // The wanted count is a total that includes the bytes already held. 5000 of 6000 can be
        // had, so the call fails but keeps what came.
        EXPECT_FALSE(VTlsConnection::ReadExact(link.connection->socket, &buffer, &held, 6000, 0, &last));
        EXPECT_EQ(held, 5000);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + held), tlsconn::Pattern(5000, 4));
    });
}
