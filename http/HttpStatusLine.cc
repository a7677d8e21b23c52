/*
 * Status lines: set, parse, pack, and the standard reason phrases.
 */
#include "http/HttpStatusLine.h"

#include <strings.h>

#include <cmath>
#include <cstring>

#include "lib/char_class.h"
#include "runtime/Packer.h"
#include "runtime/debug.h"
#include "runtime/fatal.h"

/* Status codes are three digits, the first of them 1 to 9. */
static const int HTTP_STATUS_DIGITS = 3;
// Refuses codes with a leading zero, such as "099", which have three digits but no valid class.
static const int HTTP_STATUS_MIN = 100;

void httpStatusLineInit(HttpStatusLine *sline)
{
    httpStatusLineSet(sline, 0.0f, HTTP_STATUS_NONE, nullptr);
}

void httpStatusLineClean(HttpStatusLine *sline)
{
    // Nothing is freed, since the reason is borrowed. Status 500 sets a cleaned line apart from a
    // fresh one, which has status 0.
    httpStatusLineSet(sline, 0.0f, HTTP_INTERNAL_SERVER_ERROR, nullptr);
}

void httpStatusLineSet(HttpStatusLine *sline, float version, http_status status, const char *reason)
{
    xassert(sline);
    sline->version = version;
    sline->status = status;
    // The pointer must stay valid for as long as the line may be packed or asked for its reason.
    sline->reason = reason;
}

/* Reads the version: digits with an optional fraction, as a float. */
static bool statusLineReadVersion(const char *s, const char *end, float *version)
{
    // The sum is kept in double and rounded to float once at the end, so "1.1" gives the same
    // value as 1.1f, which exact comparisons such as the one in httpStatusLinePackInto rely on.
    double v = 0;
    for (; s < end && isDigit(*s); ++s) {
        v = v * 10 + (*s - '0');
        // Bounds a long run of digits; on this failure the caller's version is left unchanged.
        if (v > 1e6)
            return false;
    }
    if (s < end && *s == '.') {
        double scale = 0.1;
        for (++s; s < end && isDigit(*s); ++s, scale /= 10)
            v += (*s - '0') * scale;
    }
    *version = (float)v;
    return true;
}

int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end)
{
    xassert(sline && start && end);
    // Set before any check, so every early return leaves the line marked as not parsed.
    sline->status = HTTP_INVALID_HEADER;
    // The length test comes first because the next two read six characters: five for "HTTP/" and
    // one for the first version digit.
    if (end - start < 6 || strncasecmp(start, "HTTP/", 5) || !isDigit(start[5]))
        return 0;
    start += 5;
    if (!statusLineReadVersion(start, end, &sline->version))
        return 0;
    /* The blank before the code is looked for within the line only. */
    const char *s = start;
    while (s < end && *s != ' ')
        ++s;
    // The line ended without a blank, so there is no code to read.
    if (s >= end)
        return 0;
    ++s;
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    /* The code is three digits: a missing one must not pass as status 0. */
    int status = 0;
    int digits = 0;
    for (; s < end && isDigit(*s); ++s) {
        // A fourth digit fails the line instead of being cut off, so "2000" is not taken for 200.
        // It also keeps the sum far from overflow.
        if (++digits > HTTP_STATUS_DIGITS)
            return 0;
        status = status * 10 + (*s - '0');
    }
    // "20" fails on its digit count and "099" on the minimum. A line that ends right after "200"
    // passes, as the reason is optional here.
    if (digits != HTTP_STATUS_DIGITS || status < HTTP_STATUS_MIN)
        return 0;
    // Codes without an enumerator, such as 299, are stored as they are.
    sline->status = static_cast<http_status>(status);
    return 1;
}

void httpStatusLinePackInto(const HttpStatusLine *sline, Packer *p)
{
    xassert(sline && p);
    debug(57, 9)("packing sline %p using %p:\n", (const void *)sline, (void *)p);
    debug(57, 9)("HTTP/%3.1f %3d %s\r\n", sline->version, sline->status, httpStatusLineReason(sline));
    const char *reason = httpStatusLineReason(sline);
    /* Every reply starts with this line: the usual one ("HTTP/1.0 200 OK",
     * a version of one digit and one decimal that the float holds as near
     * as it can, a status of at most three digits) is put together without
     * printf, as "%3.1f %3d" writes it; any other keeps the format. */
    const int tenths = (int)lrintf(sline->version * 10.0f);
    const int status = (int)sline->status;
    // Turning the tenths back into a float shows whether one decimal is exact: 1.1 gives 11 and
    // then 1.1 again, but 1.13 gives 11 and differs, so it takes the printf path. A version of
    // 10.0 gives 100 tenths and goes there too, having no single digit.
    if (tenths < 0 || tenths > 99 || (float)(tenths / 10.0) != sline->version || status < 0 || status > 999 ||
        reason == nullptr) {
        packerPrintf(p, "HTTP/%3.1f %3d %s\r\n", sline->version, sline->status, reason);
        return;
    }
    // The letters d mark the places filled in below: 5 and 7 for the version, 9 to 11 for the
    // status.
    char line[16] = "HTTP/d.d ddd ";
    line[5] = (char)('0' + tenths / 10);
    line[7] = (char)('0' + tenths % 10);
    // Short codes are padded with blanks on the left as %3d does: 42 becomes " 42" and 0 becomes
    // two blanks and "0".
    line[9] = status >= 100 ? (char)('0' + status / 100) : ' ';
    line[10] = status >= 10 ? (char)('0' + status / 10 % 10) : ' ';
    line[11] = (char)('0' + status % 10);
    // 13 counts the text up to and including the blank before the reason; the rest of the array is
    // terminators and is not sent.
    packerAppend(p, line, 13);
    packerAppend(p, reason, (int)strlen(reason));
    packerAppend(p, "\r\n", 2);
}

const char *httpStatusLineReason(const HttpStatusLine *sline)
{
    xassert(sline);
    // An empty but non-null reason counts as set and is sent as it is; NULL is what selects the
    // standard phrase.
    return sline->reason ? sline->reason : httpStatusReason(sline->status);
}

const char *httpStatusReason(http_status status)
{
    // Every branch returns a string literal, so callers may keep the pointer and must not free it.
    switch (status) {
    // This is HTTP_STATUS_NONE, the status httpStatusLineInit leaves.
    case 0: return "Init";
    case HTTP_CONTINUE: return "Continue";
    case HTTP_SWITCHING_PROTOCOLS: return "Switching Protocols";
    case HTTP_OK: return "OK";
    case HTTP_CREATED: return "Created";
    case HTTP_ACCEPTED: return "Accepted";
    case HTTP_NON_AUTHORITATIVE_INFORMATION: return "Non-Authoritative Information";
    case HTTP_NO_CONTENT: return "No Content";
    case HTTP_RESET_CONTENT: return "Reset Content";
    case HTTP_PARTIAL_CONTENT: return "Partial Content";
    case HTTP_MULTIPLE_CHOICES: return "Multiple Choices";
    case HTTP_MOVED_PERMANENTLY: return "Moved Permanently";
    case HTTP_MOVED_TEMPORARILY: return "Moved Temporarily";
    case HTTP_SEE_OTHER: return "See Other";
    case HTTP_NOT_MODIFIED: return "Not Modified";
    case HTTP_USE_PROXY: return "Use Proxy";
    case HTTP_BAD_REQUEST: return "Bad Request";
    case HTTP_UNAUTHORIZED: return "Unauthorized";
    case HTTP_PAYMENT_REQUIRED: return "Payment Required";
    case HTTP_FORBIDDEN: return "Forbidden";
    case HTTP_NOT_FOUND: return "Not Found";
    case HTTP_METHOD_NOT_ALLOWED: return "Method Not Allowed";
    case HTTP_NOT_ACCEPTABLE: return "Not Acceptable";
    case HTTP_PROXY_AUTHENTICATION_REQUIRED: return "Proxy Authentication Required";
    case HTTP_REQUEST_TIMEOUT: return "Request Time-out";
    case HTTP_CONFLICT: return "Conflict";
    case HTTP_GONE: return "Gone";
    case HTTP_LENGTH_REQUIRED: return "Length Required";
    case HTTP_PRECONDITION_FAILED: return "Precondition Failed";
    case HTTP_REQUEST_ENTITY_TOO_LARGE: return "Request Entity Too Large";
    case HTTP_REQUEST_URI_TOO_LARGE: return "Request-URI Too Large";
    case HTTP_UNSUPPORTED_MEDIA_TYPE: return "Unsupported Media Type";
    case HTTP_INTERNAL_SERVER_ERROR: return "Internal Server Error";
    case HTTP_NOT_IMPLEMENTED: return "Not Implemented";
    case HTTP_BAD_GATEWAY: return "Bad Gateway";
    case HTTP_SERVICE_UNAVAILABLE: return "Service Unavailable";
    case HTTP_GATEWAY_TIMEOUT: return "Gateway Time-out";
    case HTTP_VERSION_NOT_SUPPORTED: return "HTTP Version not supported";
    default:
        // Valid codes outside the table, such as 299, arrive here, and so does
        // HTTP_INVALID_HEADER. The result is still a usable phrase, so packing needs no special
        // case.
        debug(57, 3)("Unknown HTTP status code: %d\n", status);
        return "Unknown";
    }
}
