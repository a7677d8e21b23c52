// HTCP over real UDP sockets on loopback: the answers to TST queries (the
// miss answer byte for byte, a hit's DETAIL with the measured route to the
// origin, access by icp_access), the datagrams that are dropped and the
// server going on, the queries of a round to an HTCP neighbour and the
// answers that reach the selection or are dropped (wrong message id, reused
// slot, not an HTCP neighbour), and a query too large to send. Packets are
// built and read here from the wire layout, independently of the module.
#include "peering/htcp.h"

#include <gtest/gtest.h>

#include "lib/rfc1123.h"
#include "tests/unit/netdb_test_setup.h"
#include "tests/unit/peering_test_setup.h"

namespace {

// Network byte order, high byte first: be16(300) gives 0x01 0x2C. Only the low 16 bits survive, so
// a larger value is cut silently; be32 uses this to take the low half of its argument.
std::string be16(size_t v)
{
    return std::string{(char)((v >> 8) & 0xFF), (char)(v & 0xFF)};
}
std::string be32(uint32_t v)
{
    return be16(v >> 16) + be16(v & 0xFFFF);
}
// The length prefix counts the text alone, not its own two bytes. An empty string thus becomes two
// zero bytes, and a text above 65535 bytes would get a wrong prefix.
std::string countstr(const std::string &s)
{
    return be16(s.size()) + s;
}

// A packet: OPCODE low and RESPONSE high nibble, RR 0x80, F1 0x40.
// data_len / pkt_len < 0: the real lengths.
std::string packet(int opcode, int response, int rr, int f1, uint32_t msg_id, const std::string &op,
                   int data_len = -1, int pkt_len = -1)
{
    // DATA LENGTH covers the 8-byte data header plus the op data, but not the 2-byte AUTH that
    // follows. A given data_len changes just the number written, so the bytes sent stay the same
    // and the field can be made to lie.
    std::string data = be16(data_len < 0 ? 8 + op.size() : (size_t)data_len);
    data += (char)((opcode & 0x0F) | (response << 4));
    data += (char)((rr ? 0x80 : 0) | (f1 ? 0x40 : 0));
    data += be32(msg_id) + op;
    // LENGTH counts the whole datagram: 4 bytes of header, DATA, and 2 of AUTH. With 31 bytes of
    // op data, DATA is 39 bytes and LENGTH is 45. The AUTH block holds nothing but its own length,
    // 2.
    std::string p = be16(pkt_len < 0 ? 4 + data.size() + 2 : (size_t)pkt_len) + std::string(2, '\0') + data + be16(2);
    return p;
}
std::string specifier(const std::string &method, const std::string &uri, const std::string &version = "1.0",
                      const std::string &hdrs = "")
{
    return countstr(method) + countstr(uri) + countstr(version) + countstr(hdrs);
}

// Fields keep -1 until they are read from a packet, so a comparison with a real value fails when
// the packet was too short. msg_id starts at 0 and can't show this.
struct Decoded {
    int length = -1, major = -1, minor = -1, data_len = -1, opcode = -1, response = -1, rr = -1, f1 = -1;
    uint32_t msg_id = 0;
    std::vector<std::string> texts; // the COUNTSTRs of the op data
    int auth = -1;
};

// Reads a packet by fixed offsets without rejecting bad ones: under 12 bytes nothing is filled in,
// and a wrong length just leaves texts or auth unset. The tests compare the length with the real
// size themselves.
Decoded decode(const std::string &b)
{
    Decoded d;
    // The step through unsigned char stops bytes from 0x80 up being sign-extended, which would
    // spoil the shifts below where char is signed.
    auto u = [&](size_t i) { return (unsigned)(unsigned char)b[i]; };
    if (b.size() < 12)
        return d;
    d.length = (int)(u(0) << 8 | u(1));
    d.major = (int)u(2);
    d.minor = (int)u(3);
    d.data_len = (int)(u(4) << 8 | u(5));
    d.opcode = (int)(u(6) & 0x0F);
    d.response = (int)(u(6) >> 4);
    d.rr = (u(7) & 0x80) ? 1 : 0;
    d.f1 = (u(7) & 0x40) ? 1 : 0;
    d.msg_id = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
    size_t off = 12;
    // DATA starts at offset 4, so a data_len of 14 ends it at 18. Three empty COUNTSTRs then sit
    // at 12, 14 and 16, and AUTH is read at 18.
    const size_t end = 4 + (size_t)d.data_len;
    // Each turn needs room for a length prefix inside DATA, and DATA must lie inside the packet. A
    // text length that runs too far is clipped by substr and moves off past the end, which stops
    // the loop.
    while (off + 2 <= end && end <= b.size()) {
        size_t l = u(off) << 8 | u(off + 1);
        d.texts.push_back(b.substr(off + 2, l));
        off += 2 + l;
    }
    if (end + 2 <= b.size())
        d.auth = (int)(u(end) << 8 | u(end + 1));
    return d;
}

/* Replies a query round delivered. */
struct Delivered {
    struct Got {
        peer *p;
        int proto;
        int hit;
        uint32_t msg_id;
        int age;
    };
    std::vector<Got> got;
    // The callback handed to neighborsUdpPing, with the Delivered object as its data pointer. It
    // copies the values out of the reply, so the tests don't hold on to the reply or its headers
    // after the call.
    static void cb(peer *p, int, protocol_t proto, void *reply, void *data)
    {
        htcpReplyData *r = (htcpReplyData *)reply;
        ((Delivered *)data)->got.push_back({p, (int)proto, r->hit, r->msg_id, httpHeaderGetInt(&r->hdr, HDR_AGE)});
    }
};

// Each test gets a running HTCP server on its own loopback port and a client socket to query it
// with. Access rules are left to the test, which must set icp_access before it expects an answer.
class Htcp : public PeeringTest {
  protected:
    uint16_t htcp_port = 0;
    FakeIcpPeer client;

    void SetUp() override
    {
        PeeringTest::SetUp();
        // Many tests recognise an outcome by its log line, so this level must be high enough for
        // those messages to be written.
        debugLevels[31] = 3;
        // The probe socket finds a free port and is closed before htcpInit() so that the server
        // can bind it. Its fd is set to -1 because the system may give the same number to the next
        // socket opened.
        FakeIcpPeer probe;
        htcp_port = probe.port;
        close(probe.fd);
        probe.fd = -1;
        Config.Port.htcp = htcp_port;
        htcpInit();
        ASSERT_GE(htcpInSocket, 0);
        // One socket serves both directions, so queries leave from the port at which the tests
        // later send the answers.
        ASSERT_EQ(htcpInSocket, htcpOutSocket);
    }
    void TearDown() override
    {
        htcpCloseSockets();
        EXPECT_EQ(htcpInSocket, -1);
        EXPECT_EQ(htcpOutSocket, -1);
        Config.Port.htcp = 0;
        PeeringTest::TearDown();
    }

    // Sends one datagram and runs the event loop until something comes back or msec has passed. An
    // empty result means silence for that whole time. Callers that index the result at once rely
    // on an answer having come.
    std::vector<std::string> ask(const std::string &datagram, int msec = 300)
    {
        client.sendTo(htcp_port, datagram);
        std::vector<std::string> got;
        runUntil([&] {
            receiveRaw(client, &got);
            return !got.empty();
        }, nullptr, msec);
        return got;
    }
    static void receiveRaw(FakeIcpPeer &f, std::vector<std::string> *out)
    {
        char buf[65536];
        ssize_t n;
        // Takes everything queued and stops at the first recv error, which on an idle socket
        // requires it to be non-blocking. An empty datagram returns 0 and is still recorded. The
        // buffer is larger than any UDP payload, so nothing is truncated.
        while ((n = recv(f.fd, buf, sizeof(buf), 0)) >= 0)
            out->push_back(std::string(buf, (size_t)n));
    }
    void allowAll() { aclTestAccess("icp_access allow all", &Config.icp_access); }

    // A public entry for url with known times. Nothing is appended: the
    // tests have no cache directory to swap out to.
    StoreEntry *cached(const char *url)
    {
        request_flags f = null_request_flags;
        f.cachable = 1;
        // The entry is stored for GET and then made public so that a query can find it by URL. The
        // caller ends its use with storeUnlockObject().
        StoreEntry *e = storeCreateEntry(url, url, f, METHOD_GET);
        storeSetPublicKey(e);
        // Five seconds old, which is what the Age header in a hit's answer is checked against.
        e->timestamp = currentSeconds - 5;
        e->lastmod = 900000000;
        e->expires = 1900000000;
        return e;
    }
};

const unsigned char MISS_ANSWER[20] = {0x00, 0x14, 0x00, 0x00, 0x00, 0x0E, 0x11, 0x80, 0x00, 0x00,
                                       0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};

TEST_F(Htcp, MissAnswerIsTheLayoutsTwentyBytes)
{
    allowAll();
    // The explicit size is needed because the packet holds zero bytes, at which a plain C string
    // would end.
    const std::string fixture((const char *)MISS_ANSWER, sizeof(MISS_ANSWER));
    auto got = ask(packet(HTCP_TST, 0, 0, 1, 1, specifier("GET", "http://nowhere.example/")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], fixture);
    // The builder gives the same bytes.
    htcpOpParams op = {};
    op.opcode = HTCP_TST;
    op.rr = RR_RESPONSE;
    op.response = 1;
    op.msg_id = 1;
    size_t len = 0;
    char *pkt = htcpBuildPacket(&op, &len);
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(std::string(pkt, len), fixture);
    xfree(pkt);
    // Only TST is built.
    op.opcode = HTCP_SET;
    EXPECT_EQ(htcpBuildPacket(&op, &len), nullptr);
}

TEST_F(Htcp, HitAnswerCarriesAgeAndEntityTimes)
{
    allowAll();
    StoreEntry *e = cached("http://origin.example/held");
    const struct {
        const char *name;
        std::string method;
        int response;
    } cases[] = {
        {"hit", "GET", 0},
        {"method names are case-insensitive", "get", 0},
        {"another method's object", "HEAD", 1},
        {"an unknown method", "FETCH", 1},
    };
    // A fresh id for each query ties every answer to its own question, so a late answer to an
    // earlier case would fail the msg_id check.
    uint32_t id = 100;
    for (const auto &c : cases) {
        auto got = ask(packet(HTCP_TST, 0, 0, 1, ++id, specifier(c.method, "http://origin.example/held")));
        ASSERT_EQ(got.size(), 1u) << c.name;
        Decoded d = decode(got[0]);
        EXPECT_EQ(d.length, (int)got[0].size()) << c.name;
        EXPECT_EQ(d.opcode, HTCP_TST);
        EXPECT_EQ(d.rr, 1);
        EXPECT_EQ(d.f1, 0);
        EXPECT_EQ(d.msg_id, id);
        EXPECT_EQ(d.response, c.response) << c.name;
        EXPECT_EQ(d.auth, 2);
        ASSERT_EQ(d.texts.size(), 3u) << c.name;
        if (c.response == 0) {
            // The clock may pass into the next second between storing the entry and answering, so
            // an age of 6 is accepted too.
            EXPECT_TRUE(d.texts[0] == "Age: 5\r\n" || d.texts[0] == "Age: 6\r\n") << d.texts[0];
            const std::string exp = rfc1123Format(1900000000);
            const std::string lmt = rfc1123Format(900000000);
            EXPECT_EQ(d.texts[1], "Expires: " + exp + "\r\nLast-Modified: " + lmt + "\r\n");
            EXPECT_EQ(d.texts[2], "") << "no measured route to the origin";
        } else {
            EXPECT_EQ(d.texts, (std::vector<std::string>{"", "", ""})) << c.name;
        }
    }
    // The measured route from here to the object's origin goes along.
    netdbTestRestart();
    // A round trip of 40 ms over 3 hops. The answer gives the time in seconds, hence 0.040000, and
    // ends with the hop count.
    netdbTestMeasure("10.1.2.3", {40}, 3);
    StoreEntry *measured = cached("http://10.1.2.3/page");
    Decoded m = decode(ask(packet(HTCP_TST, 0, 0, 1, 8, specifier("GET", "http://10.1.2.3/page")))[0]);
    ASSERT_EQ(m.texts.size(), 3u);
    EXPECT_EQ(m.texts[2], "Cache-to-Origin: 10.1.2.3 1 0.040000 3\r\n");
    storeUnlockObject(measured);
    netdbFreeMemory();
    // No time stamps: no Expires, no Last-Modified; a future one: Age 0.
    e->expires = -1;
    e->lastmod = -1;
    // A timestamp 100 seconds ahead would give an age of -100; the answer must show 0 instead.
    e->timestamp = currentSeconds + 100;
    Decoded d = decode(ask(packet(HTCP_TST, 0, 0, 1, 7, specifier("GET", "http://origin.example/held")))[0]);
    EXPECT_EQ(d.texts, (std::vector<std::string>{"Age: 0\r\n", "", ""}));
    storeUnlockObject(e);
}

TEST_F(Htcp, MalformedDatagramsAreDroppedAndTheServerGoesOn)
{
    allowAll();
    const std::string good = specifier("GET", "http://o.example/");
    const std::string tst = packet(HTCP_TST, 0, 0, 1, 9, good);
    // Each case differs from a good 45-byte query in one respect. DATA LENGTH may cover at most
    // the 41 bytes after the first header; 8 + 31 + 3 = 42 is one too many. The expected log text
    // shows which check stopped the datagram, since silence alone would also fit a lost packet.
    const struct {
        const char *name;
        std::string datagram;
        const char *logged;
    } cases[] = {
        {"shorter than the header", std::string("\x00\x03\x00", 3), "htcpHandle: msg size less than htcpHeader size\n"},
        {"LENGTH one byte less", packet(HTCP_TST, 0, 0, 1, 9, good, -1, (int)tst.size() - 1),
         "htcpHandle: sz != htcpHdr.length\n"},
        {"LENGTH one byte more", packet(HTCP_TST, 0, 0, 1, 9, good, -1, (int)tst.size() + 1),
         "htcpHandle: sz != htcpHdr.length\n"},
        {"DATA shorter than its header", be16(10) + std::string(2, '\0') + std::string("\x00\x06\x01\x40\x00\x00", 6),
         "htcpHandleData: msg size less than htcpDataHeader size\n"},
        {"opcode 6", packet(6, 0, 0, 1, 9, good), "htcpHandleData: opcode 6 out of range\n"},
        {"opcode 15", packet(15, 0, 0, 1, 9, good), "htcpHandleData: opcode 15 out of range\n"},
        {"DATA LENGTH beyond the datagram", packet(HTCP_TST, 0, 0, 1, 9, good, 8 + (int)good.size() + 3),
         "htcpHandle: sz < hdr.length\n"},
        {"DATA LENGTH below 8", packet(HTCP_TST, 0, 0, 1, 9, good, 7),
         "htcpHandleData: hdr.length 7 less than htcpDataHeader size\n"},
        {"URI longer than what is left", packet(HTCP_TST, 0, 0, 1, 9, countstr("GET") + be16(100) + "http://o/"),
         "htcpUnpackSpecifier: failed to unpack URI\n"},
        {"no room for METHOD", packet(HTCP_TST, 0, 0, 1, 9, std::string(1, '\0')),
         "htcpUnpackSpecifier: failed to unpack METHOD\n"},
        {"REQ-HDRS missing", packet(HTCP_TST, 0, 0, 1, 9, countstr("GET") + countstr("http://o/") + countstr("1.0")),
         "htcpUnpackSpecifier: failed to unpack REQ-HDRS\n"},
        {"nothing asked", packet(HTCP_TST, 0, 0, 1, 9, ""), "htcpHandleTst: nothing to do\n"},
        {"no answer wanted (F1 0)", packet(HTCP_TST, 0, 0, 0, 9, good), "htcpHandleTst: sz = "},
        {"NOP", packet(HTCP_NOP, 0, 0, 1, 9, good), "htcpHandleNop: Unimplemented\n"},
        {"MON", packet(HTCP_MON, 0, 0, 1, 9, good), "htcpHandleMon: Unimplemented\n"},
        {"SET", packet(HTCP_SET, 0, 0, 1, 9, good), "htcpHandleSet: Unimplemented\n"},
        {"CLR", packet(HTCP_CLR, 0, 0, 1, 9, good), "htcpHandleData: opcode = 4 HTCP_CLR\n"},
        {"END", packet(HTCP_END, 0, 0, 1, 9, good), "htcpHandleData: opcode = 5 HTCP_END\n"},
    };
    for (const auto &c : cases) {
        // Only the log written from here on is searched. Several cases expect the same message,
        // and an earlier case's line would otherwise satisfy a later one.
        const size_t from = logText().size();
        EXPECT_TRUE(ask(c.datagram, 100).empty()) << c.name;
        const std::string log = logText().substr(from);
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        // The next good query is answered.
        auto got = ask(tst);
        ASSERT_EQ(got.size(), 1u) << "after " << c.name;
        EXPECT_EQ(decode(got[0]).msg_id, 9u);
    }
}

TEST_F(Htcp, QueriesAreAnsweredOnlyToSendersIcpAccessAllows)
{
    aclTestAccess("icp_access deny all", &Config.icp_access);
    StoreEntry *e = cached("http://origin.example/secret");
    EXPECT_TRUE(ask(packet(HTCP_TST, 0, 0, 1, 5, specifier("GET", "http://origin.example/secret")), 100).empty());
    EXPECT_NE(logText().find("htcpHandleTstRequest: Access Denied for 127.0.0.1 by all.\n"), std::string::npos)
        << logText();
    // Not a URL: the check still sees the sender.
    EXPECT_TRUE(ask(packet(HTCP_TST, 0, 0, 1, 6, specifier("GET", "not a url")), 100).empty());
    free_acl_access(&Config.icp_access);
    aclTestAccess("icp_access allow all", &Config.icp_access);
    // The same query as the first, now answered as a hit. This shows that the object was there all
    // along and that the silence before came from the access rule.
    auto got = ask(packet(HTCP_TST, 0, 0, 1, 5, specifier("GET", "http://origin.example/secret")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decode(got[0]).response, 0);
    storeUnlockObject(e);
}

TEST_F(Htcp, RoundQueriesAnHtcpNeighbourAndItsAnswersReachTheSelection)
{
    openIcp();
    FakeIcpPeer sibling, icp_only, stranger;
    peer *p = addPeer(PEER_SIBLING, 3128, sibling.port);
    p->options.htcp = 1;
    peer *q = addPeer(PEER_SIBLING, 3128, icp_only.port);
    // With q left out of the round, neighborsUdpPing() reports one query sent and one reply
    // expected.
    q->options.no_query = 1; /* not asked, but a configured neighbour */
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/htcp", "Accept: text/html\r\n");
    r->flags.hierarchical = 1;
    StoreEntry *e = makeEntry(r);
    // The entry takes its own reference to the request, so the requestUnlink() at the end gives up
    // just the test's one.
    e->mem_obj->request = requestLink(r);
    Delivered d;
    int exprep = 0, timeout = 0;
    EXPECT_EQ(neighborsUdpPing(r, e, Delivered::cb, &d, &exprep, &timeout), 1);
    e->ping_status = PING_WAITING;
    EXPECT_EQ(exprep, 1);
    std::vector<std::string> sent;
    ASSERT_TRUE(runUntil([&] {
        receiveRaw(sibling, &sent);
        return !sent.empty();
    }, nullptr, 1000));
    ASSERT_EQ(sent.size(), 1u);
    Decoded query = decode(sent[0]);
    EXPECT_EQ(query.length, (int)sent[0].size());
    EXPECT_EQ((query.major << 8) | query.minor, 0);
    EXPECT_EQ(query.opcode, HTCP_TST);
    EXPECT_EQ(query.rr, 0);
    EXPECT_EQ(query.f1, 1);
    EXPECT_EQ(query.response, 0);
    EXPECT_EQ(query.auth, 2);
    ASSERT_EQ(query.texts.size(), 4u);
    EXPECT_EQ(query.texts[0], "GET");
    EXPECT_EQ(query.texts[1], "http://www.example.com/htcp");
    EXPECT_EQ(query.texts[2], "1.0");
    EXPECT_NE(query.texts[3].find("Accept: text/html\r\n"), std::string::npos) << query.texts[3];
    EXPECT_NE(query.texts[3].find("Host: www.example.com\r\n"), std::string::npos) << query.texts[3];
    EXPECT_TRUE(icp_only.receive().empty());

    // A valid hit: RR 1, response 0, F1 0 and the three texts of a DETAIL. The same bytes are sent
    // from wrong senders, from the right one, and again once the query is outdated, so only the
    // circumstances decide their fate.
    const std::string hit = packet(HTCP_TST, 0, 1, 0, query.msg_id, countstr("Age: 42\r\n") + countstr("") + countstr(""));
    // Dropped: another message id in the same slot, a neighbour that is
    // not asked over HTCP, a sender that is no neighbour, an error answer.
    const size_t from = logText().size();
    // Adding the number of slots leaves the slot index unchanged but alters the id, so the whole
    // id has to be compared for this answer to be refused.
    sibling.sendTo(htcp_port,
                   packet(HTCP_TST, 0, 1, 0, query.msg_id + HTCP_KEY_SLOTS, countstr("") + countstr("") + countstr("")));
    icp_only.sendTo(htcp_port, hit);
    stranger.sendTo(htcp_port, hit);
    sibling.sendTo(htcp_port, packet(HTCP_TST, 0, 1, 1, query.msg_id, ""));
    // Three of the four datagrams log "dropped": two for their sender and one for its id. The
    // error answer logs another text, so the extra 100 ms below gives it time to be handled, and
    // any wrong delivery time to appear.
    runUntil([&] { return count(logText().substr(from), "dropped\n") == 3; }, nullptr, 1000);
    runUntil([] { return false; }, nullptr, 100);
    EXPECT_TRUE(d.got.empty());
    const std::string log = logText().substr(from);
    EXPECT_EQ(count(log, "which is no HTCP neighbour, dropped\n"), 2) << log;
    EXPECT_EQ(count(log, "names no query of ours, dropped\n"), 1) << log;
    EXPECT_NE(log.find("htcpHandleTstResponse: error condition, F1/MO == 1\n"), std::string::npos) << log;

    // The answer to the query reaches the selection like an ICP reply.
    sibling.sendTo(htcp_port, hit);
    ASSERT_TRUE(runUntil([&] { return !d.got.empty(); }, nullptr, 1000));
    EXPECT_EQ(d.got[0].p, p);
    EXPECT_EQ(d.got[0].proto, PROTO_HTCP);
    EXPECT_EQ(d.got[0].hit, 1);
    EXPECT_EQ(d.got[0].msg_id, query.msg_id);
    EXPECT_EQ(d.got[0].age, 42);
    // The counter is indexed by the hit flag, not by the response code on the wire: response 0
    // counts in counts[1], and the miss below, response 1, in counts[0].
    EXPECT_EQ(p->htcp.counts[1], 1);
    EXPECT_EQ(p->stats.pings_acked, 1);
    // A miss answer carries no DETAIL and is delivered as a miss.
    sibling.sendTo(htcp_port, packet(HTCP_TST, 1, 1, 0, query.msg_id, ""));
    ASSERT_TRUE(runUntil([&] { return d.got.size() == 2; }, nullptr, 1000));
    EXPECT_EQ(d.got[1].hit, 0);
    EXPECT_EQ(p->htcp.counts[0], 1);

    // 256 queries later the slot holds another key: the old answer is
    // dropped instead of counting for the newer object.
    for (int i = 0; i < HTCP_KEY_SLOTS; i++)
        htcpQuery(e, r, p);
    // Lets the loop run before the sibling's socket is read, so that the queries can be counted in
    // one go.
    runUntil([] { return false; }, nullptr, 100);
    sent.clear();
    receiveRaw(sibling, &sent);
    ASSERT_EQ(sent.size(), (size_t)HTCP_KEY_SLOTS);
    // Each query took the next id, so the last one is exactly HTCP_KEY_SLOTS above the first and
    // has replaced it in its slot.
    EXPECT_EQ(decode(sent.back()).msg_id, query.msg_id + HTCP_KEY_SLOTS);
    const size_t later = logText().size();
    sibling.sendTo(htcp_port, hit);
    ASSERT_TRUE(runUntil([&] { return logText().substr(later).find("names no query of ours") != std::string::npos; },
                         nullptr, 1000));
    // Still the hit and the miss from before. The wait above ends at the log line for the refused
    // answer, so this is checked after the datagram was handled.
    EXPECT_EQ(d.got.size(), 2u);
    requestUnlink(r);
    e->ping_status = PING_DONE;
    storeUnlockObject(e);
}

TEST_F(Htcp, QueryThatDoesNotFitIsNotSent)
{
    openIcp();
    FakeIcpPeer sibling;
    peer *p = addPeer(PEER_SIBLING, 3128, sibling.port);
    p->options.htcp = 1;
    // Three headers of 9 + 3000 + 2 bytes make 9033 bytes of request headers, which would all have
    // to go into the query's REQ-HDRS.
    std::string big;
    for (int i = 0; i < 3; i++)
        big += "X-Big-" + std::to_string(i) + ": " + std::string(3000, 'b') + "\r\n";
    request_t *r = makeRequest(METHOD_GET, "http://www.example.com/big", big.c_str());
    StoreEntry *e = makeEntry(r);
    // Called directly, without a round, so that the outcome depends on building the packet and not
    // on the choice of neighbours.
    htcpQuery(e, r, p);
    runUntil([] { return false; }, nullptr, 100);
    EXPECT_TRUE(sibling.receive().empty());
    // The log line shows that the query was tried and failed while being built; an empty socket
    // alone would not tell this from a query never attempted.
    EXPECT_NE(logText().find("htcpQuery: htcpBuildPacket() failed\n"), std::string::npos);
    requestUnlink(r);
    storeUnlockObject(e);
}

} // namespace
