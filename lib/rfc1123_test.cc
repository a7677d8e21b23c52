// HTTP dates, log time stamps and FTP time stamps.
#include "lib/rfc1123.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Runs the body with TZ set to zone and restores the previous setting.
class ZoneGuard
{
  public:
    // Copies the old value before setting the new one: the pointer from getenv may refer to
    // storage that setenv changes or frees.
    explicit ZoneGuard(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        // The 1 makes setenv replace a value that is already there.
        setenv("TZ", zone, 1);
        // The C library keeps its own parsed copy of the zone, and localtime_r need not read TZ
        // again by itself.
        tzset();
    }
    ~ZoneGuard()
    {
        // An unset TZ and an empty one are different settings, so a variable that was absent is
        // removed rather than set to an empty text.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Whether TZ existed at all; old_ stays empty both for an absent variable and for one set to
    // "".
    bool had_;
    std::string old_;
};

TEST(Rfc1123, Parse)
{
    // The first six rows write one instant in the three forms, with variations in case, padding
    // and zone. The weekday is matched for its shape at most, never against the date: 31 Dec 1997
    // was a Wednesday, yet its row says "Thu" and is accepted. February rows cover the whole leap
    // year rule: 1996 divides by 4, 2100 by 100 only, 2000 by 400.
    struct {
        const char *text;
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun,   06 Nov 1994 08:49:37", 784111777}, // the zone is not looked at
        {"sun, 06 NOV 1994 08:49:37 GMT", 784111777},
        {"Mon, 31 Feb 1997 00:00:00 GMT", -1}, // February has no 31st
        {"Sat, 29 Feb 1997 00:00:00 GMT", -1},
        {"Thu, 29 Feb 1996 00:00:00 GMT", 825552000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 29 Feb 2100 00:00:00 GMT", -1},
        {"Thu, 31 Apr 1997 00:00:00 GMT", -1},
        {"Thu, 31 Dec 1997 00:00:00 GMT", 883526400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // years after 2020 are accepted, also beyond 32-bit time
        {"Fri, 01 Jan 2021 00:00:00 GMT", 1609459200},
        {"Friday, 01-Jan-21 00:00:00 GMT", 1609459200},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
        {"Fri, 31 Dec 2100 23:59:59 GMT", 4133980799LL},
        {"Fri Dec 31 23:59:59 2100", 4133980799LL},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Wednesday, 31-Dec-69 23:59:59 GMT", 3155759999LL}, // 69 means 2069
        {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:60 GMT", -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49", -1},       // too short
        {"Sunday, 06-Nov-94 08:49", -1},      // too short
        {"Sun Nov  6 08:49:37", -1},          // too short
        {"Sun Nov  6 08:49:37 1969", -1},
        {"Sun Nov  6 08:49:37 99999999999999999999", -1},
        {"Sun Nov  6 08:49:37 2147483648", -1},
        {"Sun Nov  6 08:49:37 12345", -1}, // a year of five digits
        {"", -1},
        {"garbage", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rfc1123Parse(c.text), c.t) << '"' << c.text << '"';
    // Null is answered before the search for a comma, which would read through the pointer.
    EXPECT_EQ(rfc1123Parse(nullptr), -1);
}

// A field that is not where its form puts it makes the text no date: read
// by position, "50 0" of the first case would be the year 5000.
TEST(Rfc1123, FieldsOutOfPlaceAreNoDate)
{
    // Most rows break the form at one place. In "18 Aug 50 02:01:18" the third year digit meets a
    // blank; in "08:49:370" every place fits and the digit left over is what rejects it.
    // "31-Apr-94" and "Feb 30" do fit their forms and fail later, on the length of the month.
    const char *cases[] = {
        // RFC 1123
        "Thu, 18 Aug 50 02:01:18 GMT", // a year of two digits
        "Thu, 18 Aug 950 02:01:18 GMT",
        "Thu, 18 Aug 19500 02:01:18 GMT",
        "Sun, 06  Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08:4937 GMT",
        "Sun, 06 Nov 1994 08:49:3 GMT",
        "Sun, 06 Nov 1994 08:49:370 GMT",
        "Sun, 06 Nov 1994 08:49.37 GMT",
        "Sun, 06 Nov 19x4 08:49:37 GMT",
        "Sun, 0x Nov 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun, 06-Nov 1994 08:49:37 GMT",
        "Sun, 106 Nov 1994 08:49:37 GMT",
        "Sun, Nov 06 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:-9:37 GMT",
        // RFC 850
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06-Nov-9 08:49:37 GMT",
        "Sunday, 06-Nov-94 8:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:3 GMT",
        "Sunday, 06-Nov-94 08:49:377 GMT",
        "Sunday, 06-Nov-94 08 49 37 GMT",
        "Sunday, 06 Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov 94 08:49:37 GMT",
        "Sunday, 06-No-94 08:49:37 GMT",
        "Sunday, 06-Nov-x4 08:49:37 GMT",
        "Sunday, 31-Apr-94 08:49:37 GMT",
        // asctime
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 199",
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 8:49:37 1994",
        "Sun Nov  6 08:49:37  1994",
        "Sun Nov  6 08:49:371994",
        "Sun Nov  6 08:49 1994",
        "Sun 6 Nov 08:49:37 1994",
        "Sunday Nov  6 08:49:37 1994",
        "Sun Nov  x 08:49:37 1994",
        "Sun Nov  6 08:49:37 19a4",
        "Sun Feb 30 08:49:37 1994",
    };
    for (const char *text : cases)
        EXPECT_EQ(rfc1123Parse(text), -1) << '"' << text << '"';
}

TEST(Rfc1123, ParseDoesNotDependOnTheLocalZone)
{
    // One hour east of GMT in winter and two in summer, with the changes on the last Sundays of
    // March and October. The two dates below fall on either side of a change, so fields taken as
    // local time would give a wrong value in both.
    ZoneGuard z("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rfc1123Parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(rfc1123Parse("Tue, 14 Jul 1998 10:00:00 GMT"), 900410400);
}

TEST(Rfc1123, FormatAndRoundTrip)
{
    EXPECT_STREQ(rfc1123Format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(rfc1123Format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Above 2147483647, so this needs a time_t wider than 32 bits.
    EXPECT_STREQ(rfc1123Format(4133980799LL), "Fri, 31 Dec 2100 23:59:59 GMT");
    // The step is about 142.9 days, not a whole number of days, so month, day and time of day all
    // vary on the way from 1970 to 2128. The parser has finished with the static buffer before the
    // failure message formats into it again.
    for (time_t t = 0; t < 5000000000LL; t += 12345678)
        ASSERT_EQ(rfc1123Parse(rfc1123Format(t)), t) << rfc1123Format(t);
}

TEST(Rfc1123, LogTimeStamps)
{
    // POSIX zone texts count hours west of GMT as positive, the reverse of the sign in the log:
    // "EST5" prints -0500. For NST3:30 the days of the year are 364 and 0, a difference folded to
    // -1, so the offset is -1440 + 21 * 60 - 30 = -210 minutes, or -0330. JST-9 folds the other
    // way: 1440 - 15 * 60 = 540, or +0900.
    struct {
        const char *zone;
        time_t t;
        const char *text;
    } cases[] = {
        // 1 January 00:30 GMT is still 31 December in zones west of GMT
        {"EST5", 946686600, "31/Dec/1999:19:30:00 -0500"},
        {"NST3:30", 946686600, "31/Dec/1999:21:00:00 -0330"},
        {"UTC0", 946686600, "01/Jan/2000:00:30:00 +0000"},
        {"JST-9", 946656000, "01/Jan/2000:01:00:00 +0900"}, // 31 Dec 16:00 GMT
        {"AAA-5:45", 784111777, "06/Nov/1994:14:34:37 +0545"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 900410400, "14/Jul/1998:12:00:00 +0200"},
    };
    for (const auto &c : cases) {
        // Made inside the loop, so each row's zone is undone before the next row sets its own.
        ZoneGuard z(c.zone);
        EXPECT_STREQ(httpdLogTime(&c.t), c.text) << c.zone;
    }
}

TEST(Rfc1123, TimestampDigits)
{
    // Text after the 14th digit is ignored, while 13 digits give 0. The same digits mean a later
    // instant in a zone west of GMT, hence the 5 * 3600 added for EST5. In the last row 12:00
    // summer time is 10:00 GMT; taken as winter time it would be 11:00.
    struct {
        const char *zone;
        const char *text;
        time_t t;
    } cases[] = {
        {"UTC0", "19980314235959", 889919999},
        {"UTC0", " \t19980314235959xyz", 889919999},
        {"UTC0", "1998031423595", 0},
        {"UTC0", "", 0},
        {"EST5", "19980314235959", 889919999 + 5 * 3600},
        // local summer time is taken as summer time
        {"CET-1CEST,M3.5.0,M10.5.0/3", "19980714120000", 900410400},
    };
    for (const auto &c : cases) {
        ZoneGuard z(c.zone);
        EXPECT_EQ(timestampDigitsParse(c.text), c.t) << c.zone << " " << c.text;
    }
}

TEST(Rfc1123, TimestampDigitsInUniversalTimeIgnoreTheLocalZone)
{
    // The July row is 7200 seconds more than the same digits read as local summer time in the test
    // above. "1998-3-14 23:59:59" is long enough and fails on the dash in its fifth place. In
    // "99991231235960" second 60 carries over to 253402300800, one past the limit, so the result
    // is 0.
    struct {
        const char *zone;
        const char *text;
        time_t t;
    } cases[] = {
        {"UTC0", "19980314235959", 889919999},
        {"EST5", " 19980314235959", 889919999},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "19980714120000", 900417600},
        {"UTC0", "1998031423595", 0},
        {"UTC0", "1998-3-14 23:59:59", 0},
        // beyond the last second an HTTP date can write: no time at all
        {"UTC0", "99991231235959", 253402300799},
        {"UTC0", "99991231235960", 0},
        {"UTC0", "99999999999999", 0},
    };
    for (const auto &c : cases) {
        ZoneGuard z(c.zone);
        EXPECT_EQ(timestampDigitsParseGmt(c.text), c.t) << c.zone << " " << c.text;
    }
}
