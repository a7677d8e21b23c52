/*
 * Entity tags: reading and strong comparison.
 */
#include "http/ETag.h"

#include <cstring>

#include "runtime/fatal.h"

// Recognises a tag by its first and last quote alone and lends out the caller's text, so it lives
// no longer than that text.
int etagParse(ETag *etag, const char *str)
{
    xassert(etag && str);
    etag->str = nullptr;
    etag->weak = !strncmp(str, "W/", 2);
    if (etag->weak)
        str += 2;
    const size_t len = strlen(str);
    // The length test keeps a lone quote from counting as both ends.
    if (len >= 2 && str[0] == '"' && str[len - 1] == '"')
        etag->str = str;
    return etag->str != nullptr;
}

int etagStrongEqual(const ETag *tag1, const ETag *tag2)
{
    xassert(tag1 && tag2);
    xassert(!tag1->weak && !tag2->weak);
    xassert(tag1->str && tag2->str);
    return !strcmp(tag1->str, tag2->str);
}
