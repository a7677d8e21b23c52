/*
 * HTTP dates in RFC 1123, RFC 850 and asctime form, the common-log-format
 * time stamp and FTP's 14-digit time stamps.
 */
#include "lib/rfc1123.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const rfc1123MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Two characters as a number; a non-digit first character counts as absent,
 * so " 6" is 6. The range checks of the caller reject other garbage. */
static int make_num(const char *s)
{
    if (*s >= '0' && *s <= '9')
        return 10 * (*s - '0') + (s[1] - '0');
    return s[1] - '0';
}

static int make_month(const char *s)
{
    char month[3];
    month[0] = static_cast<char>(toupper(static_cast<unsigned char>(s[0])));
    month[1] = static_cast<char>(tolower(static_cast<unsigned char>(s[1])));
    month[2] = static_cast<char>(tolower(static_cast<unsigned char>(s[2])));
    for (int i = 0; i < 12; ++i) {
        if (strncmp(month, rfc1123MonthNames[i], 3) == 0)
            return i;
    }
    return -1;
}

/* A decimal number read as atoi reads it; -1 (not a year) when it does not
 * fit an int. */
static int read_year(const char *s)
{
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return -1;
    return static_cast<int>(v);
}

time_t rfc1123Parse(const char *str)
{
    if (!str)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    int year;
    const char *s = strchr(str, ',');
    if (s) {
        ++s;
        while (*s == ' ')
            ++s;
        /* a one-digit day: step back so that every field has two characters */
        if (isdigit(static_cast<unsigned char>(s[0])) && !isdigit(static_cast<unsigned char>(s[1])))
            --s;
        if (strchr(s, '-')) { /* RFC 850: "06-Nov-94 08:49:37 GMT" */
            if (strlen(s) < 18)
                return -1;
            tm.tm_mday = make_num(s);
            tm.tm_mon = make_month(s + 3);
            year = make_num(s + 7);
            year += year <= 69 ? 2000 : 1900;
            tm.tm_hour = make_num(s + 10);
            tm.tm_min = make_num(s + 13);
            tm.tm_sec = make_num(s + 16);
        } else { /* RFC 1123: "06 Nov 1994 08:49:37 GMT" */
            if (strlen(s) < 20)
                return -1;
            tm.tm_mday = make_num(s);
            tm.tm_mon = make_month(s + 3);
            year = 100 * make_num(s + 7) + make_num(s + 9);
            tm.tm_hour = make_num(s + 12);
            tm.tm_min = make_num(s + 15);
            tm.tm_sec = make_num(s + 18);
        }
    } else { /* asctime: "Sun Nov  6 08:49:37 1994" */
        s = str;
        while (*s == ' ')
            ++s;
        if (strlen(s) < 24)
            return -1;
        tm.tm_mon = make_month(s + 4);
        tm.tm_mday = make_num(s + 8);
        tm.tm_hour = make_num(s + 11);
        tm.tm_min = make_num(s + 14);
        tm.tm_sec = make_num(s + 17);
        year = read_year(s + 20);
    }
    if (tm.tm_mon < 0)
        return -1;
    if (tm.tm_sec < 0 || tm.tm_sec > 59 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_hour < 0 ||
        tm.tm_hour > 23 || tm.tm_mday < 1 || tm.tm_mday > 31)
        return -1;
    /* every year from 1970 on: current dates lie far beyond a fixed end year */
    if (year < 1970)
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = 0;
    /* the fields are GMT; timegm also carries a day beyond the month's end
     * into the next month */
    return timegm(&tm);
}

const char *rfc1123Format(time_t t)
{
    static char buf[128];
    struct tm gmt;
    buf[0] = '\0';
    if (gmtime_r(&t, &gmt))
        strftime(buf, sizeof(buf) - 1, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    return buf;
}

const char *httpdLogTime(const time_t *t)
{
    static char buf[128];
    struct tm lt;
    struct tm gmt;
    buf[0] = '\0';
    if (!localtime_r(t, &lt) || !gmtime_r(t, &gmt))
        return buf;
    size_t len = strftime(buf, 122, "%d/%b/%Y:%H:%M:%S ", &lt);
    /* the zone offset in minutes; the day difference is one day at most,
     * also when the two dates lie on either side of a year's end */
    int day_offset = lt.tm_yday - gmt.tm_yday;
    if (day_offset > 1)
        day_offset = -1;
    else if (day_offset < -1)
        day_offset = 1;
    int minutes = day_offset * 1440 + (lt.tm_hour - gmt.tm_hour) * 60 + (lt.tm_min - gmt.tm_min);
    int m = minutes < 0 ? -minutes : minutes;
    snprintf(buf + len, sizeof(buf) - len, "%c%02d%02d", minutes < 0 ? '-' : '+', m / 60, m % 60);
    return buf;
}

/* Fills the date fields of *tm from 14 digits after leading blanks and tabs;
 * 0 when fewer than 14 characters remain, or (when digits_only) when one of
 * the 14 is not a digit. */
static int timestampDigitsFields(const char *text, struct tm *tm, int digits_only)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (strlen(text) < 14)
        return 0;
    const char *s = text;
    if (digits_only) {
        for (int i = 0; i < 14; i++)
            if (s[i] < '0' || s[i] > '9')
                return 0;
    }
    memset(tm, 0, sizeof(*tm));
    tm->tm_year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0') - 1900;
    tm->tm_mon = (s[4] - '0') * 10 + (s[5] - '0') - 1;
    tm->tm_mday = (s[6] - '0') * 10 + (s[7] - '0');
    tm->tm_hour = (s[8] - '0') * 10 + (s[9] - '0');
    tm->tm_min = (s[10] - '0') * 10 + (s[11] - '0');
    tm->tm_sec = (s[12] - '0') * 10 + (s[13] - '0');
    return 1;
}

time_t timestampDigitsParse(const char *text)
{
    struct tm tm;
    if (!timestampDigitsFields(text, &tm, 0))
        return 0;
    /* let the C library decide whether daylight saving time applies: a fixed
     * "no" puts every summer time stamp off by an hour */
    tm.tm_isdst = -1;
    return mktime(&tm);
}

time_t timestampDigitsParseGmt(const char *text)
{
    struct tm tm;
    if (!timestampDigitsFields(text, &tm, 1))
        return 0;
    /* A time no HTTP date can carry would go out as a date nobody reads. */
    const time_t t = timegm(&tm);
    return t > RFC1123_LAST_TIME ? 0 : t;
}
