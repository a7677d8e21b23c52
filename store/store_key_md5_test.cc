// Store keys: public and private digests checked against digests made by an
// independent MD5 tool, the key text, the index hash and compare functions,
// and the bucket-count rule.
#include "store/store_key_md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>

#include "store/store_test_setup.h"

namespace {

std::string lower(const char *s)
{
    std::string r(s);
    for (char &c : r)
        c = (char)tolower((unsigned char)c);
    return r;
}

// Digests from `printf '<bytes>' | md5sum`.
TEST(StoreKeyTest, PublicKeyIsMd5OfMethodByteAndUrl)
{
    struct Case {
        const char *url;
        method_t method;
        const char *md5sum;
    } cases[] = {
        {"http://www.example.com/", METHOD_GET, "f3299be15c55cda929c4ad1fbc90f5c2"},
        {"http://www.example.com/", METHOD_HEAD, "ee4c36728abcc03e0982c42590abd534"},
        {"http://a/b?c=d", METHOD_GET, "1db8ce42b2ca6f3a35f9e9d4a7ef11f5"},
        {"http://a/b?c=d", METHOD_HEAD, "d56f15fb8eb4a9dbf01c306bf0989daa"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lower(storeKeyText(storeKeyPublic(c.url, c.method))), c.md5sum) << c.url;
}

TEST(StoreKeyTest, PrivateKeyIsMd5OfIdMethodAndUrlLittleEndian)
{
    struct Case {
        const char *url;
        method_t method;
        int id;
        const char *md5sum;
    } cases[] = {
        {"http://www.example.com/", METHOD_GET, 5, "ee7dacbedcc0e254685d8a3145a7236e"},
        {"http://www.example.com/", METHOD_HEAD, INT_MAX, "ad0f8b8f731e02d5c020f0cdcbfb4c3a"},
        {"http://www.example.com/", METHOD_GET, 1, "e0ec860a232c36571d50d56ab6c3497b"},
        {"JUNK", METHOD_NONE, 7, "eb4da2a9791dcc7292abfb51371f649d"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lower(storeKeyText(storeKeyPrivate(c.url, c.method, c.id))), c.md5sum) << c.id;
}

TEST(StoreKeyTest, AsideKeyIsThePrivateKeyOfIdZero)
{
    // `printf '\0\0\0\0\1\0\0\0http://www.example.com/' | md5sum`
    EXPECT_EQ(lower(storeKeyText(storeKeyAside("http://www.example.com/", METHOD_GET))),
              "e712a788d4615c405c2542dc7596aed7");
}

TEST(StoreKeyTest, PublicAndPrivateKeysUseSeparateBuffers)
{
    const StoreKey *pub = storeKeyPublic("http://www.example.com/", METHOD_GET);
    const StoreKey *priv = storeKeyPrivate("http://www.example.com/", METHOD_GET, 1);
    EXPECT_NE(pub, priv);
    EXPECT_EQ(lower(storeKeyText(pub)), "f3299be15c55cda929c4ad1fbc90f5c2");
}

TEST(StoreKeyTest, KeyTextIsUpperCaseHex)
{
    unsigned char k[16];
    for (int i = 0; i < 16; i++)
        k[i] = (unsigned char)(i * 17);
    EXPECT_STREQ(storeKeyText(k), "00112233445566778899AABBCCDDEEFF");
    storeKeyInit();
    unsigned char zero[16] = {0};
    EXPECT_STREQ(storeKeyText(zero), "00000000000000000000000000000000");
    EXPECT_EQ(storeKeyNull(zero), 1);
    EXPECT_EQ(storeKeyNull(k), 0);
}

TEST(StoreKeyTest, HashUsesTheFirstFourBytesLittleEndian)
{
    unsigned char k[16] = {0x34, 0x12, 0xcd, 0xab, 0xff, 0xff};
    EXPECT_EQ(storeKeyHashHash(k, 8192), 0xabcd1234u & 8191u);
    EXPECT_EQ(storeKeyHashHash(k, 65536), 0x1234u);
}

TEST(StoreKeyTest, CompareIsBytewiseUnsigned)
{
    unsigned char a[16] = {0}, b[16] = {0};
    EXPECT_EQ(storeKeyHashCmp(a, b), 0);
    b[15] = 1;
    EXPECT_EQ(storeKeyHashCmp(a, b), -1);
    EXPECT_EQ(storeKeyHashCmp(b, a), 1);
    a[0] = 0x80; // above 0x7f: a signed compare would get this wrong
    EXPECT_EQ(storeKeyHashCmp(a, b), 1);
}

TEST(StoreKeyTest, BucketCountIsTheNextPowerOfTwoWithinLimits)
{
    struct Case {
        int wanted, buckets;
    } cases[] = {{0, 8192},      {157, 8192},     {8191, 8192},    {8192, 16384},
                 {16383, 16384}, {16384, 32768},  {32767, 32768},  {32768, 65536},
                 {1000000, 65536}};
    for (const Case &c : cases)
        EXPECT_EQ(storeKeyHashBuckets(c.wanted), c.buckets) << c.wanted;
}

TEST(StoreKeyTest, DupAndCopyKeepTheBytes)
{
    storeTestInit();
    const StoreKey *k = storeKeyPublic("http://x/", METHOD_GET);
    StoreKey *d = storeKeyDup(k);
    EXPECT_EQ(storeKeyHashCmp(d, k), 0);
    StoreKey c[16];
    EXPECT_EQ(storeKeyCopy(c, d), c);
    EXPECT_EQ(storeKeyHashCmp(c, k), 0);
    storeKeyFree(d);
}

} // namespace
