/*
 * The MIME table: maps file names to a content type, a content encoding, an
 * icon, an FTP transfer mode and the view and download options, read once
 * at start-up from "mime_table"; every icon it names is loaded from
 * "icon_directory" into the store as an internal object served under
 * "/brelk-internal-static/icons/". The FTP and gopher gateways label their
 * objects and decorate their listings with it. The raw header helpers live
 * in http/mime_hdrs.h.
 */
#pragma once

#include <regex.h>

/* Lines of the table file are read in pieces of at most this many bytes,
 * the terminator included. */
#define MIME_LINE_SZ 5120
/* The URL directory of the icons. */
#define MIME_ICON_URL_DIR "/brelk-internal-static/icons/"
/* Lifetime the icons are served with, in seconds. */
#define MIME_ICON_MAX_AGE 86400

/* One line of the table; from xcalloc, in a list in file order. */
struct MimeEntry {
    char *pattern;            /* as written; owned */
    regex_t compiled_pattern; /* extended, case-insensitive, no sub-matches */
    char *icon;               /* owned; "-" = none */
    char *content_type;       /* owned; "-" = none */
    char *content_encoding;   /* owned; "-" = none */
    char transfer_mode;       /* 'A' or 'I' */
    unsigned int view_option : 1;
    unsigned int download_option : 1;
    MimeEntry *next;
};

/*
 * Reads the table from filename (nothing for NULL) and loads its icons into
 * the store: at once, or from the event "mimeLoadIcons" once the index
 * rebuild has finished (so that icons never take swap files the swap logs
 * still name). A table that cannot be opened is logged and leaves no
 * entries; bad lines are logged and skipped. An icon whose name no entry
 * gives a content type ends the process through fatal(). Start-up only.
 * REQUIRES: the store is initialised.
 */
void mimeInit(const char *filename);

/* Frees the table (the icons stay in the store). */
void mimeFreeMemory(void);

/* The lookups, by the first entry whose pattern matches fn. "Looking
 * through" means that an encoding-only entry (type "-", an encoding) sends
 * the search on with fn cut at its last ".". Texts belong to the table;
 * NULL means none. REQUIRES: fn. */
const char *mimeGetContentType(const char *fn);      /* looking through */
const char *mimeGetContentEncoding(const char *fn);  /* not looking through */
/* URL of the entry's icon (looking through) in a static buffer overwritten
 * by the next call, or NULL. */
const char *mimeGetIconURL(const char *fn);
char mimeGetTransferMode(const char *fn);            /* 'I' when none matches */
int mimeGetViewOption(const char *fn);               /* 0 when none matches */
int mimeGetDownloadOption(const char *fn);           /* looking through; 0 when none */
