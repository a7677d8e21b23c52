/*
 * What the three parts of the FTP gateway share: the per-request record,
 * the control states with their reply handlers, the reply parser, and the
 * functions each part offers the others. Only origins/ftp*.cc and their
 * tests include it; everyone else uses origins/ftp.h.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/util.h"

struct ErrorState;
struct FwdState;
struct HttpHeader;
struct StoreEntry;
struct request_t;
struct wordlist;

/* Size of the user name and password buffers of a record. */
#define FTP_LOGIN_SZ 4096
/* The control buffer starts as one 4 KB pool buffer and doubles while a
 * single reply does not fit, up to this size: a longer reply fails. */
#define FTP_CTRL_BUF_SZ 4096
#define FTP_CTRL_BUF_MAX 65536
/* Bytes of one data read. */
#define FTP_DATA_BUF_SZ 16384
/* A command, its line end included, is formatted into this many bytes. */
#define FTP_CMD_SZ 1024
/* The longest argument a command can carry: the longest verb ("USER",
 * "PASS", "RETR", ...) with its blank and the line end take 7 bytes. */
#define FTP_ARG_MAX (FTP_CMD_SZ - 8)
/* A 227 reply text longer than this is not scanned for an address. */
#define FTP_PASV_REPLY_MAX 1024
/* Room kept behind the title URL's text for the "/" a directory adds. */
#define FTP_TITLE_SPARE 64
/* Listing lines are cut to this many characters; lines longer than
 * FTP_LIST_RAW_MAX are shown as they are, unparsed. */
#define FTP_LIST_LINE_MAX 4095
#define FTP_LIST_RAW_MAX 1024
/* At most this many blank-separated tokens of a listing line are looked at. */
#define FTP_LIST_TOKENS_MAX 64
/* The name column of listing pages is kept within these widths. */
#define FTP_LIST_WIDTH_MIN 1
#define FTP_LIST_WIDTH_MAX 255

/*
 * The control states: what the control connection last sent, which selects
 * the handler of the next reply (ftpStateHandlers, indexed by the value).
 */
enum FtpState {
    FTP_BEGIN = 0,         /* connected; the welcome is awaited */
    FTP_SENT_USER = 1,
    FTP_SENT_PASS = 2,
    FTP_SENT_TYPE = 3,
    FTP_SENT_MDTM = 4,
    FTP_SENT_SIZE = 5,
    FTP_SENT_PORT = 6,
    FTP_SENT_PASV = 7,
    FTP_SENT_CWD = 8,
    FTP_SENT_LIST = 9,
    FTP_SENT_NLST = 10,
    FTP_SENT_REST = 11,
    FTP_SENT_RETR = 12,
    FTP_SENT_STOR = 13,
    FTP_SENT_QUIT = 14,
    FTP_READING_DATA = 15, /* a download runs; its final reply is awaited after it */
    FTP_WRITING_DATA = 16, /* an upload runs; its final reply is awaited after it */
    FTP_SENT_MKDIR = 17,
    FTP_STATE_COUNT = 18
};

/* Names of the states, indexed by value, for diagnostics. */
extern const char *const ftpStateNames[FTP_STATE_COUNT];

struct FtpStateData;

/* A reply handler, and a step that a retry runs next. */
typedef void FtpStateHandler(FtpStateData *ftpState);

/* Frees a buffer of the record (the 4 KB pool's or xfree). */
typedef void FtpBufFree(void *buf);

/* One side of the FTP conversation: its descriptor and its buffer. */
struct FtpChannel {
    int fd;           /* -1 when none */
    char *buf;
    size_t size;      /* allocated bytes of buf */
    size_t offset;    /* bytes held */
    FtpBufFree *freefunc;
};

/*
 * One FTP request, from xcalloc, registered as callback data; freed by the
 * close handler of the control connection. The data channel's descriptor,
 * when open, belongs to the record too.
 */
struct FtpStateData {
    StoreEntry *entry;    /* locked */
    request_t *request;   /* linked; its urlpath loses a ";type=" suffix */
    char user[FTP_LOGIN_SZ];
    char password[FTP_LOGIN_SZ];
    char *title_url;      /* URL shown on listing pages, never with a password */
    FtpState state;
    time_t mdtm;          /* from MDTM; -1 while unknown */
    int64_t size;         /* from SIZE; -1 while unknown */
    wordlist *pathcomps;  /* decoded path components still to walk */
    char *filepath;       /* the component worked on, or the whole path in the slash retry */
    int64_t restart_offset;   /* offset asked for with REST; 0 when none */
    int64_t restarted_offset; /* offset the server accepted; 0 when none */
    wordlist *cwd_message;    /* latest welcome, login or CWD text, shown on listing pages */
    char *old_request;    /* command whose failure started a retry */
    char *old_reply;      /* the server's answer to it */
    char *old_filepath;   /* filepath when the retry started */
    char typecode;        /* from ";type=": 'A', 'I', 'D' (upper-cased), or 0 */
    struct {
        int fd;
        char *buf;
        size_t size;
        size_t offset;
        FtpBufFree *freefunc;
        wordlist *message;  /* lines of the latest reply but its last */
        char *last_command; /* last command sent, line end included */
        char *last_reply;   /* last line of the latest reply, without its code */
        int replycode;
    } ctrl;
    struct {
        int fd;             /* -1 when none */
        char *buf;
        size_t size;
        size_t offset;
        FtpBufFree *freefunc;
        char *host;         /* the data peer's dotted address; NULL while listening */
        unsigned short port;
    } data;
    struct {
        unsigned int isdir : 1;              /* a listing is fetched */
        unsigned int pasv_supported : 1;     /* passive mode may be tried */
        unsigned int skip_whitespace : 1;    /* the welcome named NetWare */
        unsigned int authenticated : 1;      /* the login came from Authorization */
        unsigned int http_header_sent : 1;
        unsigned int tried_nlst : 1;         /* listing lines are bare names */
        unsigned int use_base : 1;           /* the page names its own URL as base */
        unsigned int root_dir : 1;
        unsigned int no_dotdot : 1;          /* the last CWD went to ".." or "/" */
        unsigned int html_header_sent : 1;
        unsigned int binary : 1;             /* TYPE I */
        unsigned int try_slash_hack : 1;
        unsigned int put : 1;
        unsigned int listformat_unknown : 1;
        unsigned int datachannel_hack : 1;
        unsigned int complete_on_reply : 1;  /* the download ended without a size to confirm it */
    } flags;
    FwdState *fwd;
};

/* ---- the control connection (origins/ftp.cc) ---- */

/* The handler of each state's reply; states 9 and 10 share one. */
extern FtpStateHandler *const ftpStateHandlers[FTP_STATE_COUNT];

/*
 * Parses the first complete reply in the len bytes at buf (NUL bytes are
 * ordinary bytes). Returns the reply's lines in order, each without the
 * "ddd-" or "ddd " that starts it, with the code of the final line in
 * *codep and the bytes the reply used (its trailing line ends included) in
 * *used; the caller frees the list. NULL while no complete reply is held.
 */
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used);

/* Outcome of ftpCheckAuth. */
enum FtpAuthResult {
    FTP_AUTH_UNSAFE = -1,  /* a name or password holds CR, LF or NUL */
    FTP_AUTH_REFUSED = 0,  /* credentials are needed (the 401 page) */
    FTP_AUTH_ACCEPTED = 1
};

/*
 * Sets user and password (and flags.authenticated) from the request's URL
 * login or, for a user named without a password, from the Basic
 * credentials of hdr's Authorization field; anonymous logins get the
 * password ftp_user. On FTP_AUTH_REFUSED, user holds the URL's user name.
 * REQUIRES: ftpState->request.
 */
FtpAuthResult ftpCheckAuth(FtpStateData *ftpState, const HttpHeader *hdr);

/*
 * Interprets the request's URL path: takes a ";type=" suffix off it into
 * typecode and sets isdir, root_dir and use_base.
 */
void ftpCheckUrlpath(FtpStateData *ftpState);

/* 1 when every path component and the whole path, %-decoded, are free of
 * CR, LF and NUL and fit in one command, else 0. REQUIRES: urlpath. */
int ftpUrlPathIsSafe(const char *urlpath);

/* title_url from the user name, host, port and URL path (never the
 * password). */
void ftpBuildTitleUrl(FtpStateData *ftpState);

/*
 * Sends one command (its line end included): it becomes last_command
 * (shown with its password masked in logs) and the reply is waited for.
 * The caller sets the new state afterwards.
 * REQUIRES: the formatted command fits FTP_CMD_SZ (arguments are checked
 * at the start).
 */
void ftpWriteCommand(const char *buf, FtpStateData *ftpState);

/* Formats a command into the shared command buffer and sends it with
 * ftpWriteCommand. */
void ftpSendCommand(FtpStateData *ftpState, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* 1 for the codes that end a transfer well: 226, and 250 (RFC 959). */
int ftpTransferCodeIsSuccess(int code);

/* The file name of the URL path: the text after its last "/". */
const char *ftpUrlFileName(const FtpStateData *ftpState);

/* Waits for the next reply on the control connection with a deadline of
 * read_timeout; with buffered_ok, a reply already held is handled at once. */
void ftpScheduleReadControlReply(FtpStateData *ftpState, int buffered_ok);

/* A refused reply: retries once per strategy, else stores the error page
 * of the state and code and closes the control connection. */
void ftpFail(FtpStateData *ftpState);

/* The outcome page of an upload (201, 202 or 500) from the last reply;
 * closes the control connection. */
void ftpSendReply(FtpStateData *ftpState);

/* Records the failed command and reply for the error page (first retry
 * only), forgets the restart offsets and runs next. */
void ftpHackShortcut(FtpStateData *ftpState, FtpStateHandler *next);

/* Asks for the modification time of filepath, then its size, then the data. */
void ftpGetFile(FtpStateData *ftpState);

/* Sends "CWD" of filepath. */
void ftpSendCwd(FtpStateData *ftpState);

/* The time-out handler of the control and data descriptors (data: the
 * record): a fetch without data fails with 504; both connections close. */
void ftpTimeout(int fd, void *data);

/* Stores err's page when the entry still holds no data, else only marks
 * the entry for release; then closes the control connection. Takes err. */
void ftpFailWithPage(FtpStateData *ftpState, ErrorState *err);

/* The command text for pages and logs: a "PASS" command is shown as
 * "PASS <yourpassword>". */
const char *ftpCommandShown(const char *command);

/* One read from an FTP connection, counted in the socket-read and FTP
 * byte counters; the error number goes to *xerrno. */
ssize_t ftpRead(int fd, char *buf, size_t size, int *xerrno);

/* The URL for logs and descriptor notes, without the password. */
const char *ftpLogUrl(const FtpStateData *ftpState);

/* ---- data transfers (origins/ftp_data.cc) ---- */

/* Sets up the data connection (passive first, active once passive fails)
 * and then sends the transfer command. */
void ftpSendPasv(FtpStateData *ftpState);

/* Reply handlers of the data states. */
void ftpReadPasv(FtpStateData *ftpState);
void ftpReadPort(FtpStateData *ftpState);
void ftpReadRest(FtpStateData *ftpState);
void ftpReadList(FtpStateData *ftpState);
void ftpReadRetr(FtpStateData *ftpState);
void ftpReadStor(FtpStateData *ftpState);
void ftpReadTransferDone(FtpStateData *ftpState);

/* Closes the data descriptor when open. */
void ftpDataClose(FtpStateData *ftpState);

/*
 * Scans the text of a 227 reply (its last line without the code): a
 * non-digit prefix, then six comma-separated numbers h1..h4,p1,p2. Returns
 * 1 and fills host (the dotted address, size at least 16) and *port when
 * all six are there, p1 and p2 are 0..255, the address is four numbers of
 * 0..255 and the port is not 0; else 0.
 */
int ftpParsePasvReply(const char *text, char *host, size_t host_sz, unsigned short *port);

/* ---- listing pages (origins/ftp_list.cc) ---- */

/* One parsed listing line; freed with ftpListPartsFree. */
struct FtpListParts {
    char type;       /* 'd', 'l', '-', another mode character, or 0 for a bare name */
    int64_t size;    /* bytes; 0 when not given */
    char *date;      /* as shown, or NULL */
    char *name;
    char *showname;  /* the name as displayed (possibly cut) */
    char *link;      /* the target of a symbolic link, or NULL */
};

/* Parses one listing line (no line end) as a bare name (tried_nlst), a
 * Unix long line, a DOS line or an EPLF line; NULL when none fits. */
FtpListParts *ftpListParseParts(const char *line, int tried_nlst, int skip_whitespace);
void ftpListPartsFree(FtpListParts *parts);

/* The name-column width: ftp_list_width kept within its bounds. */
int ftpListWidth(void);

/*
 * The HTML line of one listing line, or of "<internal-dirup>" (the parent
 * directory line); empty for "." and ".."; the line itself (escaped) when
 * it is not understood, which sets listformat_unknown. Text from the server
 * is HTML-escaped. A static text valid until the next call.
 */
const char *ftpHtmlifyListEntry(const char *line, FtpStateData *ftpState);

/* Writes the page head into the entry; sets html_header_sent. */
void ftpListingStart(FtpStateData *ftpState);

/* Converts the complete lines held in the data buffer and keeps the
 * incomplete last one there; a full buffer without a line end is shown as
 * one line. With at_end, what is left is shown as the last line. */
void ftpParseListing(FtpStateData *ftpState, int at_end);

/* Writes the page foot. */
void ftpListingFinish(FtpStateData *ftpState);
