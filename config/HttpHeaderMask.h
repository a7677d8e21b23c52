/*
 * A set of HTTP header field ids as a bit mask. The configuration record
 * holds one ("anonymize_headers"); the header container (http/HttpHeader.h)
 * keeps one per header and its constant masks of field kinds.
 */
#pragma once

/* 64 bits over field ids: bit n is bit n % 8 of byte n / 8. */
typedef unsigned char HttpHeaderMask[8];
#define CBIT_BIT(bit) (1 << ((bit) % 8))
#define CBIT_SET(mask, bit) ((void)((mask)[(bit) >> 3] |= CBIT_BIT(bit)))
#define CBIT_CLR(mask, bit) ((void)((mask)[(bit) >> 3] &= ~CBIT_BIT(bit)))
#define CBIT_TEST(mask, bit) (((mask)[(bit) >> 3] & CBIT_BIT(bit)) != 0)
