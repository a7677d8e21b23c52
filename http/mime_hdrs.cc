/*
 * Raw header helpers: the end of a header block and the value of one field,
 * read from header text that has not been parsed.
 */
#include "http/mime_hdrs.h"

#include <cstring>
#include <strings.h>

#include "lib/char_class.h"
#include "lib/util.h"
#include "runtime/debug.h"

size_t mimeHeadersEnd(const char *mime, size_t len)
{
    const char *end = mime + len;
    const char *p = mime;
    while ((p = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)))) != nullptr) {
        /* After a line feed, carriage returns may come before the second one. */
        ++p;
        while (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            return (size_t)(p - mime) + 1;
    }
    return 0;
}

const char *mime_get_header(const char *mime, const char *name)
{
    static char header[1024];
    if (!mime || !name)
        return nullptr;
    debug(25, 5)("mime_get_header: looking for '%s'\n", name);
    const size_t namelen = strlen(name);
    for (const char *p = mime; *p; p += strcspn(p, "\r\n")) {
        /* The search ends early only at a final empty line. */
        if (!strcmp(p, "\r\n\r\n") || !strcmp(p, "\n\n"))
            return nullptr;
        while (isSpace(*p))
            ++p;
        if (strncasecmp(p, name, namelen))
            continue;
        if (!isSpace(p[namelen]) && p[namelen] != ':')
            continue;
        size_t l = strcspn(p, "\r\n") + 1;
        if (l > sizeof(header))
            l = sizeof(header);
        xstrncpy(header, p, l);
        debug(25, 5)("mime_get_header: checking '%s'\n", header);
        if (namelen >= l - 1)
            continue; /* the name filled the whole copy: no value in it */
        const char *q = header + namelen;
        bool got = false;
        if (*q == ':') {
            ++q;
            got = true;
        }
        while (isSpace(*q)) {
            ++q;
            got = true;
        }
        if (got) {
            debug(25, 5)("mime_get_header: returning '%s'\n", q);
            return q;
        }
    }
    return nullptr;
}

const char *mime_get_header_any(const char *mime, const char *name)
{
    return mime_get_header(mime, name);
}
