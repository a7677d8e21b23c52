/*
 * HTTP dates in RFC 1123, RFC 850 and asctime form, the common-log-format
 * time stamp and FTP's 14-digit time stamps.
 */
#include "lib/rfc1123.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const rfc1123MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Two characters as a number, the form having checked that they are digits;
 * a blank first character counts as absent, so " 6" is 6. */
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

/* Whether text holds, place by place, what the pattern asks: 'd' a digit,
 * 'b' a digit or a blank (the first place of a day of one digit), 'a' a
 * letter, and any other character itself. A field longer than its form (a
 * digit right after the pattern) does not match either. */
static int date_form_matches(const char *text, const char *pattern)
{
    for (; *pattern; ++pattern, ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        switch (*pattern) {
        case 'd':
            if (!isdigit(c))
                return 0;
            break;
        case 'b':
            if (!isdigit(c) && c != ' ')
                return 0;
            break;
        case 'a':
            if (!isalpha(c))
                return 0;
            break;
        default:
            if (c != static_cast<unsigned char>(*pattern))
                return 0;
        }
    }
    return !isdigit(static_cast<unsigned char>(*text));
}

static int is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int days_in_month(int month, int year)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap_year(year) ? 29 : days[month];
}

/* The places of each form, from the day (RFC 1123, RFC 850) or from the
 * day name (asctime); a day of one digit has its blank in front. */
static const char RFC1123_FORM[] = "bd aaa dddd dd:dd:dd"; /* " 6 Nov 1994 08:49:37" */
static const char RFC850_FORM[] = "bd-aaa-dd dd:dd:dd";    /* "06-Nov-94 08:49:37" */
static const char ASCTIME_FORM[] = "aaa aaa bd dd:dd:dd dddd"; /* "Sun Nov  6 08:49:37 1994" */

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
        if (s[-1] == ' ' && isdigit(static_cast<unsigned char>(s[0])) &&
            !isdigit(static_cast<unsigned char>(s[1])))
            --s;
        if (date_form_matches(s, RFC850_FORM)) {
            tm.tm_mday = make_num(s);
            tm.tm_mon = make_month(s + 3);
            year = make_num(s + 7);
            year += year <= 69 ? 2000 : 1900;
            tm.tm_hour = make_num(s + 10);
            tm.tm_min = make_num(s + 13);
            tm.tm_sec = make_num(s + 16);
        } else if (date_form_matches(s, RFC1123_FORM)) {
            tm.tm_mday = make_num(s);
            tm.tm_mon = make_month(s + 3);
            year = 100 * make_num(s + 7) + make_num(s + 9);
            tm.tm_hour = make_num(s + 12);
            tm.tm_min = make_num(s + 15);
            tm.tm_sec = make_num(s + 18);
        } else {
            return -1;
        }
    } else {
        s = str;
        while (*s == ' ')
            ++s;
        if (!date_form_matches(s, ASCTIME_FORM))
            return -1;
        tm.tm_mon = make_month(s + 4);
        tm.tm_mday = make_num(s + 8);
        tm.tm_hour = make_num(s + 11);
        tm.tm_min = make_num(s + 14);
        tm.tm_sec = make_num(s + 17);
        year = 100 * make_num(s + 20) + make_num(s + 22);
    }
    if (tm.tm_mon < 0)
        return -1;
    /* every year from 1970 on: current dates lie far beyond a fixed end year */
    if (year < 1970)
        return -1;
    /* a day the month does not have is no date, not a day of the next month */
    if (tm.tm_sec > 59 || tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mday < 1 ||
        tm.tm_mday > days_in_month(tm.tm_mon, year))
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = 0;
    return timegm(&tm); /* the fields are GMT */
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
