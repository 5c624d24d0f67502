#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/MyTime.h"

namespace {
// Fixes the local time zone for one test.
class FixedZone {
public:
    explicit FixedZone(const char* tz)
    {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};
}  // namespace

TEST(MyTimeSpan, FieldsAndSigns)
{
    CMyTimeSpan s(1, 2, 3, 4);
    EXPECT_EQ(s.GetTotalSeconds(), 86400 + 7200 + 180 + 4);
    EXPECT_EQ(s.GetHours(), 2);
    EXPECT_EQ(s.GetMinutes(), 3);
    EXPECT_EQ(s.GetSeconds(), 4);
    EXPECT_EQ(s.GetTotalDays(), 1);
    EXPECT_EQ(s.GetTotalHours(), 26);

    CMyTimeSpan n(0, 0, 0, -125);
    EXPECT_EQ(n.GetTotalMinutes(0), -2);
    EXPECT_EQ(n.GetTotalMinutes(1), 2);
    EXPECT_EQ(n.GetSeconds(0), -5);
    EXPECT_EQ(n.GetSeconds(1), 5);
    EXPECT_EQ(n.GetTotalSeconds(1), 125);
}

TEST(MyTime, FieldsTextsAndArithmetic)
{
    FixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    CMyTime leap(2024, 2, 30, 0, 0, 0);
    EXPECT_EQ(leap.GetMonth(), 3);
    EXPECT_EQ(leap.GetDay(), 1);

    CMyTime t(2024, 3, 5, 7, 8, 9);
    EXPECT_STREQ(t.GetText(), "2024-03-05 07:08:09");
    EXPECT_STREQ(t.Format("%d.%m.%Y %H:%M:%S").GetString(), "05.03.2024 07:08:09");
    EXPECT_EQ(t.GetDayOfWeek(), 2);  // a Tuesday
    EXPECT_EQ(t.GetDayOfYear(), 64);

    char buf[32];
    EXPECT_STREQ(TimeToText(t.GetTime(), buf), "05 Mar 2024 07:08:09");
    EXPECT_STREQ(TimeToIsoText(t.GetTime(), buf), "2024-03-05 07:08:09");
    EXPECT_EQ(TextToTime("05 Mar 2024 07:08:09"), IsoTextToTime("2024-03-05 07:08:09"));
    EXPECT_EQ(TextToTime("05 Mar 2024 07:08:09"), t.GetTime());
    EXPECT_EQ(TextToTime("05 xxx 2024 07:08:09"), CMyTime(2024, 1, 5, 7, 8, 9).GetTime());
    EXPECT_EQ(TextToTime(nullptr), 0);
    EXPECT_EQ(IsoTextToTime(nullptr), 0);
    EXPECT_EQ(IsoTextToTime("2024"), CMyTime(2024, 0, 0, 0, 0, 0).GetTime());  // short text: no overrun

    // Round trip over a year, hour by hour, in the zone's unambiguous hours.
    time_t start = CMyTime(2023, 1, 1, 0, 0, 0).GetTime();
    for (time_t x = start; x < start + 366 * 86400; x += 3607) {
        struct tm tm;
        localtime_r(&x, &tm);
        if (tm.tm_mon == 9 && tm.tm_mday >= 25 && tm.tm_hour == 2)
            continue;  // the repeated hour of the autumn change
        EXPECT_EQ(IsoTextToTime(TimeToIsoText(x, buf)), x) << buf;
    }

    CMyTime a, b;
    a.ParseText("05 Mar 2024 07:08:09");
    b.ParseText("2024-03-05 07:08:09");
    EXPECT_TRUE(a == b);
    CMyTime later = a + CMyTimeSpan(0, 1, 0, 0);
    EXPECT_EQ((later - a).GetTotalSeconds(), 3600);
    EXPECT_EQ((a - later).GetTotalSeconds(), -3600);
    EXPECT_TRUE(later > a);
    EXPECT_TRUE((later - CMyTimeSpan(0, 1, 0, 0)) == a);
    CMyTime copy(later);
    CMyTime assigned;
    assigned = later;
    EXPECT_EQ(copy.GetTime(), later.GetTime());
    EXPECT_EQ(assigned.GetHour(), later.GetHour());
}

// Numbers at the ends of int's range in a time text give mktime's failure
// value; the offsets applied to them (year - 1900, month - 1) never overflow.
TEST(MyTime, TextsWithNumbersOutOfRange)
{
    FixedZone zone("UTC");
    EXPECT_EQ(static_cast<time_t>(-1), IsoTextToTime("-2147483648-01-01 00:00:00"));
    EXPECT_EQ(static_cast<time_t>(-1), IsoTextToTime("2024--2147483648-01 00:00:00"));
    EXPECT_EQ(static_cast<time_t>(-1), TextToTime("01 Jan -2147483648 00:00:00"));
}

TEST(MyTime, WeekdayOfTheUtcDate)
{
    EXPECT_STREQ(WeekdayName(0), "Thu");
    EXPECT_STREQ(WeekdayName(86400 * 3), "Sun");
    EXPECT_STREQ(WeekdayName(86400 * 3 - 1), "Sat");
}

TEST(MyTime, NowIsNow)
{
    CMyTime now;
    EXPECT_LE(std::llabs(static_cast<long long>(now.GetTime() - time(nullptr))), 2);
}
