/*
 * The error types: which error page a failure shows. The request records
 * the type of the page it was sent (the access log prints it); the error
 * pages module holds the names and the templates.
 */
#pragma once

/* The error types; the name of each is printed in "X-Brelk-Error" and is the
 * file name of its template. */
enum err_type {
    ERR_NONE = 0,
    ERR_READ_TIMEOUT = 1,
    ERR_LIFETIME_EXP = 2,
    ERR_READ_ERROR = 3,
    ERR_WRITE_ERROR = 4,
    ERR_SHUTTING_DOWN = 5,
    ERR_CONNECT_FAIL = 6,
    ERR_INVALID_REQ = 7,
    ERR_UNSUP_REQ = 8,
    ERR_INVALID_URL = 9,
    ERR_SOCKET_FAILURE = 10,
    ERR_DNS_FAIL = 11,
    ERR_CANNOT_FORWARD = 12,
    ERR_FORWARDING_DENIED = 13,
    ERR_NO_RELAY = 14,
    ERR_ZERO_SIZE_OBJECT = 15,
    ERR_FTP_DISABLED = 16,
    ERR_FTP_FAILURE = 17,
    ERR_URN_RESOLVE = 18,
    ERR_ACCESS_DENIED = 19,
    ERR_CACHE_ACCESS_DENIED = 20,
    ERR_CACHE_MGR_ACCESS_DENIED = 21,
    ERR_BRELK_SIGNATURE = 22, /* the signature block appended to pages */
    ERR_FTP_PUT_CREATED = 23,
    ERR_FTP_PUT_MODIFIED = 24,
    ERR_FTP_PUT_ERROR = 25,
    ERR_FTP_NOT_FOUND = 26,
    ERR_FTP_FORBIDDEN = 27,
    ERR_FTP_UNAVAILABLE = 28,
    ERR_ONLY_IF_CACHED_MISS = 29,
    ERR_MAX = 30 /* the count; also the first dynamic page id */
};
