/*
 * HTTP dates: parsing the three date forms HTTP allows, writing the RFC 1123
 * form, the common-log-format time stamp, and the 14-digit time stamps that
 * FTP servers send.
 */
#pragma once

#include <ctime>

/* Seconds since the epoch of a GMT date in RFC 1123, RFC 850 or asctime form;
 * -1 for none or a text not accepted: a field that is not where its form puts
 * it, or not of its form's length; a value out of its range (a day the month
 * does not have included); a year before 1970. What follows the last field
 * (the zone) is not looked at. */
time_t rfc1123Parse(const char *text);

/* "%a, %d %b %Y %H:%M:%S GMT" of t. Static text, overwritten by the next call. */
const char *rfc1123Format(time_t t);

/* Local time of *t in the common log format, "10/Oct/2000:13:55:36 -0700".
 * Static text, overwritten by the next call. */
const char *httpdLogTime(const time_t *t);

/* The local time given as 14 digits YYYYMMDDhhmmss after leading blanks and
 * tabs; 0 when fewer than 14 characters remain. */
time_t timestampDigitsParse(const char *text);

/* The last second the RFC 1123 form writes with its four-digit year,
 * 9999-12-31 23:59:59 GMT. */
#define RFC1123_LAST_TIME ((time_t)253402300799LL)

/* The same 14 digits read as Coordinated Universal Time, as an FTP server's
 * MDTM reply gives them (RFC 3659); 0 also when one of them is not a digit,
 * and when they come to a time after RFC1123_LAST_TIME (fields beyond their
 * ranges carry over, so "99999999999999" would lie in year 10007). */
time_t timestampDigitsParseGmt(const char *text);
