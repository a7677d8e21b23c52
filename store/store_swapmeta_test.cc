// The swap-file header: packed bytes decoded here independently
// (little-endian, field by field), and the parser's answers to bad headers.
#include "store/store_swapmeta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/util.h"
#include "store/store.h"

// Checks the header codec against bytes worked out apart from it. MetaFixture supplies an entry
// with known values; the first tests pack it and compare single fields, then a fixed 71-byte
// header, and the later ones feed sound and damaged headers to the parser. The little-endian
// readers here are separate from the codec's own, so that a wrong byte order there cannot cancel
// itself out.
static uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint16_t le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

/* An entry in the state the swap-out builds the header in. */
struct MetaFixture {
    // The entry points to mem, and mem to the characters of url, so a fixture must stay where it
    // was built: a copy would still point into the original.
    StoreEntry e;
    MemObject mem;
    unsigned char key[16];
    std::string url;

    explicit MetaFixture(const char *u) : url(u)
    {
        memset(&e, 0, sizeof(e));
        memset(&mem, 0, sizeof(mem));
        // The key bytes run from 0xA0 to 0xAF, all different, so a shifted or reversed key fails
        // the comparison.
        for (int i = 0; i < 16; i++)
            key[i] = (unsigned char)(0xA0 + i);
        mem.url = (char *)url.c_str();
        e.mem_obj = &mem;
        memcpy(e.key, key, sizeof(e.key));
        e.keyed = 1;
        e.swap_status = SWAPOUT_WRITING;
        // The bytes within this value differ from each other, as do those of lastref and refcount,
        // so a swapped byte shows. The -1 in expires tests the sign.
        e.timestamp = 0x11223344;
        e.lastref = 0x55667788;
        e.expires = -1;
        e.lastmod = 1000;
        e.swap_file_sz = 0;
        e.refcount = 0x0102;
        e.flags = 0x0420;
    }
};

TEST(SwapMeta, PackedHeaderOfANineCharacterUrl)
{
    MetaFixture f("http://a/");
    ASSERT_EQ(strlen("http://a/"), 9u);
    SwapMetaTlv *tlv = storeSwapMetaBuild(&f.e);
    int len = 0;
    unsigned char *b = (unsigned char *)storeSwapMetaPack(tlv, &len);
    storeSwapMetaFree(tlv);
    // 62 fixed bytes plus the 9 of the URL. The offsets below follow from the element sizes: key
    // at 5, entry block at 5+21 = 26, URL at 26+29 = 55, end byte at 55+5+10 = 70.
    ASSERT_EQ(len, 71);
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(le32(b + 1), 71u);
    // key element
    EXPECT_EQ(b[5], 3);
    EXPECT_EQ(le32(b + 6), 16u);
    EXPECT_EQ(memcmp(b + 10, f.key, 16), 0);
    // entry block
    EXPECT_EQ(b[26], 5);
    EXPECT_EQ(le32(b + 27), 24u);
    const unsigned char *blk = b + 31;
    EXPECT_EQ(le32(blk + 0), 0x11223344u);
    EXPECT_EQ(le32(blk + 4), 0x55667788u);
    EXPECT_EQ(le32(blk + 8), 0xFFFFFFFFu);
    EXPECT_EQ(le32(blk + 12), 1000u);
    EXPECT_EQ(le32(blk + 16), 0u);
    EXPECT_EQ(le16(blk + 20), 0x0102);
    EXPECT_EQ(le16(blk + 22), 0x0420);
    // URL element with its zero byte
    EXPECT_EQ(b[55], 4);
    EXPECT_EQ(le32(b + 56), 10u);
    EXPECT_EQ(memcmp(b + 60, "http://a/", 10), 0);
    EXPECT_EQ(b[70], 0x08);
    xfree(b);
}

/* The header of MetaFixture("http://a/") with a size of 0x12345, every byte
 * fixed; its entry block (offset 31) is bytes 8-31 of the entry's swap-log
 * record. */
static const unsigned char kGoldenHeader[71] = {
    0x03, 0x47, 0x00, 0x00, 0x00,                               /* magic, length 71 */
    0x03, 0x10, 0x00, 0x00, 0x00,                               /* key, 16 bytes */
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0x05, 0x18, 0x00, 0x00, 0x00,                               /* entry block, 24 bytes */
    0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,             /* timestamp, lastref */
    0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00,             /* expires -1, lastmod 1000 */
    0x45, 0x23, 0x01, 0x00, 0x02, 0x01, 0x20, 0x04,             /* size, refcount, flags */
    0x04, 0x0A, 0x00, 0x00, 0x00,                               /* URL, 10 bytes */
    0x68, 0x74, 0x74, 0x70, 0x3A, 0x2F, 0x2F, 0x61, 0x2F, 0x00,
    0x08,                                                       /* end */
};

TEST(SwapMeta, HeaderOfAnEntryInFixedBytes)
{
    MetaFixture f("http://a/");
    f.e.swap_file_sz = 0x12345;
    SwapMetaTlv *tlv = storeSwapMetaBuild(&f.e);
    int len = 0;
    unsigned char *b = (unsigned char *)storeSwapMetaPack(tlv, &len);
    storeSwapMetaFree(tlv);
    ASSERT_EQ(len, (int)sizeof(kGoldenHeader));
    EXPECT_EQ(memcmp(b, kGoldenHeader, sizeof(kGoldenHeader)), 0);
    xfree(b);
    // Parsed back, the entry block gives the entry's values.
    int hlen = -1;
    // Parses the fixed bytes and not the buffer just packed, so an error made alike in packing and
    // parsing would still be caught.
    SwapMetaTlv *got = storeSwapMetaUnpack((const char *)kGoldenHeader, (int)sizeof(kGoldenHeader), &hlen);
    ASSERT_NE(got, nullptr);
    // The entry block is the second element, after the key.
    ASSERT_NE(got->next, nullptr);
    EXPECT_EQ(hlen, 71);
    ASSERT_EQ(got->next->length, STORE_HDR_METASIZE);
    SwapMetaEntryBlock blk;
    // The values are copied into blk, which is why the list can be freed before they are compared.
    storeSwapMetaEntryUnpack((const unsigned char *)got->next->value, &blk);
    storeSwapMetaFree(got);
    EXPECT_EQ(blk.timestamp, 0x11223344);
    EXPECT_EQ(blk.lastref, 0x55667788);
    EXPECT_EQ(blk.expires, -1);
    EXPECT_EQ(blk.lastmod, 1000);
    EXPECT_EQ(blk.swap_file_sz, 0x12345u);
    EXPECT_EQ(blk.refcount, 0x0102);
    EXPECT_EQ(blk.flags, 0x0420);
    unsigned char again[STORE_HDR_METASIZE];
    storeSwapMetaEntryPack(&blk, again);
    // Packing the decoded block again must give the same 24 bytes, which shows that no field lost
    // bits on the way.
    EXPECT_EQ(memcmp(again, kGoldenHeader + 31, sizeof(again)), 0);
}

TEST(SwapMeta, HeaderLengthGrowsWithTheUrl)
{
    // The lengths expected are 63, 101 and 62. The empty URL still makes an element, holding just
    // its zero byte.
    for (const char *u : {"h", "http://example.com/some/longer/path?q=1", ""}) {
        MetaFixture f(u);
        SwapMetaTlv *tlv = storeSwapMetaBuild(&f.e);
        int len = 0;
        char *b = storeSwapMetaPack(tlv, &len);
        storeSwapMetaFree(tlv);
        EXPECT_EQ(len, 62 + (int)strlen(u)) << u;
        EXPECT_EQ(storeSwapMetaLength(&f.e), len) << "told before it is built: " << u;
        xfree(b);
    }
}

TEST(SwapMeta, UnpackReturnsTheElementsInFileOrder)
{
    MetaFixture f("http://a/");
    SwapMetaTlv *tlv = storeSwapMetaBuild(&f.e);
    int len = 0;
    char *b = storeSwapMetaPack(tlv, &len);
    storeSwapMetaFree(tlv);
    // Object bytes follow the header in a real file.
    std::vector<char> file(b, b + len);
    // Now 75 bytes are available while the header announces 71. The parser must go by the
    // announced length and not take the object's bytes for an element.
    file.insert(file.end(), {'H', 'T', 'T', 'P'});
    int hlen = -1;
    SwapMetaTlv *got = storeSwapMetaUnpack(file.data(), (int)file.size(), &hlen);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hlen, 71);
    int types[3];
    int lens[3];
    int n = 0;
    for (SwapMetaTlv *t = got; t; t = t->next, n++) {
        // Stops a parser that returns too many elements before it writes past the two arrays.
        ASSERT_LT(n, 3);
        types[n] = t->type;
        lens[n] = t->length;
    }
    ASSERT_EQ(n, 3);
    EXPECT_EQ(types[0], SWAP_META_KEY);
    EXPECT_EQ(types[1], SWAP_META_ENTRY);
    EXPECT_EQ(types[2], SWAP_META_URL);
    EXPECT_EQ(lens[0], 16);
    EXPECT_EQ(lens[1], 24);
    EXPECT_EQ(lens[2], 10);
    EXPECT_EQ(memcmp(got->value, f.key, 16), 0);
    SwapMetaEntryBlock blk;
    storeSwapMetaEntryUnpack((const unsigned char *)got->next->value, &blk);
    EXPECT_EQ(blk.timestamp, 0x11223344);
    EXPECT_EQ(blk.expires, -1);
    EXPECT_EQ(blk.refcount, 0x0102);
    storeSwapMetaFree(got);
    xfree(b);
}

/* Bytes of a header: magic, length, then the given body bytes. */
static std::vector<unsigned char> rawHeader(int announced, std::vector<unsigned char> body)
{
    // The announced length is taken as given and not computed from body, so a case can make the
    // two disagree. For -20 the four bytes are EC FF FF FF.
    std::vector<unsigned char> v = {0x03, (unsigned char)(announced & 0xFF), (unsigned char)((announced >> 8) & 0xFF),
                                    (unsigned char)((announced >> 16) & 0xFF), (unsigned char)((announced >> 24) & 0xFF)};
    for (unsigned char c : body)
        v.push_back(c);
    return v;
}

TEST(SwapMeta, UnpackRefusals)
{
    // A null list does not by itself mean that header_length was left alone. With length 10, the 5
    // bytes after the prefix are too few for an element, so the list is empty but 10 is reported;
    // the element of length -1 likewise gives no list but 20. In the 30-byte case the key ends at
    // offset 26, and the 4 bytes left are not read as an element.
    struct {
        const char *what;
        std::vector<unsigned char> bytes;
        int available; /* -1: all the bytes */
        bool list;
        int header_length; /* 99: left unchanged */
        int elements;
    } cases[] = {
        {"wrong first byte", {0x04, 71, 0, 0, 0, 8}, -1, false, 99, 0},
        {"length of 5", rawHeader(5, {0x08}), -1, false, 99, 0},
        {"negative length", rawHeader(-20, {0x08}), -1, false, 99, 0},
        {"longer than the bytes read", rawHeader(71, std::vector<unsigned char>(30, 0)), -1, false, 99, 0},
        {"length 10, no element", rawHeader(10, {0, 0, 0, 0, 0x08}), -1, false, 10, 0},
        {"fewer than five bytes", {0x03, 10}, -1, false, 99, 0},
        {"one element of one byte", rawHeader(12, {4, 1, 0, 0, 0, 'x', 0x08}), -1, true, 12, 1},
        {"trailing bytes shorter than an element",
         rawHeader(30, {3, 16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                        5, 0xE8, 0x03, 0, 0, 0, 0, 0, 0x08}),
         -1, true, 30, 1},
        {"element with a negative length", rawHeader(20, {4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}),
         -1, false, 20, 0},
    };
    for (auto &c : cases) {
        // 99 is announced by none of the cases, so finding it afterwards proves that the parser
        // did not write the length.
        int hlen = 99;
        int avail = c.available < 0 ? (int)c.bytes.size() : c.available;
        SwapMetaTlv *t = storeSwapMetaUnpack((const char *)c.bytes.data(), avail, &hlen);
        EXPECT_EQ(t != nullptr, c.list) << c.what;
        EXPECT_EQ(hlen, c.header_length) << c.what;
        int n = 0;
        for (SwapMetaTlv *x = t; x; x = x->next)
            n++;
        EXPECT_EQ(n, c.elements) << c.what;
        // Runs for the refused headers too, where t is null and there is nothing to free.
        storeSwapMetaFree(t);
    }
}

TEST(SwapMeta, SecondElementClaimingTooMuchYieldsTheFirstOnly)
{
    MetaFixture f("http://a/");
    SwapMetaTlv *tlv = storeSwapMetaBuild(&f.e);
    int len = 0;
    unsigned char *b = (unsigned char *)storeSwapMetaPack(tlv, &len);
    storeSwapMetaFree(tlv);
    // The entry element's length field now says 1000.
    b[27] = 0xE8;
    // 0x03E8 is 1000; the upper two length bytes are already zero. The value would run from offset
    // 31 to 1031, past the end at 71, so parsing stops with the key alone, while the header length
    // is still reported.
    b[28] = 0x03;
    int hlen = 0;
    SwapMetaTlv *got = storeSwapMetaUnpack((const char *)b, len, &hlen);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, SWAP_META_KEY);
    EXPECT_EQ(got->next, nullptr);
    EXPECT_EQ(hlen, 71);
    storeSwapMetaFree(got);
    xfree(b);
}
