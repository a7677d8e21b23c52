/*
 * The FTP gateway's control connection: ftpStart with the 401 page and the
 * refusal of unsafe logins and paths, reading and parsing replies, sending
 * commands, the login, the transfer type, the path walk with CWD (and MKD
 * for uploads), MDTM and SIZE, the slash and data-channel retries, the
 * error pages, the time-out and the end of the record. Data transfers are
 * in origins/ftp_data.cc, listing pages in origins/ftp_list.cc, logins and URL
 * forms in origins/ftp_url.cc.
 *
 * Control states by reply code ("fail" is ftpFail, which may retry once per
 * strategy before it stores an error page):
 *   FTP_BEGIN       220: USER -> FTP_SENT_USER; 120: wait for the next reply;
 *                   else fail
 *   FTP_SENT_USER   230: TYPE -> FTP_SENT_TYPE; 331: PASS -> FTP_SENT_PASS;
 *                   else fail
 *   FTP_SENT_PASS   230: TYPE -> FTP_SENT_TYPE; else fail
 *   FTP_SENT_TYPE   200: CWD -> FTP_SENT_CWD, or MDTM -> FTP_SENT_MDTM for a
 *                   file in the top directory, or the data connection for
 *                   the top directory; else fail
 *   FTP_SENT_CWD    2xx: the next CWD, MDTM of the last component, or the
 *                   data connection of a directory; else MKD ->
 *                   FTP_SENT_MKDIR for an upload, else fail
 *   FTP_SENT_MKDIR  257: the same CWD -> FTP_SENT_CWD; else the upload page
 *   FTP_SENT_MDTM   any: SIZE -> FTP_SENT_SIZE for binary, else the data
 *                   connection
 *   FTP_SENT_SIZE   any: the data connection (PASV or PORT)
 *   FTP_SENT_PORT, FTP_SENT_PASV, FTP_SENT_REST, FTP_SENT_LIST, FTP_SENT_NLST,
 *   FTP_SENT_RETR, FTP_SENT_STOR, FTP_READING_DATA: see origins/ftp_data.cc
 *   FTP_WRITING_DATA any: the upload page (226: 201 or 202; else 500)
 *   FTP_SENT_QUIT   any: the control connection closes
 */
#include "origins/ftp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/cache_cf.h"
#include "forward/forward.h"
#include "http/HttpHeader.h"
#include "http/HttpReply.h"
#include "http/HttpRequest.h"
#include "lib/rfc1123.h"
#include "lib/rfc1738.h"
#include "origins/ftp_private.h"
#include "pages/errorpage.h"
#include "pages/mime.h"
#include "runtime/StatCounters.h"
#include "runtime/cbdata.h"
#include "runtime/comm.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"
#include "runtime/fd.h"
#include "runtime/mem.h"
#include "runtime/tools.h"
#include "runtime/wordlist.h"
#include "store/store.h"
#include "store/store_packer.h"

// Indexed by FtpState, as is ftpStateHandlers below. Both tables must follow the enum's order, so
// a new state needs its entry at the same place in each.
const char *const ftpStateNames[FTP_STATE_COUNT] = {
    "FTP_BEGIN",     "FTP_SENT_USER",  "FTP_SENT_PASS",    "FTP_SENT_TYPE",    "FTP_SENT_MDTM",
    "FTP_SENT_SIZE", "FTP_SENT_PORT",  "FTP_SENT_PASV",    "FTP_SENT_CWD",     "FTP_SENT_LIST",
    "FTP_SENT_NLST", "FTP_SENT_REST",  "FTP_SENT_RETR",    "FTP_SENT_STOR",    "FTP_SENT_QUIT",
    "FTP_READING_DATA", "FTP_WRITING_DATA", "FTP_SENT_MKDIR",
};

static FtpStateHandler ftpReadWelcome;
static FtpStateHandler ftpReadUser;
static FtpStateHandler ftpReadPass;
static FtpStateHandler ftpReadType;
static FtpStateHandler ftpReadMdtm;
static FtpStateHandler ftpReadSize;
static FtpStateHandler ftpReadCwd;
static FtpStateHandler ftpReadQuit;
static FtpStateHandler ftpReadMkdir;
static FtpStateHandler ftpReadUpload;

// The reply dispatcher: ftpHandleControlReply stores a complete reply in ctrl and calls the entry
// for the current state. A handler then either sends the next command and moves the state on,
// waits for another reply, or ends the connection. Several handlers open with an xassert on the
// state, which catches a table that has slipped out of step with the enum.
FtpStateHandler *const ftpStateHandlers[FTP_STATE_COUNT] = {
    ftpReadWelcome,      /* FTP_BEGIN */
    ftpReadUser,         /* FTP_SENT_USER */
    ftpReadPass,         /* FTP_SENT_PASS */
    ftpReadType,         /* FTP_SENT_TYPE */
    ftpReadMdtm,         /* FTP_SENT_MDTM */
    ftpReadSize,         /* FTP_SENT_SIZE */
    ftpReadPort,         /* FTP_SENT_PORT */
    ftpReadPasv,         /* FTP_SENT_PASV */
    ftpReadCwd,          /* FTP_SENT_CWD */
    ftpReadList,         /* FTP_SENT_LIST */
    ftpReadList,         /* FTP_SENT_NLST */
    ftpReadRest,         /* FTP_SENT_REST */
    ftpReadRetr,         /* FTP_SENT_RETR */
    ftpReadStor,         /* FTP_SENT_STOR */
    ftpReadQuit,         /* FTP_SENT_QUIT */
    ftpReadTransferDone, /* FTP_READING_DATA */
    ftpReadUpload,       /* FTP_WRITING_DATA */
    ftpReadMkdir,        /* FTP_SENT_MKDIR */
};

static CommHandler ftpReadControlReply;
static CommHandler ftpStateFree;
static CommWriteCallback ftpWriteCommandCallback;
static void ftpHandleControlReply(FtpStateData *ftpState);
static void ftpTraverseDirectory(FtpStateData *ftpState);
static void ftpListDir(FtpStateData *ftpState);

/* All commands are formatted here: each is copied before it is queued. */
static char ftpCommandBuf[FTP_CMD_SZ];

// Kept in ctrl.freefunc beside the buffer it belongs to. The first control buffer comes from the
// 4K pool and must go back there, while a grown one is a heap block that needs ftpFreeHeap.
static void ftpFree4K(void *buf)
{
    memFree(buf, MEM_4K_BUFFER);
}

static void ftpFreeHeap(void *buf)
{
    xfree(buf);
}

const char *ftpLogUrl(const FtpStateData *ftpState)
{
    return urlCanonicalCleanForm(ftpState->request);
}

// Masks the password for logs and error pages by testing the first four bytes of the command. Null
// is passed through, which matters because ftpHackShortcut leaves last_command null. The result is
// either a literal or the caller's own pointer, so it is not a new string to free.
const char *ftpCommandShown(const char *command)
{
    if (command && strncmp(command, "PASS", 4) == 0)
        return "PASS <yourpassword>";
    return command;
}

/* Takes the first word off a list; the caller owns the returned key. */
static char *ftpWordlistShift(wordlist **list)
{
    // The list must not be empty, as its head is read without a test. Only the node is freed: the
    // key moves to the caller without a copy and is later released with xfree.
    wordlist *w = *list;
    *list = w->next;
    char *key = w->key;
    memFree(w, MEM_WORDLIST);
    return key;
}

/* ---- sending commands and reading replies ---- */

void ftpWriteCommand(const char *buf, FtpStateData *ftpState)
{
    debug(9, 5)("ftpWriteCommand: %s\n", ftpCommandShown(buf));
    xfree(ftpState->ctrl.last_command);
    ftpState->ctrl.last_command = xstrdup(buf);
    char *copy = xstrdup(buf);
    comm_write(ftpState->ctrl.fd, copy, (int)strlen(copy), ftpWriteCommandCallback, ftpState,
               xfree);
    // Bytes already buffered are deliberately not parsed here. Callers set the new state only
    // after the send returns, so handling a reply at this point would run the handler of the old
    // state.
    ftpScheduleReadControlReply(ftpState, 0);
}

// Formats into the one shared static buffer, which is free for reuse on return because
// ftpWriteCommand copies it. Callers supply the closing CR LF in the format and set
// ftpState->state afterwards.
void ftpSendCommand(FtpStateData *ftpState, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(ftpCommandBuf, sizeof(ftpCommandBuf), fmt, ap);
    va_end(ap);
    /* Arguments were checked against FTP_ARG_MAX at the start: a cut command
     * would lose its line end or name another file. */
    xassert(n > 0 && n < (int)sizeof(ftpCommandBuf));
    ftpWriteCommand(ftpCommandBuf, ftpState);
}

static void ftpWriteCommandCallback(int fd, const char *, int size, int errflag, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    // Saved first, since the debug and counter calls below may change errno before it is reported.
    const int xerrno = errno;
    debug(9, 7)("ftpWriteCommandCallback: wrote %d bytes\n", size);
    if (size > 0) {
        kbIncrement(&statCounter.server.all.kbytes_out, (size_t)size);
        kbIncrement(&statCounter.server.ftp.kbytes_out, (size_t)size);
    }
    // The connection is already being closed, so there is no page to store and no second close to
    // start.
    if (errflag == COMM_CLOSING)
        return;
    if (errflag) {
        debug(9, 1)("ftpWriteCommandCallback: FD %d: %s\n", fd, strerror(xerrno));
        ErrorState *err = errorStateCreate(ERR_WRITE_ERROR, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = xerrno;
        ftpFailWithPage(ftpState, err);
    }
}

// With buffered_ok set, bytes left over from the previous read are handled at once, which can run
// a state handler before this call returns. Without it, or with an empty buffer, the function only
// arms the read handler and the read timeout. Handling a server's 120 needs the first form: the
// 220 may have arrived in the same read, and no further data would then wake the socket.
void ftpScheduleReadControlReply(FtpStateData *ftpState, int buffered_ok)
{
    debug(9, 3)("ftpScheduleReadControlReply: FD %d\n", ftpState->ctrl.fd);
    if (buffered_ok && ftpState->ctrl.offset > 0) {
        ftpHandleControlReply(ftpState);
        return;
    }
    commSetSelect(ftpState->ctrl.fd, COMM_SELECT_READ, ftpReadControlReply, ftpState, 0);
    /* The handler is set again: a download clears it while the data
     * connection has the deadline. */
    commSetTimeout(ftpState->ctrl.fd, Config.read_timeout, ftpTimeout, ftpState);
}

// One counted read. errno is cleared before the call and copied out right after it, so the caller
// sees the error of this read and not one left by the accounting. The caller tells end of file (0)
// from an error (negative).
ssize_t ftpRead(int fd, char *buf, size_t size, int *xerrno)
{
    errno = 0;
    statCounter.syscalls.sock.reads++;
    ssize_t len = read(fd, buf, size);
    *xerrno = errno;
    if (len > 0) {
        fd_count_bytes(fd, (int)len, FD_READ);
        kbIncrement(&statCounter.server.all.kbytes_in, (size_t)len);
        kbIncrement(&statCounter.server.ftp.kbytes_in, (size_t)len);
    }
    return len;
}

static void ftpReadControlReply(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    StoreEntry *entry = ftpState->entry;
    // The entry no longer wants data, so the connection is closed without building an error page.
    // The close handler, ftpStateFree, then releases the record.
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    // There is room for at least one byte here: ftpHandleControlReply enlarges a full buffer
    // before it waits again, and a complete reply removes its own bytes. With a full buffer the
    // read size would be 0, and its result of 0 would look like the server closing.
    xassert(ftpState->ctrl.offset < ftpState->ctrl.size);
    int xerrno = 0;
    ssize_t len = ftpRead(fd, ftpState->ctrl.buf + ftpState->ctrl.offset,
                          ftpState->ctrl.size - ftpState->ctrl.offset, &xerrno);
    debug(9, 5)("ftpReadControlReply: FD %d, Read %d bytes\n", fd, (int)len);
    if (len < 0) {
        debug(50, 1)("ftpReadControlReply: read error: %s\n", strerror(xerrno));
        // A transient error only means that nothing could be read now; the handler is armed again
        // and the partial reply stays in the buffer.
        if (commErrnoIsTransient(xerrno)) {
            ftpScheduleReadControlReply(ftpState, 0);
            return;
        }
        ErrorState *err = errorStateCreate(ERR_READ_ERROR, HTTP_INTERNAL_SERVER_ERROR);
        err->xerrno = xerrno;
        ftpFailWithPage(ftpState, err);
        return;
    }
    // The server closed the connection before a complete reply came. The page shows the last
    // command and the last complete reply, not the bytes of an unfinished one. The entry is marked
    // for release first, so that this failure is not kept.
    if (len == 0) {
        if (entry->store_status == STORE_PENDING)
            storeReleaseRequest(entry);
        ErrorState *err = errorStateCreate(ERR_FTP_FAILURE, HTTP_INTERNAL_SERVER_ERROR);
        err->ftp_server_msg = ftpState->ctrl.message;
        err->ftp.request = (char *)ftpCommandShown(ftpState->ctrl.last_command);
        err->ftp.reply = ftpState->ctrl.last_reply;
        ftpFailWithPage(ftpState, err);
        return;
    }
    ftpState->ctrl.offset += (size_t)len;
    ftpHandleControlReply(ftpState);
}

/* Replaces the control buffer by a heap buffer of twice its size. */
static void ftpGrowControlBuffer(FtpStateData *ftpState)
{
    size_t size = ftpState->ctrl.size * 2;
    char *buf = (char *)xcalloc(1, size);
    // Only the first offset bytes hold data. offset itself stays as it is, so the next read
    // continues directly behind them.
    memcpy(buf, ftpState->ctrl.buf, ftpState->ctrl.offset);
    // The old buffer goes back through its own freefunc before that pointer is replaced; the other
    // order would hand a pool buffer to xfree.
    ftpState->ctrl.freefunc(ftpState->ctrl.buf);
    ftpState->ctrl.buf = buf;
    ftpState->ctrl.size = size;
    ftpState->ctrl.freefunc = ftpFreeHeap;
}

// Takes one complete reply out of the control buffer, stores it in ctrl and runs the handler of
// the current state. For "220-Welcome" and "220 ready", each ended by CR LF, it removes 24 bytes
// and leaves replycode 220, message "Welcome" and last_reply "ready". A one-line reply leaves
// message null, so handlers test it before use.
static void ftpHandleControlReply(FtpStateData *ftpState)
{
    wordlistDestroy(&ftpState->ctrl.message);
    int code = 0;
    size_t used = 0;
    wordlist *lines = ftpParseControlReply(ftpState->ctrl.buf, ftpState->ctrl.offset, &code, &used);
    if (lines == nullptr) {
        // An incomplete reply in a full buffer needs more room before the next read. The size
        // doubles each time until it reaches FTP_CTRL_BUF_MAX, where the request fails instead.
        if (ftpState->ctrl.offset == ftpState->ctrl.size) {
            if (ftpState->ctrl.size >= FTP_CTRL_BUF_MAX) {
                /* A server cannot make the proxy hold an endless reply. */
                debug(9, 1)("ftpHandleControlReply: a reply longer than %d bytes from %s\n",
                            FTP_CTRL_BUF_MAX, ftpLogUrl(ftpState));
                ErrorState *err = errorStateCreate(ERR_FTP_FAILURE, HTTP_BAD_GATEWAY);
                err->ftp.request = (char *)ftpCommandShown(ftpState->ctrl.last_command);
                err->ftp.reply = (char *)"(a reply longer than 65536 bytes)";
                ftpFailWithPage(ftpState, err);
                return;
            }
            ftpGrowControlBuffer(ftpState);
        }
        ftpScheduleReadControlReply(ftpState, 0);
        return;
    }
    xassert(used <= ftpState->ctrl.offset);
    // Bytes behind this reply belong to the next one and move to the front of the buffer, where
    // the parser starts.
    ftpState->ctrl.offset -= used;
    if (ftpState->ctrl.offset > 0)
        memmove(ftpState->ctrl.buf, ftpState->ctrl.buf + used, ftpState->ctrl.offset);
    /* The last line becomes last_reply; the lines before it stay the
     * message. */
    wordlist **tail = &lines;
    while ((*tail)->next)
        tail = &(*tail)->next;
    xfree(ftpState->ctrl.last_reply);
    ftpState->ctrl.last_reply = ftpWordlistShift(tail);
    ftpState->ctrl.message = lines;
    ftpState->ctrl.replycode = code;
    debug(9, 8)("ftpReadControlReply: state=%d, code=%d\n", (int)ftpState->state, code);
    // This must stay the last step: the handler may close the control connection, whose close
    // handler frees ftpState.
    ftpStateHandlers[ftpState->state](ftpState);
}

// Returns the reply's lines, or null while its final line has not fully arrived; codep and used
// are set only on success. The final line is the first one that starts with a digit and has a
// space as its fourth character. Lines such as "220-Welcome" lose their four-character prefix, and
// other continuation lines are kept whole. The caller owns the list.
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used)
{
    std::string_view text(buf, len);
    // Only text before the last line end received is looked at. A tail still without its line end,
    // such as "220 rea", begins after that point and waits for more data.
    size_t end = text.find_last_of("\r\n");
    // A line end at position 0 and none later means there is no text in front of it, for example
    // when the LF of an already parsed reply arrives alone.
    if (end == std::string_view::npos || end == 0) {
        debug(9, 3)("ftpParseControlReply: didn't find end of line\n");
        return nullptr;
    }
    wordlist *head = nullptr;
    int complete = 0;
    int code = 0;
    // Leading line ends are skipped because CR may complete a reply while its LF comes with a
    // later read. That LF then stands in front of the next reply.
    size_t s = text.find_first_not_of("\r\n");
    while (s != std::string_view::npos && s < end && !complete) {
        size_t eol = text.find_first_of("\r\n", s);
        if (eol == std::string_view::npos)
            eol = len;
        std::string_view line = text.substr(s, eol - s);
        // Four characters are required before line[3] is read. The short-circuit also protects
        // line[0] from an empty line.
        const int coded = line.size() >= 4 && isdigit((unsigned char)line[0]);
        if (coded && line[3] == ' ') {
            complete = 1;
            code = 0;
            for (size_t i = 0; i < line.size() && i < 9 && isdigit((unsigned char)line[i]); i++)
                code = code * 10 + (line[i] - '0');
        }
        if (coded && (line[3] == '-' || line[3] == ' '))
            line.remove_prefix(4);
        std::string copy(line);
        wordlistAdd(&head, copy.c_str());
        // Moves to the start of the next line or, past the last one, to len. After the final line
        // this is the count of bytes to consume: 24 in the example of "220-Welcome" and "220
        // ready", or the offset of a following reply's first byte.
        s = text.find_first_not_of("\r\n", eol);
        if (s == std::string_view::npos)
            s = len;
    }
    // The lines gathered so far are dropped, as the whole buffer is parsed afresh once more data
    // has come.
    if (!complete) {
        wordlistDestroy(&head);
        return nullptr;
    }
    *codep = code;
    *used = s;
    return head;
}

/* ---- login and transfer type ---- */

static void ftpSendUser(FtpStateData *ftpState)
{
    ftpSendCommand(ftpState, "USER %s\r\n", ftpState->user);
    ftpState->state = FTP_SENT_USER;
}

static void ftpSendPass(FtpStateData *ftpState)
{
    ftpSendCommand(ftpState, "PASS %s\r\n", ftpState->password);
    ftpState->state = FTP_SENT_PASS;
}

/* The reply's lines before its last become the text shown on listing
 * pages; the error page still finds them in the control message. */
static void ftpKeepMessage(FtpStateData *ftpState)
{
    wordlistDestroy(&ftpState->cwd_message);
    ftpState->cwd_message = wordlistDup(ftpState->ctrl.message);
}

static void ftpSendType(FtpStateData *ftpState)
{
    char mode;
    switch (ftpState->typecode) {
    case 'D':
    case 'A':
        mode = 'A';
        break;
    case 'I':
        mode = 'I';
        break;
    default:
        mode = ftpState->flags.isdir ? 'A' : mimeGetTransferMode(ftpUrlFileName(ftpState));
        break;
    }
    ftpState->flags.binary = mode == 'I';
    ftpSendCommand(ftpState, "TYPE %c\r\n", mode);
    ftpState->state = FTP_SENT_TYPE;
}

static void ftpReadWelcome(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_BEGIN);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadWelcome\n");
    if (code == 220) {
        // A greeting of one line has no message, so only a longer greeting is searched and kept.
        // The search covers just its first line.
        if (ftpState->ctrl.message) {
            if (strstr(ftpState->ctrl.message->key, "NetWare"))
                ftpState->flags.skip_whitespace = 1;
            ftpKeepMessage(ftpState);
        }
        ftpSendUser(ftpState);
    } else if (code == 120) {
        /* The server asks to wait: its 220 follows. */
        debug(9, 3)("FTP server is busy: %s\n", ftpState->ctrl.message
                                                       ? ftpState->ctrl.message->key
                                                       : ftpState->ctrl.last_reply);
        // No command is sent, so the state remains FTP_BEGIN and the next reply comes back to this
        // handler. The buffered form is used because that reply may already have been read.
        ftpScheduleReadControlReply(ftpState, 1);
    } else {
        ftpFail(ftpState);
    }
}

static void ftpReadUser(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_USER);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadUser\n");
    // The server accepted the user name alone, so PASS is skipped.
    if (code == 230) {
        if (ftpState->ctrl.message)
            ftpKeepMessage(ftpState);
        ftpSendType(ftpState);
    } else if (code == 331) {
        ftpSendPass(ftpState);
    } else {
        ftpFail(ftpState);
    }
}

static void ftpReadPass(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_PASS);
    debug(9, 3)("ftpReadPass\n");
    if (ftpState->ctrl.message)
        ftpKeepMessage(ftpState);
    if (ftpState->ctrl.replycode == 230)
        ftpSendType(ftpState);
    else
        ftpFail(ftpState);
}

static void ftpReadType(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_TYPE);
    debug(9, 3)("ftpReadType\n");
    if (ftpState->ctrl.replycode != 200) {
        ftpFail(ftpState);
        return;
    }
    // Splits the URL path into unescaped components for the walk. "/pub/a%20b.txt" gives "pub" and
    // "a b.txt"; "/pub/" gives only "pub", since nothing is left after its last slash. "/" gives
    // none and leads straight to the listing.
    std::string_view rest = strBuf(ftpState->request->urlpath);
    if (!rest.empty() && rest[0] == '/')
        rest.remove_prefix(1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        // The path is cut before it is unescaped, so an encoded slash does not split a component:
        // "/%2fetc/motd" becomes "/etc" and "motd", and the first CWD goes to the absolute
        // directory.
        std::string comp(rest.substr(0, slash));
        rfc1738Unescape(comp.data());
        // Unescaping shortens the text in place but leaves comp's size alone. c_str() is passed so
        // that the list gets the text up to the new terminator.
        wordlistAdd(&ftpState->pathcomps, comp.c_str());
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (ftpState->pathcomps)
        ftpTraverseDirectory(ftpState);
    else
        ftpListDir(ftpState);
}

/* ---- the path walk ---- */

static void ftpTraverseDirectory(FtpStateData *ftpState)
{
    debug(9, 4)("ftpTraverseDirectory %s\n", ftpState->filepath ? ftpState->filepath : "<NULL>");
    xfree(ftpState->filepath);
    ftpState->filepath = nullptr;
    if (ftpState->pathcomps == nullptr) {
        debug(9, 3)("the final component was a directory\n");
        ftpListDir(ftpState);
        return;
    }
    // filepath now owns the component. It keeps its value until the next step, so that MKD and a
    // repeated CWD can use the same name.
    ftpState->filepath = ftpWordlistShift(&ftpState->pathcomps);
    if (ftpState->pathcomps || ftpState->flags.isdir) {
        ftpSendCwd(ftpState);
    } else {
        debug(9, 3)("final component is probably a file\n");
        ftpGetFile(ftpState);
    }
}

void ftpSendCwd(FtpStateData *ftpState)
{
    const char *path = ftpState->filepath ? ftpState->filepath : "";
    // Remembers whether the latest CWD went to ".." or "/". It is set anew with each CWD, so the
    // last directory entered decides.
    ftpState->flags.no_dotdot = strcmp(path, "..") == 0 || strcmp(path, "/") == 0;
    // An empty component, as from the doubled slash in "/a//b", sends CWD without an argument and
    // without a trailing space.
    if (*path)
        ftpSendCommand(ftpState, "CWD %s\r\n", path);
    else
        ftpSendCommand(ftpState, "CWD\r\n");
    ftpState->state = FTP_SENT_CWD;
}

/* A retry that went well is forgotten: an error page names the command
 * that failed last. */
static void ftpUnhack(FtpStateData *ftpState)
{
    xfree(ftpState->old_request);
    ftpState->old_request = nullptr;
    xfree(ftpState->old_reply);
    ftpState->old_reply = nullptr;
}

static void ftpTryMkdir(FtpStateData *ftpState)
{
    debug(9, 3)("ftpTryMkdir: with path=%s\n", ftpState->filepath);
    ftpSendCommand(ftpState, "MKD %s\r\n", ftpState->filepath ? ftpState->filepath : "");
    ftpState->state = FTP_SENT_MKDIR;
}

static void ftpReadCwd(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_CWD);
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpReadCwd\n");
    if (code >= 200 && code < 300) {
        // Success makes the saved failure obsolete. Without this, a later error page would still
        // show old_request and old_reply.
        ftpUnhack(ftpState);
        // Done without testing for a message, unlike in the login handlers, so text kept from an
        // earlier directory or the greeting does not remain for this one.
        ftpKeepMessage(ftpState);
        ftpTraverseDirectory(ftpState);
    } else if (ftpState->flags.put) {
        ftpTryMkdir(ftpState);
    } else {
        ftpFail(ftpState);
    }
}

static void ftpReadMkdir(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_MKDIR);
    debug(9, 3)("ftpReadMkdir: path %s, code %d\n", ftpState->filepath,
                ftpState->ctrl.replycode);
    // The directory now exists but has not been entered; the same CWD is sent again, and the walk
    // goes on from its reply.
    if (ftpState->ctrl.replycode == 257)
        ftpSendCwd(ftpState);
    else
        ftpSendReply(ftpState);
}

static void ftpListDir(FtpStateData *ftpState)
{
    // The path named a directory without its closing slash. Setting isdir makes later steps treat
    // it as one: ftpFail leaves out the slash retry, and the data-channel retry goes back to PASV
    // instead of MDTM.
    if (!ftpState->flags.isdir) {
        debug(9, 3)("Directory path did not end in /\n");
        strcat(ftpState->title_url, "/");
        ftpState->flags.isdir = 1;
        ftpState->flags.use_base = 1;
    }
    ftpSendPasv(ftpState);
}

// Starts on the file in filepath, from the path walk or from a retry. Uploads pass through here as
// well: the modification time decides later whether ftpSendReply answers 201 or 202.
void ftpGetFile(FtpStateData *ftpState)
{
    xassert(ftpState->filepath != nullptr);
    ftpState->flags.isdir = 0;
    ftpSendCommand(ftpState, "MDTM %s\r\n", ftpState->filepath);
    ftpState->state = FTP_SENT_MDTM;
}

static void ftpSendSize(FtpStateData *ftpState)
{
    /* Only a binary transfer's size is the object's size. */
    if (ftpState->flags.binary) {
        ftpSendCommand(ftpState, "SIZE %s\r\n", ftpState->filepath);
        ftpState->state = FTP_SENT_SIZE;
    } else {
        ftpSendPasv(ftpState);
    }
}

// MDTM is optional. On any code but 213 mdtm keeps its value and the transfer goes on without a
// modification time.
static void ftpReadMdtm(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_MDTM);
    debug(9, 3)("ftpReadMdtm\n");
    if (ftpState->ctrl.replycode == 213) {
        /* MDTM answers in universal time (RFC 3659), not the proxy's zone */
        ftpState->mdtm = timestampDigitsParseGmt(ftpState->ctrl.last_reply);
        ftpUnhack(ftpState);
    }
    ftpSendSize(ftpState);
}

static void ftpReadSize(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_SIZE);
    debug(9, 3)("ftpReadSize\n");
    if (ftpState->ctrl.replycode == 213) {
        ftpUnhack(ftpState);
        const char *text = ftpState->ctrl.last_reply;
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(text, &end, 10);
        // Text without a number, a value out of range and a negative value all become -1, the mark
        // for an unknown size. "1024" gives 1024.
        ftpState->size = (end == text || errno == ERANGE || v < 0) ? -1 : (int64_t)v;
        // A reported size of 0 is treated as unknown too, so the transfer is not held to an empty
        // length.
        if (ftpState->size == 0) {
            debug(9, 2)("ftpReadSize: SIZE reported %s on %s\n", text, ftpState->title_url);
            ftpState->size = -1;
        }
    }
    ftpSendPasv(ftpState);
}

static void ftpReadQuit(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_SENT_QUIT);
    comm_close(ftpState->ctrl.fd);
}

/* ---- retries and failures ---- */

void ftpHackShortcut(FtpStateData *ftpState, FtpStateHandler *next)
{
    ftpState->restart_offset = 0;
    ftpState->restarted_offset = 0;
    if (ftpState->old_request == nullptr) {
        ftpState->old_request = ftpState->ctrl.last_command;
        ftpState->ctrl.last_command = nullptr;
        ftpState->old_reply = ftpState->ctrl.last_reply;
        ftpState->ctrl.last_reply = nullptr;
        // With no components left, filepath names the final target. It is saved because the slash
        // retry overwrites it, and ftpTryDatachannelHack can then go back to it.
        if (ftpState->pathcomps == nullptr && ftpState->filepath) {
            xfree(ftpState->old_filepath);
            ftpState->old_filepath = xstrdup(ftpState->filepath);
        }
    }
    next(ftpState);
}

/* The file is asked for by its whole path from the server's root. */
static void ftpTrySlashHack(FtpStateData *ftpState)
{
    ftpState->flags.try_slash_hack = 1;
    wordlistDestroy(&ftpState->pathcomps);
    xfree(ftpState->filepath);
    ftpState->filepath = xstrdup(strBuf(ftpState->request->urlpath));
    rfc1738Unescape(ftpState->filepath);
    ftpGetFile(ftpState);
}

/* The transfer is tried once more on a new data connection. */
static void ftpTryDatachannelHack(FtpStateData *ftpState)
{
    ftpState->flags.datachannel_hack = 1;
    // If a path from before the slash retry was saved, it is used again and that retry becomes
    // available once more for it. The chain still ends, because nothing here clears
    // datachannel_hack.
    if (ftpState->old_filepath) {
        ftpState->flags.try_slash_hack = 0;
        xfree(ftpState->filepath);
        ftpState->filepath = ftpState->old_filepath;
        ftpState->old_filepath = nullptr;
    }
    ftpState->flags.tried_nlst = 0;
    if (ftpState->flags.isdir)
        ftpSendPasv(ftpState);
    else
        ftpGetFile(ftpState);
}

// The common end for failures, and for finished uploads through ftpSendReply. It takes over err,
// stores the page only when the entry is still pending and empty, and closes the control
// connection. That close leads to ftpStateFree, so callers must return without touching ftpState
// again.
void ftpFailWithPage(FtpStateData *ftpState, ErrorState *err)
{
    StoreEntry *entry = ftpState->entry;
    if (err->request == nullptr)
        err->request = requestLink(ftpState->request);
    if (err->host == nullptr)
        err->host = xstrdup(ftpState->request->host);
    /* Without the transfer's final reply the object is not trusted, even
     * when forwarding has already completed it. */
    if (ftpState->state == FTP_READING_DATA)
        storeReleaseRequest(entry);
    if (entry->store_status != STORE_PENDING) {
        /* Complete or aborted: the page has no place any more. */
        errorStateRelease(err);
    } else if (entry->mem_obj->inmem_hi == 0) {
        errorAppendToEntry(entry, err);
    } else {
        /* Part of the object is stored: it ends cut and is not kept. */
        storeReleaseRequest(entry);
        errorStateRelease(err);
    }
    comm_close(ftpState->ctrl.fd);
}

void ftpFail(FtpStateData *ftpState)
{
    const FtpState state = ftpState->state;
    const int code = ftpState->ctrl.replycode;
    debug(9, 3)("ftpFail\n");
    const char *path = strBuf(ftpState->request->urlpath);
    // The slash retry is for files whose path is in doubt. A known modification time or size shows
    // that the server found the file, and a path starting with "/%2f" is already absolute, so
    // neither case gains from it.
    if (!ftpState->flags.isdir && !ftpState->flags.try_slash_hack && ftpState->mdtm <= 0 &&
        ftpState->size < 0 && strncasecmp(path, "/%2f", 4) != 0 &&
        (state == FTP_SENT_CWD || state == FTP_SENT_RETR)) {
        ftpHackShortcut(ftpState, ftpTrySlashHack);
        return;
    }
    // The second strategy is for transfer commands only and is tried after the slash retry has
    // been used or does not apply. It needs the path walk to be finished, as it starts from the
    // current directory.
    if (!ftpState->flags.datachannel_hack && ftpState->pathcomps == nullptr &&
        (state == FTP_SENT_LIST || state == FTP_SENT_NLST || state == FTP_SENT_RETR)) {
        ftpHackShortcut(ftpState, ftpTryDatachannelHack);
        return;
    }
    err_type type = ERR_FTP_FAILURE;
    http_status status = HTTP_BAD_GATEWAY;
    // During login a code above 500, such as 530, becomes 403 and 421 becomes 503. Others, 500
    // itself included, keep the default 502.
    if (state == FTP_SENT_USER || state == FTP_SENT_PASS) {
        if (code > 500) {
            type = ERR_FTP_FORBIDDEN;
            status = HTTP_FORBIDDEN;
        } else if (code == 421) {
            type = ERR_FTP_UNAVAILABLE;
            status = HTTP_SERVICE_UNAVAILABLE;
        }
    } else if ((state == FTP_SENT_CWD || state == FTP_SENT_RETR) && code == 550) {
        type = ERR_FTP_NOT_FOUND;
        status = HTTP_NOT_FOUND;
    }
    ErrorState *err = errorStateCreate(type, status);
    err->ftp_server_msg = ftpState->ctrl.message;
    // After a retry the saved first failure is shown, as it concerns the path the client asked
    // for. The command passes through ftpCommandShown so that a failed login does not print the
    // password.
    err->ftp.request = (char *)ftpCommandShown(ftpState->old_request ? ftpState->old_request
                                                                     : ftpState->ctrl.last_command);
    err->ftp.reply = ftpState->old_reply ? ftpState->old_reply : ftpState->ctrl.last_reply;
    ftpFailWithPage(ftpState, err);
}

int ftpTransferCodeIsSuccess(int code)
{
    return code == 226 || code == 250;
}

// Ends an upload with its result page. Success needs both a 226 or 250 and the state
// FTP_WRITING_DATA; a refusal from an earlier step, such as MKD, therefore gives the 500 page
// whatever its code.
void ftpSendReply(FtpStateData *ftpState)
{
    const int code = ftpState->ctrl.replycode;
    debug(9, 5)("ftpSendReply: %s, code %d\n", ftpLogUrl(ftpState), code);
    err_type type;
    http_status status;
    if (ftpTransferCodeIsSuccess(code) && ftpState->state == FTP_WRITING_DATA) {
        /* A modification time means the file was there before. */
        if (ftpState->mdtm > 0) {
            type = ERR_FTP_PUT_MODIFIED;
            status = HTTP_ACCEPTED;
        } else {
            type = ERR_FTP_PUT_CREATED;
            status = HTTP_CREATED;
        }
    } else {
        type = ERR_FTP_PUT_ERROR;
        status = HTTP_INTERNAL_SERVER_ERROR;
    }
    ErrorState *err = errorStateCreate(type, status);
    err->ftp.request = (char *)ftpCommandShown(ftpState->old_request ? ftpState->old_request
                                                                     : ftpState->ctrl.last_command);
    err->ftp.reply = ftpState->old_reply ? ftpState->old_reply : ftpState->ctrl.last_reply;
    storeBufferFlush(ftpState->entry);
    ftpFailWithPage(ftpState, err);
}

static void ftpReadUpload(FtpStateData *ftpState)
{
    xassert(ftpState->state == FTP_WRITING_DATA);
    ftpSendReply(ftpState);
}

// Ends the request when a deadline passes. fd serves only for the log: both the data and the
// control connection are closed whichever one timed out.
void ftpTimeout(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    StoreEntry *entry = ftpState->entry;
    debug(9, 4)("ftpTimeout: FD %d: '%s'\n", fd, ftpLogUrl(ftpState));
    // A page is made only while nothing of the object has been stored; otherwise the connections
    // are just closed.
    if (entry->store_status == STORE_PENDING && entry->mem_obj->inmem_hi == 0) {
        ErrorState *err = errorStateCreate(ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT);
        // While forwarding still waits for the reply header, the error is handed to it. Otherwise
        // the page goes into the entry directly, and the request has to be linked to it here.
        if (EBIT_TEST(entry->flags, ENTRY_FWD_HDR_WAIT)) {
            fwdFail(ftpState->fwd, err);
        } else {
            err->request = requestLink(ftpState->request);
            errorAppendToEntry(entry, err);
        }
    }
    ftpDataClose(ftpState);
    comm_close(ftpState->ctrl.fd);
}

/* ---- start and end ---- */

static void ftpStateFree(int fd, void *data)
{
    FtpStateData *ftpState = (FtpStateData *)data;
    debug(9, 3)("ftpStateFree: %s\n", ftpLogUrl(ftpState));
    xassert(fd == ftpState->ctrl.fd);
    // Cleared before the remaining cleanup, so that nothing called from here finds a descriptor
    // that is already closing.
    ftpState->ctrl.fd = -1;
    ftpDataClose(ftpState);
    storeUnlockObject(ftpState->entry);
    ftpState->entry = nullptr;
    requestUnlink(ftpState->request);
    ftpState->request = nullptr;
    // A request refused in ftpStart gets here before its buffers were allocated, so buf and
    // freefunc may both still be null.
    if (ftpState->ctrl.buf)
        ftpState->ctrl.freefunc(ftpState->ctrl.buf);
    if (ftpState->data.buf)
        ftpState->data.freefunc(ftpState->data.buf);
    wordlistDestroy(&ftpState->pathcomps);
    wordlistDestroy(&ftpState->ctrl.message);
    wordlistDestroy(&ftpState->cwd_message);
    xfree(ftpState->ctrl.last_reply);
    xfree(ftpState->ctrl.last_command);
    xfree(ftpState->old_request);
    xfree(ftpState->old_reply);
    xfree(ftpState->old_filepath);
    xfree(ftpState->title_url);
    xfree(ftpState->filepath);
    xfree(ftpState->data.host);
    /* The passwords leave no copy behind. */
    memset(ftpState->password, 0, sizeof(ftpState->password));
    cbdataFree(ftpState);
}

/* The realm of the 401 page: "ftp USER" (with " port N" off port 21),
 * with quotes and backslashes escaped for the quoted header value. */
static std::string ftpRealm(const FtpStateData *ftpState)
{
    std::string realm = "ftp ";
    for (const char *p = ftpState->user; *p; p++) {
        if (*p == '"' || *p == '\\')
            realm += '\\';
        realm += *p;
    }
    if (ftpState->request->port != 21)
        realm += " port " + std::to_string(ftpState->request->port);
    return realm;
}

/* The user named in the URL must prove who they are: the 401 page asks the
 * browser for the password. Nothing is sent to the server. */
static void ftpAuthRequired(FtpStateData *ftpState)
{
    StoreEntry *entry = ftpState->entry;
    // An object already public under this URL and method is released, so that it is not served in
    // place of the challenge.
    StoreEntry *old = storeGetPublic(storeUrl(entry), ftpState->request->method);
    if (old)
        storeRelease(old);
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_UNAUTHORIZED);
    err->request = requestLink(ftpState->request);
    HttpReply *reply = errorMakeReply(err);
    errorStateRelease(err);
    httpHeaderPutAuth(&reply->header, "Basic", ftpRealm(ftpState).c_str());
    storeBuffer(entry);
    httpReplyAbsorb(entry->mem_obj->reply, reply);
    httpReplySwapOut(entry->mem_obj->reply, entry);
    storeBufferFlush(entry);
    // The challenge belongs to this one request and must not be kept for later ones.
    storeReleaseRequest(entry);
    // Forwarding is told before the close, because ftpState, which holds the fwd pointer, is
    // released by the close handler.
    fwdComplete(ftpState->fwd);
    comm_close(ftpState->ctrl.fd);
}

/* Refuses the request before anything is sent. */
static void ftpRefuse(FtpStateData *ftpState, err_type type, http_status status)
{
    ftpFailWithPage(ftpState, errorStateCreate(type, status));
}

// Sets up the record for a connection that is already open, runs the checks that can refuse the
// request, and then waits for the greeting. The server speaks first in FTP, so no command is sent
// from here. The zeroed record already has the state FTP_BEGIN, which lets the early refusals use
// ftpFailWithPage.
void ftpStart(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    const int fd = fwd->server_fd;
    FtpStateData *ftpState = (FtpStateData *)xcalloc(1, sizeof(FtpStateData));
    cbdataAdd(ftpState, cbdataXfree, 0);
    debug(9, 3)("ftpStart: '%s'\n", urlCanonicalCleanForm(request));
    statCounter.server.all.requests++;
    statCounter.server.ftp.requests++;
    // The lock on the entry and the link to the request are held for the life of the record;
    // ftpStateFree gives both back.
    storeLockObject(entry);
    ftpState->entry = entry;
    ftpState->request = requestLink(request);
    ftpState->fwd = fwd;
    ftpState->ctrl.fd = fd;
    // The zero from xcalloc would be a valid descriptor, so an unopened data connection is marked
    // with -1.
    ftpState->data.fd = -1;
    // -1 stands for unknown in both size and mdtm. ftpFail tests for it to decide whether the
    // server has ever confirmed the file.
    ftpState->size = -1;
    ftpState->mdtm = -1;
    ftpState->flags.pasv_supported = 1;
    ftpState->flags.put = request->method == METHOD_PUT;
    // Registered before the first check, because each refusal below ends with comm_close and
    // relies on this handler to free the record.
    comm_add_close_handler(fd, ftpStateFree, ftpState);
    switch (ftpCheckAuth(ftpState, &request->header)) {
    case FTP_AUTH_UNSAFE:
        debug(9, 2)("ftpStart: refused: CR, LF or NUL in the login of '%s'\n",
                    urlCanonicalCleanForm(request));
        ftpRefuse(ftpState, ERR_INVALID_URL, HTTP_BAD_REQUEST);
        return;
    case FTP_AUTH_REFUSED:
        ftpAuthRequired(ftpState);
        return;
    case FTP_AUTH_ACCEPTED:
        break;
    }
    ftpCheckUrlpath(ftpState);
    if (!ftpUrlPathIsSafe(strBuf(request->urlpath))) {
        debug(9, 2)("ftpStart: refused: CR, LF or NUL in the path of '%s'\n",
                    urlCanonicalCleanForm(request));
        ftpRefuse(ftpState, ERR_INVALID_URL, HTTP_BAD_REQUEST);
        return;
    }
    // ftpGetFile and the commands after it need a name in filepath, which a path ending in a
    // directory does not give.
    if (ftpState->flags.put && ftpState->flags.isdir) {
        /* An upload needs a file name. */
        ftpRefuse(ftpState, ERR_FTP_PUT_ERROR, HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    ftpBuildTitleUrl(ftpState);
    debug(9, 5)("ftpStart: host=%s, path=%s, user=%s\n", request->host,
                strBuf(request->urlpath), ftpState->user);
    ftpState->state = FTP_BEGIN;
    // Stands in for a command until USER is sent, so an error page for a failed greeting has
    // something to show.
    ftpState->ctrl.last_command = xstrdup("Connect to server");
    ftpState->ctrl.buf = (char *)memAllocate(MEM_4K_BUFFER);
    ftpState->ctrl.size = FTP_CTRL_BUF_SZ;
    ftpState->ctrl.freefunc = ftpFree4K;
    ftpState->data.buf = (char *)xmalloc(FTP_DATA_BUF_SZ);
    ftpState->data.size = FTP_DATA_BUF_SZ;
    ftpState->data.freefunc = ftpFreeHeap;
    ftpScheduleReadControlReply(ftpState, 0);
}
