/*
 * Swap-in: opens an entry's swap file for a store client and reads it, the
 * header first (checked against the entry), then the object's bytes.
 */
#include "http/url.h"
#include "store/store_swapin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "config/cache_cf.h"
#include "http/HttpReply.h"
#include "lib/util.h"
#include "runtime/comm_select.h"
#include "runtime/debug.h"
#include "runtime/disk.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/globals.h"
#include "store/stmem.h"
#include "store/store.h"
#include "store/store_client.h"
#include "store/store_dir.h"
#include "store/store_rebuild.h"
#include "store/store_swapmeta.h"
#include "store/store_swapout.h"

/* Largest reply header text handed to the reply parser. */
static const int SWAPIN_REPLY_PARSE_MAX = 4095;

/* 1 when the open swap file fd of a complete entry has the size the entry
 * records: a swapped or truncated file has not. */
static int storeSwapFileSizeAgrees(const StoreEntry *e, int fd, const char *path)
{
    struct stat sb;
    if (file_fstat(fd, &sb) < 0) {
        debug(20, 1)("storeSwapInFileOpened: fstat() FD %d: %s\n", fd, xstrerror());
        return 0;
    }
    if (sb.st_size == 0 || sb.st_size != (off_t)e->swap_file_sz) {
        debug(20, 1)("storeSwapInFileOpened: %s: Size mismatch: %d(fstat) != %d(object)\n", path, (int)sb.st_size,
                     (int)e->swap_file_sz);
        return 0;
    }
    return 1;
}

/* ---- swap files kept open ----
 *
 * The complete swap files of objects hit more than once are kept open, a
 * few of them, so that the next hit on one is not opened by its path (the
 * path walk and the open were near a tenth of the work of a 100 KB disk
 * hit). The table takes over the descriptor that the reader or the send
 * opened, rather than a copy of it: a copy and its close were two of the
 * eight system calls of a small disk hit. A kept descriptor is shared, by
 * any number of sends, which name their offsets, and by one store client
 * at a time, whose pending read holds the descriptor's one read slot; a
 * second reader of the file meanwhile reads through a copy of its own. The
 * size check stays, on the kept descriptor or by the reader's first read:
 * a file cut short meanwhile is found as before. A number's kept file is
 * given up when the number is unlinked or given up (it may then name
 * another object), when the directories are configured again, when
 * descriptors run short, and to make room for one used more lately; one
 * given up while in use is closed when the last of its users ends.
 */
struct KeptSwapFile {
    int fileno;    /* -1: given up, waiting for its users to end */
    int fd;
    uint64_t used; /* when last taken, for choosing the file to close */
    int sends;     /* sends using the descriptor */
    int reader;    /* 1 while a store client reads through it */
};

static const int SWAP_KEPT_MAX = 64;
static KeptSwapFile keptFiles[SWAP_KEPT_MAX];
static int keptCount = 0; /* the slots in use: [0, keptCount) */
static uint64_t keptClock = 0;

/* How a kept file is taken. */
enum KeptUse {
    KEPT_SEND,   /* its own descriptor, for a send */
    KEPT_READER, /* its own descriptor while no other reader has it, else a copy */
    KEPT_COPY    /* a copy, for a caller that closes what it gets */
};

/* At most a sixteenth of the descriptor table is held by kept files. */
static int storeSwapKeptLimit(void)
{
    return std::min(SWAP_KEPT_MAX, Brelk_MaxFD / 16);
}

static int storeSwapKeptFind(int fileno)
{
    for (int i = 0; i < keptCount; i++) {
        if (keptFiles[i].fileno == fileno && fileno >= 0)
            return i;
    }
    return -1;
}

/* The slot whose descriptor is fd, or -1. */
static int storeSwapKeptSlotOf(int fd)
{
    for (int i = 0; i < keptCount; i++) {
        if (keptFiles[i].fd == fd)
            return i;
    }
    return -1;
}

/* Gives kept file i up: closed now, or by the last of its users. */
static void storeSwapKeptDrop(int i)
{
    if (keptFiles[i].sends > 0 || keptFiles[i].reader) {
        keptFiles[i].fileno = -1;
        return;
    }
    file_close(keptFiles[i].fd);
    keptFiles[i] = keptFiles[--keptCount];
}

/* The end of one use of kept file i, by its reader or by a send. */
static void storeSwapKeptRelease(int i, int reader)
{
    KeptSwapFile *k = &keptFiles[i];
    if (reader) {
        xassert(k->reader);
        k->reader = 0;
    } else {
        xassert(k->sends > 0);
        k->sends--;
    }
    if (k->fileno < 0 && k->sends == 0 && !k->reader)
        storeSwapKeptDrop(i);
}

void storeSwapFileClose(int fd)
{
    store_open_disk_files--;
    const int i = storeSwapKeptSlotOf(fd);
    if (i >= 0)
        storeSwapKeptRelease(i, 0);
    else
        file_close(fd);
}

void storeSwapFileForget(int fileno)
{
    const int i = storeSwapKeptFind(fileno);
    if (i >= 0)
        storeSwapKeptDrop(i);
}

void storeSwapFileForgetAll(void)
{
    for (int i = keptCount - 1; i >= 0; i--) {
        if (i < keptCount && keptFiles[i].fileno >= 0)
            storeSwapKeptDrop(i);
    }
}

int storeSwapFilesKept(void)
{
    int n = 0;
    for (int i = 0; i < keptCount; i++)
        n += keptFiles[i].fileno >= 0;
    return n;
}

/* 1 when descriptors are short: the kept files are all given up then. */
static int storeSwapKeptShort(void)
{
    if (fdFreeCount() >= 2 * Reserved_FD_Count + storeSwapKeptLimit())
        return 0;
    storeSwapFileForgetAll();
    return 1;
}

/* The kept swap file of complete entry e, taken as use says, its size
 * checked against the entry unless the caller's read checks it; or -1 when
 * none is kept (one of another size is given up, and the open by its path
 * then finds the mismatch). */
static int storeSwapKeptOpen(const StoreEntry *e, const char *path, KeptUse use, int check_size)
{
    if (keptCount == 0 || storeSwapKeptShort())
        return -1;
    const int i = storeSwapKeptFind(e->swap_file_number);
    if (i < 0)
        return -1;
    KeptSwapFile *k = &keptFiles[i];
    struct stat sb;
    if (check_size && (file_fstat(k->fd, &sb) < 0 || sb.st_size != (off_t)e->swap_file_sz)) {
        storeSwapKeptDrop(i);
        return -1;
    }
    k->used = ++keptClock;
    if (use == KEPT_SEND) {
        k->sends++;
        return k->fd;
    }
    if (use == KEPT_READER && !k->reader) {
        k->reader = 1;
        return k->fd;
    }
    return file_dup(k->fd, path);
}

/* Keeps fd, the complete swap file of e just opened and its size checked,
 * when e has been hit before and descriptors are not short: the table then
 * shares the descriptor with its user, a send (send) or a store client. */
static void storeSwapKeep(const StoreEntry *e, int fd, int send)
{
    const int limit = storeSwapKeptLimit();
    if (limit <= 0 || e->refcount < 2 || storeSwapKeptFind(e->swap_file_number) >= 0 ||
        storeSwapKeptSlotOf(fd) >= 0 || storeSwapKeptShort())
        return;
    if (keptCount >= limit) {
        /* the file used least lately makes room; one given up already and
         * still in use is not counted, and there is no room while all are */
        int oldest = -1;
        for (int i = 0; i < keptCount; i++) {
            if (keptFiles[i].fileno >= 0 && (oldest < 0 || keptFiles[i].used < keptFiles[oldest].used))
                oldest = i;
        }
        if (oldest < 0)
            return;
        storeSwapKeptDrop(oldest);
        if (keptCount >= SWAP_KEPT_MAX)
            return;
    }
    keptFiles[keptCount++] = KeptSwapFile{e->swap_file_number, fd, ++keptClock, send ? 1 : 0, send ? 0 : 1};
}

/* 1 when e has a validated complete swap file whose size the entry knows. */
static int storeSwapFileComplete(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (!storeRebuildMaySwapIn(e) || e->swap_status != SWAPOUT_DONE || e->swap_file_number < 0)
        return 0;
    return mem->swap_hdr_sz > 0 && mem->object_sz >= 0 &&
           (int64_t)e->swap_file_sz == mem->object_sz + mem->swap_hdr_sz;
}

int storeSwapFileTakeFromReader(StoreEntry *e, void *data)
{
    store_client *sc = storeClientListSearch(e->mem_obj, data);
    if (sc == nullptr || sc->swapin_fd < 0 || !sc->flags.swapin_whole || sc->flags.disk_io_pending ||
        sc->callback != nullptr || !storeSwapFileComplete(e))
        return -1;
    const int fd = sc->swapin_fd;
    sc->swapin_fd = -1;
    sc->flags.swapin_whole = 0;
    const int i = storeSwapKeptSlotOf(fd);
    if (i >= 0) {
        /* the reader's share of the kept file becomes the send's */
        keptFiles[i].reader = 0;
        keptFiles[i].sends++;
    }
    return fd;
}

int storeSwapFileOpenComplete(StoreEntry *e)
{
    if (!storeSwapFileComplete(e))
        return -1;
    if (storeTooManyDiskFilesOpen())
        return -1;
    const char *path = storeSwapFilePath(e->swap_file_number, NULL);
    int fd = storeSwapKeptOpen(e, path, KEPT_SEND, 1);
    if (fd >= 0) {
        store_open_disk_files++;
        return fd;
    }
    /* Without O_NOATIME the first hit on each file writes its inode. */
    fd = file_open_regular(path, O_RDONLY | O_NOATIME, NULL, NULL);
    if (fd < 0)
        return -1;
    store_open_disk_files++;
    if (!storeSwapFileSizeAgrees(e, fd, path)) {
        storeSwapFileClose(fd);
        storeReleaseRequest(e);
        return -1;
    }
    storeSwapKeep(e, fd, 1);
    return fd;
}

/* The swap-in of storeSwapInStart: use says how a kept file is taken, and
 * read_checks_size leaves the size check of a complete file to the
 * caller's first read. */
static void storeSwapInOpen(StoreEntry *e, StoreSwapInCallback *callback, void *callback_data, KeptUse use,
                            int read_checks_size)
{
    xassert(e->mem_status == NOT_IN_MEMORY);
    if (!storeRebuildMaySwapIn(e)) {
        /* A record or file the rebuild has still to read may name the file. */
        callback(-1, callback_data);
        return;
    }
    debug(20, 3)("storeSwapInStart: called for %08X %s \n", (unsigned int)e->swap_file_number,
                 storeKeyText(e->key));
    xassert(e->swap_status == SWAPOUT_WRITING || e->swap_status == SWAPOUT_DONE);
    xassert(e->swap_file_number >= 0);
    xassert(e->mem_obj != NULL);
    char path[SWAP_PATH_SZ];
    SwapInCtrl ctrl;
    ctrl.entry = e;
    ctrl.callback = callback;
    ctrl.callback_data = callback_data;
    ctrl.path = storeSwapFilePath(e->swap_file_number, path);
    ctrl.size_checked = read_checks_size;
    debug(20, 3)("storeSwapInValidateComplete: Opening %s\n", ctrl.path);
    store_open_disk_files++;
    if (e->swap_status == SWAPOUT_DONE) {
        const int fd = storeSwapKeptOpen(e, ctrl.path, use, !read_checks_size);
        if (fd >= 0) {
            ctrl.size_checked = 1;
            storeSwapInFileOpened(&ctrl, fd, 0);
            return;
        }
    }
    /* Without O_NOATIME the first hit on each file writes its inode. */
    file_open_regular(ctrl.path, O_RDONLY | O_NOATIME, storeSwapInFileOpened, &ctrl);
}

void storeSwapInStart(StoreEntry *e, StoreSwapInCallback *callback, void *callback_data)
{
    storeSwapInOpen(e, callback, callback_data, KEPT_COPY, 0);
}

/* The file position of the next read for sc: the header first while its
 * length is unknown, else the wanted bytes after it. */
static int64_t storeClientFilePos(const store_client *sc)
{
    const MemObject *mem = sc->entry->mem_obj;
    return mem->swap_hdr_sz == 0 ? 0 : mem->swap_hdr_sz + sc->copy_offset;
}

/* 1 when the first read of sc can check the size of its complete file
 * itself, in place of an fstat by the open: the read reaches the recorded
 * end of the file with a byte to spare in the buffer, so that it comes
 * back short of that end for a file cut short, and past it for one grown. */
static int storeClientReadChecksSize(const store_client *sc)
{
    const StoreEntry *e = sc->entry;
    if (e->swap_status != SWAPOUT_DONE)
        return 0;
    const int64_t rest = (int64_t)e->swap_file_sz - storeClientFilePos(sc);
    return rest > 0 && rest < (int64_t)sc->copy_size;
}

void storeClientSwapInStart(store_client *sc)
{
    sc->flags.swapin_unchecked = storeClientReadChecksSize(sc);
    storeSwapInOpen(sc->entry, storeClientFileOpened, sc, KEPT_READER, sc->flags.swapin_unchecked);
}

void storeClientFileClose(store_client *sc)
{
    const int fd = sc->swapin_fd;
    if (fd < 0)
        return;
    sc->swapin_fd = -1;
    sc->flags.swapin_whole = 0;
    sc->flags.swapin_unchecked = 0;
    store_open_disk_files--;
    const int i = storeSwapKeptSlotOf(fd);
    if (i < 0) {
        file_close(fd);
        return;
    }
    /* the descriptor stays, its read slot free for the next reader */
    file_read_cancel(fd);
    storeSwapKeptRelease(i, 1);
}

void storeSwapInFileOpened(void *data, int fd, int errcode)
{
    SwapInCtrl *ctrl = (SwapInCtrl *)data;
    StoreEntry *e = ctrl->entry;
    if (fd == -2 && errcode == -2) {
        store_open_disk_files--;
        return;
    }
    xassert(e->mem_obj != NULL);
    xassert(e->mem_status == NOT_IN_MEMORY);
    xassert(e->swap_status == SWAPOUT_WRITING || e->swap_status == SWAPOUT_DONE);
    if (fd < 0) {
        debug(20, 3)("storeSwapInFileOpened: Failed\n\tFile:\t'%s'\n\t URL:\t'%s'\n", ctrl->path,
                     urlLogForm(storeUrl(e)));
        storeEntryDump(e, 3);
        store_open_disk_files--;
    } else if (e->swap_status != SWAPOUT_DONE || ctrl->size_checked) {
        /* still growing: nothing to compare; a kept file's, compared
         * already; or one whose first read compares it */
    } else if (!storeSwapFileSizeAgrees(e, fd, ctrl->path)) {
        storeSwapFileClose(fd);
        fd = -1;
    }
    if (fd < 0)
        storeReleaseRequest(e);
    else
        debug(20, 5)("storeSwapInFileOpened: initialized '%s' for '%s'\n", ctrl->path, urlLogForm(storeUrl(e)));
    ctrl->callback(fd, ctrl->callback_data);
}

/* Clears the outstanding callback before calling it, so that the reader may
 * start its next copy at once. */
static void storeSwapInCallback(store_client *sc, ssize_t size)
{
    StoreCopyCallback *callback = sc->callback;
    xassert(callback != NULL);
    sc->callback = NULL;
    callback(sc->callback_data, sc->copy_buf, size);
}

/* Parses the reply's status line and headers from the first bytes of the
 * object, unless the reply is known already. Returns 0 when the complete
 * object on disk is not as long as its reply says (a file cut short or grown
 * since it was written, which a scan of the directory takes at its size),
 * as found by this or an earlier reader; else 1. */
static int storeSwapInParseReply(store_client *sc, const char *buf, int len)
{
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    if (sc->copy_offset == 0 && e->swap_status == SWAPOUT_DONE && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH))
        return 0;
    if (sc->copy_offset != 0 || len <= 0 || mem->reply == NULL || mem->reply->sline.status != 0)
        return 1;
    char text[SWAPIN_REPLY_PARSE_MAX + 1];
    int n = std::min(len, SWAPIN_REPLY_PARSE_MAX);
    memcpy(text, buf, (size_t)n);
    text[n] = '\0';
    mem->reply_is_stored_header = httpReplyParse(mem->reply, text);
    if (!mem->reply_is_stored_header || e->swap_status != SWAPOUT_DONE || storeEntryValidLength(e))
        return 1;
    debug(20, 1)("storeSwapInParseReply: %s: Length mismatch: %d(object) != %d(reply)\n",
                 storeSwapFilePath(e->swap_file_number, NULL), (int)mem->object_sz,
                 (int)std::min<int64_t>(httpReplyBodyEnd(mem->reply), INT_MAX));
    EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
    storeReleaseRequest(e);
    return 0;
}

/* 1 when the object of e, complete on disk and with nothing of it in
 * memory, may be kept in memory as it is read back: small enough by the
 * rule that keeps objects whole while they are written, and room made for
 * it within "cache_mem". */
static int storeSwapInMayKeep(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (e->store_status != STORE_OK || e->swap_status != SWAPOUT_DONE)
        return 0;
    if (EBIT_TEST(e->flags, RELEASE_REQUEST) || EBIT_TEST(e->flags, KEY_PRIVATE))
        return 0;
    if (mem->inmem_lo != 0 || mem->inmem_hi != 0 || mem->data.head != NULL)
        return 0;
    if (mem->object_sz <= 0 || mem->object_sz > STORE_KEEP_WHOLE_MAX ||
        mem->object_sz > (int64_t)(Config.cache_mem / 8))
        return 0;
    return storeMemMakeRoom(mem->object_sz);
}

/*
 * Keeps the object in memory when the len bytes just read for sc (now at the
 * start of buf) are all of it and it may be kept: its pages hold exactly its
 * bytes, and the entry becomes a hot object when it is unlocked. Only an
 * object read in one piece is kept, so that memory never holds a part of a
 * complete object, which its readers would take for the whole.
 */
static void storeSwapInKeep(store_client *sc, const char *buf, int len)
{
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    if (sc->copy_offset != 0 || len <= 0 || (int64_t)len != mem->object_sz)
        return;
    if (!storeSwapInMayKeep(e))
        return;
    memAppend(&mem->data, buf, len);
    mem->inmem_hi = len;
    memTrimTail(&mem->data);
}

void storeClientFileOpened(int fd, void *data)
{
    store_client *sc = (store_client *)data;
    if (fd < 0) {
        debug(20, 3)("storeClientFileOpened: failed\n");
        sc->flags.disk_io_pending = 0;
        sc->flags.swapin_unchecked = 0;
        storeSwapInCallback(sc, -1);
        return;
    }
    sc->swapin_fd = fd;
    if (sc->entry->swap_status == SWAPOUT_DONE && !sc->flags.swapin_unchecked) {
        /* a file opened complete had its size checked by the open */
        sc->flags.swapin_whole = 1;
        storeSwapKeep(sc->entry, fd, 0);
    }
    storeClientFileRead(sc);
}

/*
 * The size check of a file whose open left it to this first read, of len
 * bytes from pos: 1 when the read ended where the entry says the file ends
 * (the file is then kept as one checked at its open would be); else the
 * entry is released and 0 returned.
 */
static int storeClientReadCheckSize(store_client *sc, int64_t pos, int len)
{
    if (!sc->flags.swapin_unchecked)
        return 1;
    sc->flags.swapin_unchecked = 0;
    StoreEntry *e = sc->entry;
    if (pos + len == (int64_t)e->swap_file_sz) {
        sc->flags.swapin_whole = 1;
        storeSwapKeep(e, sc->swapin_fd, 0);
        return 1;
    }
    debug(20, 1)("storeClientReadCheckSize: %s: Size mismatch: %s%d(read) != %d(object)\n",
                 storeSwapFilePath(e->swap_file_number, NULL), pos + len > (int64_t)e->swap_file_sz ? "over " : "",
                 (int)(pos + len), (int)e->swap_file_sz);
    storeSwapFileForget(e->swap_file_number);
    storeReleaseRequest(e);
    return 0;
}

/* The bytes a read for sc from file position pos asks for: its copy size,
 * but no more than the file holds beyond pos (the swap-out's done offset
 * while the file is still written), so that a read of the file's end comes
 * back whole and is not taken for one cut short by the disk (which a second
 * read, returning 0, would have to tell). */
static int storeSwapInReadSize(const store_client *sc, int64_t pos)
{
    const StoreEntry *e = sc->entry;
    if (sc->flags.swapin_unchecked) {
        /* a byte past the recorded end, which a grown file fills */
        const int64_t n = (int64_t)e->swap_file_sz - pos + 1;
        xassert(n > 1 && n <= (int64_t)sc->copy_size);
        return (int)n;
    }
    const int64_t on_disk =
        e->swap_status == SWAPOUT_DONE ? (int64_t)e->swap_file_sz : e->mem_obj->swapout.done_offset;
    const int64_t n = std::min<int64_t>((int64_t)sc->copy_size, on_disk - pos);
    /* nothing known beyond pos: the read as asked finds the end */
    return n > 0 ? (int)n : (int)sc->copy_size;
}

static void storeClientReadBodyAt(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    if (sc->entry->swap_status == SWAPOUT_WRITING)
        xassert(mem->swapout.done_offset > sc->copy_offset + mem->swap_hdr_sz);
    sc->flags.disk_io_pending = 1;
    const int64_t pos = storeClientFilePos(sc);
    file_read(sc->swapin_fd, sc->copy_buf, storeSwapInReadSize(sc, pos), pos, storeClientReadBody, sc);
}

void storeClientFileRead(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    xassert(sc->callback != NULL);
    if (mem->swap_hdr_sz == 0) {
        sc->flags.disk_io_pending = 1;
        file_read(sc->swapin_fd, sc->copy_buf, storeSwapInReadSize(sc, 0), 0, storeClientReadHeader, sc);
    } else {
        storeClientReadBodyAt(sc);
    }
}

/*
 * Checks the header at the start of buf (len bytes read): its length, and
 * that its key is the entry's. A header longer than the bytes read is taken
 * whole by its announced length; its key element lies near its start.
 * Returns the header length, or -1 when the file is unusable; *key_mismatch
 * is set when the file holds another object.
 */
static int storeSwapInCheckHeader(const StoreEntry *e, const char *buf, int len, int *key_mismatch)
{
    *key_mismatch = 0;
    int hdr_len = storeSwapMetaHeaderLength(buf, len);
    if (hdr_len <= 5)
        return -1;
    if (e->swap_status == SWAPOUT_DONE && (uint32_t)hdr_len > e->swap_file_sz)
        return -1;
    /* Parse what was read; the header may go on beyond it. */
    int avail = std::min(len, hdr_len);
    const unsigned char *p = (const unsigned char *)buf;
    const unsigned char *key = NULL;
    int j = 5;
    while (avail - j > SWAP_META_TLV_HDR_SZ - 1 && hdr_len - j > SWAP_META_TLV_HDR_SZ) {
        int type = p[j];
        int32_t length = (int32_t)storeSwapGetInt32(p + j + 1);
        j += SWAP_META_TLV_HDR_SZ;
        if (length < 0 || (int64_t)j + length > hdr_len)
            return -1;
        if (type == SWAP_META_KEY) {
            if (length != MD5_DIGEST_CHARS || j + length > avail)
                return -1;
            key = p + j;
            break;
        }
        j += length;
    }
    if (!key)
        return -1;
    if (!EBIT_TEST(e->flags, KEY_PRIVATE) && e->keyed && memcmp(key, e->key, MD5_DIGEST_CHARS) != 0) {
        *key_mismatch = 1;
        return -1;
    }
    return hdr_len;
}

void storeClientReadHeader(int fd, char *buf, int len, int flag, void *data)
{
    store_client *sc = (store_client *)data;
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    xassert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    xassert(sc->callback != NULL);
    debug(20, 3)("storeClientReadHeader: FD %d, len %d\n", fd, len);
    if (len < 0 || flag == DISK_ERROR) {
        debug(20, 3)("storeClientReadHeader: FD %d: %s\n", fd, xstrerror());
        sc->flags.swapin_unchecked = 0;
        storeSwapInCallback(sc, -1);
        return;
    }
    if (!storeClientReadCheckSize(sc, 0, len)) {
        storeSwapInCallback(sc, -1);
        return;
    }
    int key_mismatch = 0;
    int swap_hdr_sz = storeSwapInCheckHeader(e, buf, len, &key_mismatch);
    if (swap_hdr_sz < 0) {
        debug(20, 1)("storeClientReadHeader: failed to unpack meta data\n");
        if (key_mismatch) {
            debug(20, 1)("storeClientReadHeader: %s holds another object, releasing '%s'\n",
                         storeSwapFilePath(e->swap_file_number, NULL), storeUrl(e));
            storeReleaseRequest(e);
        }
        storeSwapInCallback(sc, -1);
        return;
    }
    mem->swap_hdr_sz = swap_hdr_sz;
    if (e->swap_status == SWAPOUT_DONE)
        mem->object_sz = (int64_t)e->swap_file_sz - swap_hdr_sz;
    int64_t body_sz = (int64_t)len - swap_hdr_sz;
    if (sc->copy_offset < body_sz) {
        size_t copy_sz = (size_t)std::min<int64_t>(body_sz - sc->copy_offset, (int64_t)sc->copy_size);
        memmove(buf, buf + swap_hdr_sz + sc->copy_offset, copy_sz);
        debug(20, 3)("storeClientReadHeader: copying %d bytes of body\n", (int)copy_sz);
        if (!storeSwapInParseReply(sc, buf, (int)copy_sz)) {
            storeSwapInCallback(sc, -1);
            return;
        }
        storeSwapInKeep(sc, buf, (int)copy_sz);
        storeSwapInCallback(sc, (ssize_t)copy_sz);
        return;
    }
    storeClientReadBodyAt(sc);
}

void storeClientReadBody(int fd, char *buf, int len, int flag, void *data)
{
    store_client *sc = (store_client *)data;
    xassert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    xassert(sc->callback != NULL);
    debug(20, 3)("storeClientReadBody: FD %d, len %d\n", fd, len);
    if (flag == DISK_ERROR) {
        sc->flags.swapin_unchecked = 0;
        storeSwapInCallback(sc, -1);
        return;
    }
    if (!storeClientReadCheckSize(sc, storeClientFilePos(sc), len)) {
        storeSwapInCallback(sc, -1);
        return;
    }
    if (!storeSwapInParseReply(sc, buf, len)) {
        storeSwapInCallback(sc, -1);
        return;
    }
    storeSwapInKeep(sc, buf, len);
    storeSwapInCallback(sc, len);
}
