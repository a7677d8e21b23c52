/*
 * The configuration record: Config that holds every run-time setting, the
 * values derived from it after each parse (Config2 and a few globals), the
 * list types that the directives fill (their operations are in
 * runtime/wordlist.h), where the reader is in the file, and the masked form
 * of a line for messages. The reader (configure/cf_reader.h) fills it from
 * "brelk.conf" at start-up and on every reconfiguration; every module reads
 * the fields and never writes them.
 */
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <regex.h>

#include "config/HttpHeaderMask.h"

struct StoreEntry;
struct MemBuf;
struct SwapDir;
struct peer;
struct acl;
struct acl_access;
struct acl_deny_info_list;

/* Size of one configuration line buffer: a read takes at most 5119
 * characters, the line feed included. */
#define CONFIG_LINE_SZ 5120
/* Size of this_cache_text and this_cache_text2. */
#define THIS_CACHE_TEXT_SZ 256
/* Upper bound of dns_children, redirect_children and authenticate_children. */
#define CONFIG_MAX_CHILDREN 32
/* What a password from the configuration is replaced with wherever it would
 * be shown (dumps, logged lines, messages). */
#define CONFIG_PASSWORD_MASK "XXXXXXXXXX"

/* ---- list types ---- */

/* A list of words, nodes from the "wordlist" pool; keys are owned copies. */
struct wordlist {
    char *key;
    wordlist *next;
};

/* A list of integers, nodes from the "intlist" pool. */
struct intlist {
    int i;
    intlist *next;
};

/* A list of 16-bit numbers (the HTTP ports), nodes from xcalloc. */
struct ushort_list {
    unsigned short i;
    ushort_list *next;
};

/* A list of compiled regular expressions (nodes from the "relist" pool),
 * made by the access-control code for its pattern ACLs. */
struct relist {
    char *pattern; /* as written; owned */
    regex_t regex;
    relist *next;
};

/* Treatment of white space in URLs ("uri_whitespace"). */
enum uri_whitespace_t {
    URI_WHITESPACE_DENY = 0,
    URI_WHITESPACE_ALLOW = 1,
    URI_WHITESPACE_ENCODE = 2,
    URI_WHITESPACE_CHOP = 3
};

/* One "refresh_pattern" rule; from xcalloc, in file order. */
struct refresh_t {
    char *pattern;            /* as written; owned */
    regex_t compiled_pattern; /* extended, no subexpression reports, icase by flag */
    int min;                  /* seconds (written in minutes) */
    double pct;               /* the percentage / 100; never below 0 */
    int max;                  /* seconds (written in minutes); never below 0 */
    refresh_t *next;
    struct {
        unsigned int icase : 1;
        unsigned int override_expire : 1;
        unsigned int override_lastmod : 1;
        unsigned int reload_into_ims : 1;
        unsigned int ignore_reload : 1;
    } flags;
};

/* One "quelmar_passwd" line: a cache-manager password and the actions it
 * opens; from xcalloc, in file order. "none" and "disable" are words with a
 * meaning of their own to the cache manager. */
struct quelmar_passwd {
    char *passwd;      /* owned; a secret: never logged or shown */
    wordlist *actions; /* may be empty */
    quelmar_passwd *next;
};

/* ---- the configuration record ---- */

/* The cache directories: an array of n_allocated records (4 at first,
 * doubled when full), of which the first n_configured are in use, in the
 * order of the "cache_dir" lines. */
struct CacheSwap {
    SwapDir *swapDirs;
    int n_allocated;
    int n_configured;
};

/*
 * Every setting, one field per directive (see configure/directives for the
 * directive of each field). Texts are owned copies, none when unset; lists
 * keep the order of the lines that made them; addresses are in network byte
 * order; sizes are in the unit named beside them. Fields marked "derived"
 * are computed by the checks after each parse. A few neighbour fields have a
 * second name (anonymous unions); both name the same storage.
 */
struct BrelkConfig {
    int cache_swap;              /* derived: KB, sum of the cache_dir sizes */
    int cache_swap_high;         /* percent */
    int cache_swap_low;          /* percent */
    uint32_t cache_mem;          /* bytes */
    char *wais_relay_host;
    unsigned short wais_relay_port;
    union {
        peer *wais_relay_peer;   /* derived: the record standing for the relay */
        struct {
            struct peer *peer;
        } Wais;
    };
    uint32_t quick_abort_min;    /* KB */
    int quick_abort_pct;         /* percent */
    uint32_t quick_abort_max;    /* KB */
    int reference_age;           /* seconds, at least 300 */
    int negative_ttl;            /* seconds */
    int negative_dns_ttl;        /* seconds */
    int positive_dns_ttl;        /* seconds */
    int shutdown_lifetime;       /* seconds */
    int read_timeout;            /* seconds */
    int client_lifetime;         /* seconds */
    int connect_timeout;         /* seconds */
    int request_timeout;         /* seconds */
    int pconn_timeout;           /* seconds */
    int siteselect_timeout;      /* seconds; stored, nothing reads it */
    int dead_peer_timeout;       /* seconds */
    int icp_query_timeout;       /* milliseconds; 0 = computed */
    int mcast_icp_query_timeout; /* plain number */
    int ident_timeout;           /* seconds */
    uint32_t request_size;       /* bytes */
    struct {
        ushort_list *http;       /* in file order; the first names this cache */
        unsigned short icp;      /* 0 disables ICP */
        unsigned short htcp;     /* 0 disables HTCP */
    } Port;
    char *as_whois_server;
    char *cache_log;
    char *cache_access_log;
    char *cache_store_log;       /* "none" = no store log */
    char *cache_swap_log;        /* none = in each cache directory */
    char *useragent_log;         /* none or "none" = no user-agent log */
    int logfile_rotate;
    char *cache_mgr;
    char *cache_effective_user;
    char *cache_effective_group;
    char *cache_dns_program;     /* absolute path */
    char *redirect_program;      /* none = no redirectors */
    wordlist *authenticate_program; /* program and arguments; none = none */
    char *pinger_program;        /* absolute path */
    char *molvane_program;       /* absolute path */
    int dns_children;            /* 1 .. CONFIG_MAX_CHILDREN */
    int redirect_children;       /* 0 .. CONFIG_MAX_CHILDREN */
    int authenticate_children;   /* 0 .. CONFIG_MAX_CHILDREN */
    int authenticate_ttl;        /* seconds */
    char *httpd_accel_host;      /* "virtual" = from each request */
    unsigned short httpd_accel_port;
    char *append_domain;         /* begins with "." */
    int append_domain_len;       /* derived: its length, 0 when unset */
    char *debug_options;
    char *pid_filename;          /* none or "none" = no pid file */
    char *mime_table;
    char *visible_hostname;
    char *unique_hostname;
    char *err_html_text;         /* "" when unset (after the checks) */
    char *announce_host;
    char *announce_file;
    int announce_period;         /* seconds; 31536000 when announcing is off */
    unsigned short announce_port;
    struct in_addr tcp_incoming_address;
    struct in_addr tcp_outgoing_address; /* 255.255.255.255 = not set */
    struct in_addr udp_incoming_address;
    struct in_addr udp_outgoing_address; /* 255.255.255.255 = none */
    struct in_addr client_netmask;
    uint32_t tcp_recv_bufsize;   /* bytes; 0 = the system default */
    wordlist *hierarchy_stoplist;
    wordlist *mcast_groups;
    wordlist *dns_testnames;
    wordlist *dns_nameservers;
    union {
        peer *cache_peer;        /* neighbour caches in file order */
        peer *peers;
    };
    union {
        int cache_peer_count;    /* records in the list above */
        int npeers;
    };
    int ipcache_size;
    int ipcache_low;             /* percent */
    int ipcache_high;            /* percent */
    int fqdncache_size;
    int minimum_direct_hops;
    struct quelmar_passwd *quelmar_passwd;
    int store_objects_per_bucket;
    uint32_t store_avg_object_size; /* KB */
    uint32_t maximum_object_size;   /* bytes */
    int netdb_high;
    int netdb_low;
    int netdb_ping_period;       /* seconds */
    struct {
        int log_icp_queries;
        int enable_purge;        /* set by the ACL parser; never cleared */
        int dns_defnames;
        int client_db;
        int query_icmp;
        int icp_hit_stale;
        int buffered_logs;
        int emulate_httpd_log;
        int log_mime_hdrs;
        int log_fqdn;
        int announce;            /* derived: announce_period above 0 */
        int httpd_accel_with_proxy;
        int memory_pools;
        int test_reachability;
        int half_closed_clients;
        int reload_into_ims;
        int offline_mode;
        int redirect_rewrites_host_header;
        int prefer_direct;
        int strip_query_terms;
    } onoff;
    union {
        struct acl *acl;         /* every named ACL, in order of definition */
        struct acl *aclList;
    };
    acl_access *http_access;
    acl_access *icp_access;
    acl_access *miss_access;
    acl_access *never_direct;
    acl_access *always_direct;
    acl_access *no_cache;
    acl_access *broken_posts;
    acl_access *ident_lookup_access;
    acl_deny_info_list *deny_info;
    char *proxy_auth_realm;
    int ftp_list_width;
    char *ftp_user;
    refresh_t *refresh_pattern;
    CacheSwap cacheSwap;
    char *fake_user_agent;
    char *icon_directory;
    char *error_directory;
    int minimum_retry_timeout;   /* seconds, at least 5 */
    int maximum_single_addr_tries; /* 1 .. 10 */
    uint32_t memory_pools_limit; /* bytes; 0 = no limit */
    int incoming_icp_average;
    int incoming_http_average;
    int min_icp_poll_cnt;        /* stored, nothing reads it */
    int min_http_poll_cnt;       /* stored, nothing reads it */
    int max_open_disk_fds;       /* 0 = no limit */
    int uri_whitespace;          /* uri_whitespace_t */
    uint32_t range_offset_limit; /* bytes; all ones (written -1) = no limit */
    HttpHeaderMask anonymize_headers; /* a set bit keeps that field id out of
                                         forwarded requests */
    char *coredump_dir;
    int restart_times;
};

/* Values derived after each parse; zeroed at the start of the checks. */
struct BrelkConfig2 {
    char *accel_prefix; /* "http://host:port" of the accelerated server */
    int accel_on;       /* httpd_accel_host is set */
};

extern BrelkConfig Config;
extern BrelkConfig2 Config2;

/* ---- globals filled by directives or derived ---- */

extern int httpd_accel_uses_host_header; /* directive of that name */
extern int forwarded_for;                /* directive of that name; 1 at load */
/* The accelerator takes its server from each request: set when
 * httpd_accel_host is "virtual", never cleared by the configuration; the "-V"
 * option sets it too (acceleratorVirtualHost, runtime/globals.h, names the
 * same storage). */
extern int accel_virtual_host;
/* "host:port (Brelk/version)" naming this cache, and the same with a leading
 * blank; rebuilt after each parse. */
extern char this_cache_text[THIS_CACHE_TEXT_SZ];
extern char this_cache_text2[THIS_CACHE_TEXT_SZ];
/* Set once a refresh rule says "reload-into-ims" or "ignore-reload"; never
 * cleared while the process runs. */
extern int refresh_reload_override;

/* ---- the reader's state, for messages about the line being parsed ---- */

/* The reader (configure/cf_reader.h) sets these while it reads; the parsers of
 * the value types read them to report the line. */

/* "Default Configuration" while the built-in defaults are parsed, the base
 * name of the file while it and the defaults-if-none are; none in between. */
extern const char *cfg_filename;
/* Number of the line being parsed. */
extern int config_lineno;
/* The line being parsed, as read (never tokenised). Quote it through
 * configMaskedLine() so that passwords are not shown. */
extern char config_input_line[CONFIG_LINE_SZ];
/* Delimiters of domain lists: ", \t\n\r". */
extern const char *const list_delimiters;

/* line with every password masked: the password word of a "quelmar_passwd"
 * line and the value of every "login=" option of a "cache_peer" line.
 * Static text, overwritten by the next call. */
const char *configMaskedLine(const char *line);
