/*
 * The status line of a reply (version, status, reason) with the table of
 * standard reason phrases: setting, parsing and packing it.
 */
#pragma once

struct Packer;

enum http_status {
    HTTP_STATUS_NONE = 0,
    HTTP_CONTINUE = 100,
    HTTP_SWITCHING_PROTOCOLS = 101,
    HTTP_OK = 200,
    HTTP_CREATED = 201,
    HTTP_ACCEPTED = 202,
    HTTP_NON_AUTHORITATIVE_INFORMATION = 203,
    HTTP_NO_CONTENT = 204,
    HTTP_RESET_CONTENT = 205,
    HTTP_PARTIAL_CONTENT = 206,
    HTTP_MULTIPLE_CHOICES = 300,
    HTTP_MOVED_PERMANENTLY = 301,
    HTTP_MOVED_TEMPORARILY = 302,
    HTTP_SEE_OTHER = 303,
    HTTP_NOT_MODIFIED = 304,
    HTTP_USE_PROXY = 305,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_PAYMENT_REQUIRED = 402,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_METHOD_NOT_ALLOWED = 405,
    HTTP_NOT_ACCEPTABLE = 406,
    HTTP_PROXY_AUTHENTICATION_REQUIRED = 407,
    HTTP_REQUEST_TIMEOUT = 408,
    HTTP_CONFLICT = 409,
    HTTP_GONE = 410,
    HTTP_LENGTH_REQUIRED = 411,
    HTTP_PRECONDITION_FAILED = 412,
    HTTP_REQUEST_ENTITY_TOO_LARGE = 413,
    HTTP_REQUEST_URI_TOO_LARGE = 414,
    HTTP_UNSUPPORTED_MEDIA_TYPE = 415,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_NOT_IMPLEMENTED = 501,
    HTTP_BAD_GATEWAY = 502,
    HTTP_SERVICE_UNAVAILABLE = 503,
    HTTP_GATEWAY_TIMEOUT = 504,
    HTTP_VERSION_NOT_SUPPORTED = 505,
    HTTP_INVALID_HEADER = 600 /* a status line that did not parse */
};

struct HttpStatusLine {
    float version;      /* 1.0 for "HTTP/1.0" */
    const char *reason; /* phrase to send, not copied; NULL for the standard one */
    http_status status;
};

/* Version 0.0, status 0, no reason. */
void httpStatusLineInit(HttpStatusLine *sline);
/* Version 0.0, status 500, no reason. */
void httpStatusLineClean(HttpStatusLine *sline);
/* Stores the values; reason is kept as a pointer. REQUIRES: sline. */
void httpStatusLineSet(HttpStatusLine *sline, float version, http_status status, const char *reason);
/*
 * Reads "HTTP/" (any case), a version and, after a blank, a status code of
 * three digits, 100..999, from the line [start, end); nothing beyond end is
 * read. Returns 1, or 0 with status HTTP_INVALID_HEADER. The line's reason
 * is not kept.
 */
int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end);
/* "HTTP/%3.1f %3d %s\r\n". REQUIRES: sline && p. */
void httpStatusLinePackInto(const HttpStatusLine *sline, Packer *p);
/* The stored reason, else the standard phrase. */
const char *httpStatusLineReason(const HttpStatusLine *sline);
/* Standard phrase of a status code, "Unknown" for codes outside the table. */
const char *httpStatusReason(http_status status);
