/*
 * The MIME table: reading "mime_table", the lookups by file name, and the
 * icons loaded into the store as internal objects. Debug section 25; failed
 * system calls 50.
 */
#include "pages/mime.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/cache_cf.h"
#include "http/HttpHdrCc.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "http/internal_url.h"
#include "http/url.h"
#include "lib/util.h"
#include "runtime/debug.h"
#include "runtime/event.h"
#include "runtime/fatal.h"
#include "runtime/globals.h"
#include "runtime/mem.h"
#include "store/store.h"
#include "store/store_packer.h"
#include "store/store_rebuild.h"

/* Icon paths are "%s/%s" in a buffer of this size (259 characters). */
#define MIME_ICON_PATH_SZ 260
/* While the index is rebuilt, the icons wait this many seconds at a time. */
#define MIME_ICON_WAIT 1.0

static MimeEntry *MimeTable = nullptr;
static MimeEntry **MimeTableTail = &MimeTable;

static const char dash[] = "-";

/* The entry for fn: the first whose pattern matches; with skip_encodings an
 * encoding-only entry sends the search on with fn cut at its last ".". */
static MimeEntry *mimeGetEntry(const char *fn, int skip_encodings)
{
    std::string name = fn;
    for (;;) {
        MimeEntry *m;
        for (m = MimeTable; m; m = m->next)
            if (regexec(&m->compiled_pattern, name.c_str(), 0, nullptr, 0) == 0)
                break;
        if (m == nullptr || !skip_encodings)
            return m;
        if (strcmp(m->content_type, dash) != 0 || strcmp(m->content_encoding, dash) == 0)
            return m;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            return nullptr;
        name.erase(dot);
    }
}

static const char *mimeValue(const char *v)
{
    return strcmp(v, dash) == 0 ? nullptr : v;
}

const char *mimeGetContentType(const char *fn)
{
    MimeEntry *m = mimeGetEntry(fn, 1);
    return m ? mimeValue(m->content_type) : nullptr;
}

const char *mimeGetContentEncoding(const char *fn)
{
    MimeEntry *m = mimeGetEntry(fn, 0);
    return m ? mimeValue(m->content_encoding) : nullptr;
}

const char *mimeGetIconURL(const char *fn)
{
    static std::string url;
    MimeEntry *m = mimeGetEntry(fn, 1);
    if (m == nullptr || mimeValue(m->icon) == nullptr)
        return nullptr;
    url = internalLocalUri(MIME_ICON_URL_DIR, m->icon);
    return url.c_str();
}

char mimeGetTransferMode(const char *fn)
{
    MimeEntry *m = mimeGetEntry(fn, 0);
    return m ? m->transfer_mode : 'I';
}

int mimeGetViewOption(const char *fn)
{
    MimeEntry *m = mimeGetEntry(fn, 0);
    return m ? m->view_option : 0;
}

int mimeGetDownloadOption(const char *fn)
{
    MimeEntry *m = mimeGetEntry(fn, 1);
    return m ? m->download_option : 0;
}

/* ---- icons ---- */

static void mimeLoadIconFile(const char *icon)
{
    const char *type = mimeGetContentType(icon);
    if (type == nullptr)
        fatal("Unknown icon format while reading mime.conf\n");
    char url[MAX_URL];
    xstrncpy(url, internalLocalUri(MIME_ICON_URL_DIR, icon), sizeof(url));
    if (storeGetPublic(url, METHOD_GET))
        return;
    char path[MIME_ICON_PATH_SZ];
    int n = snprintf(path, sizeof(path), "%s/%s", Config.icon_directory, icon);
    if (n < 0 || n >= (int)sizeof(path)) {
        debug(25, 0)("mimeLoadIconFile: %s/%s: path too long\n", Config.icon_directory, icon);
        return;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        debug(25, 0)("mimeLoadIconFile: %s: %s\n", path, xstrerror());
        return;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        debug(50, 0)("mimeLoadIconFile: FD %d: fstat: %s\n", fd, xstrerror());
        close(fd);
        return;
    }
    request_flags flags = null_request_flags;
    flags.cachable = 1;
    StoreEntry *e = storeCreateEntry(url, url, flags, METHOD_GET);
    storeSetPublicKey(e);
    storeBuffer(e);
    char url_copy[MAX_URL];
    xstrncpy(url_copy, url, sizeof(url_copy));
    if (request_t *r = urlParse(METHOD_GET, url_copy))
        e->mem_obj->request = requestLink(r);
    HttpReply *reply = e->mem_obj->reply;
    httpReplyReset(reply);
    httpReplySetHeaders(reply, 1.0, HTTP_OK, nullptr, type, (int64_t)sb.st_size, sb.st_mtime, -1);
    HttpHdrCc *cc = httpHdrCcCreate();
    httpHdrCcSetMaxAge(cc, MIME_ICON_MAX_AGE);
    httpHeaderPutCc(&reply->header, cc);
    httpHdrCcDestroy(cc);
    httpReplySwapOut(reply, e);
    char *buf = (char *)memAllocate(MEM_4K_BUFFER);
    for (;;) {
        ssize_t r = read(fd, buf, MEM_4K_BUFFER_SIZE);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        storeAppend(e, buf, r);
    }
    close(fd);
    memFree(buf, MEM_4K_BUFFER);
    storeBufferFlush(e);
    storeComplete(e);
    storeTimestampsSet(e);
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    debug(25, 3)("Loaded icon %s\n", url);
    storeUnlockObject(e);
}

/*
 * Stores every icon of the table, once the index rebuild is over. Icons get
 * swap files like any cachable object but are never logged; taken while the
 * rebuild still reads the swap logs, their files would be the lowest numbers,
 * which the logs name for cached objects, and every start would overwrite
 * and lose those objects.
 */
static void mimeLoadIcons(void *)
{
    if (store_rebuilding) {
        eventAdd("mimeLoadIcons", mimeLoadIcons, nullptr, MIME_ICON_WAIT, 0);
        return;
    }
    for (MimeEntry *m = MimeTable; m; m = m->next)
        if (mimeValue(m->icon))
            mimeLoadIconFile(m->icon);
    debug(25, 1)("Loaded Icons.\n");
}

/* ---- the table ---- */

static void mimeEntryFree(MimeEntry *m)
{
    xfree(m->pattern);
    regfree(&m->compiled_pattern);
    xfree(m->icon);
    xfree(m->content_type);
    xfree(m->content_encoding);
    xfree(m);
}

void mimeFreeMemory(void)
{
    while (MimeTable) {
        MimeEntry *m = MimeTable;
        MimeTable = m->next;
        mimeEntryFree(m);
    }
    MimeTableTail = &MimeTable;
}

void mimeInit(const char *filename)
{
    if (filename == nullptr)
        return;
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        debug(50, 1)("mimeInit: %s: %s\n", filename, xstrerror());
        return;
    }
    char buf[MIME_LINE_SZ];
    while (fgets(buf, sizeof(buf), fp)) {
        buf[strcspn(buf, "#")] = '\0';
        buf[strcspn(buf, "\r\n")] = '\0';
        if (buf[0] == '\0')
            continue;
        char chopbuf[MIME_LINE_SZ];
        xstrncpy(chopbuf, buf, sizeof(chopbuf));
        char *save = nullptr;
        char *pattern = strtok_r(chopbuf, w_space, &save);
        char *type = pattern ? strtok_r(nullptr, w_space, &save) : nullptr;
        char *icon = type ? strtok_r(nullptr, w_space, &save) : nullptr;
        char *encoding = icon ? strtok_r(nullptr, w_space, &save) : nullptr;
        char *mode = encoding ? strtok_r(nullptr, w_space, &save) : nullptr;
        if (mode == nullptr) {
            debug(25, 1)("mimeInit: parse error: '%s'\n", buf);
            continue;
        }
        int view = 0, download = 0;
        char *option;
        while ((option = strtok_r(nullptr, w_space, &save)) != nullptr) {
            if (strcmp(option, "+download") == 0)
                download = 1;
            else if (strcmp(option, "+view") == 0)
                view = 1;
            else
                debug(25, 1)("mimeInit: unknown option: '%s' (%s)\n", buf, option);
        }
        regex_t re;
        if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB | REG_ICASE) != 0) {
            debug(25, 1)("mimeInit: regcomp error: '%s'\n", buf);
            continue;
        }
        MimeEntry *m = (MimeEntry *)xcalloc(1, sizeof(MimeEntry));
        m->pattern = xstrdup(pattern);
        m->compiled_pattern = re;
        m->content_type = xstrdup(type);
        m->icon = xstrdup(icon);
        m->content_encoding = xstrdup(encoding);
        m->transfer_mode = (strcasecmp(mode, "ascii") == 0 || strcasecmp(mode, "text") == 0) ? 'A' : 'I';
        m->view_option = view;
        m->download_option = download;
        *MimeTableTail = m;
        MimeTableTail = &m->next;
        debug(25, 5)("mimeInit: added '%s'\n", buf);
    }
    fclose(fp);
    /* Every icon must have a type: a table that names one without is
     * refused at start-up, whenever the icons are stored. */
    for (MimeEntry *m = MimeTable; m; m = m->next)
        if (mimeValue(m->icon) && mimeGetContentType(m->icon) == nullptr)
            fatal("Unknown icon format while reading mime.conf\n");
    mimeLoadIcons(nullptr);
}
