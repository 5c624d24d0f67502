#include "base/MyTime.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/TextUtil.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int AbsIf(int value, int absolute) { return (absolute && value < 0) ? -value : value; }

// The decimal number at offset, or 0 when the text is shorter.
int NumberAt(const char* text, size_t offset)
{
    return strlen(text) > offset ? SafeAtoi(text + offset) : 0;
}

// Year and month are taken wide, so the offsets applied to a number read from
// a text cannot overflow; values a struct tm cannot hold give mktime's own
// failure value.
time_t FromFields(long long year, long long mon0, int day, int hour, int minute, int second)
{
    const long long tmYear = year - 1900;
    if (tmYear < INT_MIN || tmYear > INT_MAX || mon0 < INT_MIN || mon0 > INT_MAX)
        return static_cast<time_t>(-1);
    struct tm t {};
    t.tm_year = static_cast<int>(tmYear);
    t.tm_mon = static_cast<int>(mon0);
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Copies text into buffer, cut to size - 1 characters; returns buffer.
char* CopyBounded(char* buffer, const char* text, size_t size)
{
    size_t n = strlen(text);
    if (n > size - 1)
        n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

CMyTimeSpan::CMyTimeSpan(int days, int hours, int minutes, int seconds)
    : m_nSeconds(days * 86400 + hours * 3600 + minutes * 60 + seconds)
{
}

int CMyTimeSpan::GetTotalSeconds(int absolute) const { return AbsIf(m_nSeconds, absolute); }
int CMyTimeSpan::GetTotalMinutes(int absolute) const { return AbsIf(m_nSeconds / 60, absolute); }
int CMyTimeSpan::GetTotalHours(int absolute) const { return AbsIf(m_nSeconds / 3600, absolute); }
int CMyTimeSpan::GetTotalDays(int absolute) const { return AbsIf(m_nSeconds / 86400, absolute); }
int CMyTimeSpan::GetSeconds(int absolute) const { return AbsIf(m_nSeconds % 60, absolute); }
int CMyTimeSpan::GetMinutes(int absolute) const { return AbsIf((m_nSeconds / 60) % 60, absolute); }
int CMyTimeSpan::GetHours(int absolute) const { return AbsIf((m_nSeconds / 3600) % 24, absolute); }

CMyTime::CMyTime() { SetToNow(); }

CMyTime::CMyTime(int year, int month, int day, int hour, int minute, int second)
{
    m_tm.tm_year = year - 1900;
    m_tm.tm_mon = month - 1;
    m_tm.tm_mday = day;
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    m_tm.tm_isdst = -1;
    m_time = mktime(&m_tm);
}

CMyTime::CMyTime(const CMyTime& other)
    : CMyObject(other), m_tm(other.m_tm), m_time(other.m_time), m_strFormatted(other.m_strFormatted)
{
    memcpy(m_szText, other.m_szText, sizeof m_szText);
}

CMyTime& CMyTime::operator=(const CMyTime& other)
{
    if (this != &other) {
        m_time = other.m_time;
        m_tm = other.m_tm;
        m_strFormatted = other.m_strFormatted;
        memcpy(m_szText, other.m_szText, sizeof m_szText);
    }
    return *this;
}

time_t CMyTime::SetToNow() { return SetTime(ClockWallSeconds()); }

time_t CMyTime::SetTime(time_t t)
{
    m_time = t;
    localtime_r(&m_time, &m_tm);
    return t;
}

const char* CMyTime::GetText()
{
    snprintf(m_szText, sizeof m_szText, "%4d-%02d-%02d %02d:%02d:%02d", GetYear(), GetMonth(),
             GetDay(), GetHour(), GetMinute(), GetSecond());
    return m_szText;
}

CMyString& CMyTime::Format(const char* format)
{
    m_strFormatted = format;
    const struct {
        const char* code;
        int value;
        bool twoDigits;
    } fields[] = {{"%Y", GetYear(), false}, {"%m", GetMonth(), true},  {"%d", GetDay(), true},
                  {"%H", GetHour(), true},  {"%M", GetMinute(), true}, {"%S", GetSecond(), true}};
    for (const auto& f : fields) {
        char num[16];
        snprintf(num, sizeof num, f.twoDigits ? "%02d" : "%d", f.value);
        m_strFormatted.Replace(f.code, num);
    }
    return m_strFormatted;
}

int CMyTime::ParseText(const char* text)
{
    if (text == nullptr)
        return 1;
    SetTime(strlen(text) == 19 ? IsoTextToTime(text) : TextToTime(text));
    return 1;
}

CMyTimeSpan CMyTime::operator-(const CMyTime& other) const
{
    return CMyTimeSpan(static_cast<long long>(m_time) - static_cast<long long>(other.m_time));
}

CMyTime CMyTime::operator-(const CMyTimeSpan& span) const
{
    CMyTime t;
    t.SetTime(m_time - span.GetTotalSeconds());
    return t;
}

CMyTime CMyTime::operator+(const CMyTimeSpan& span) const
{
    CMyTime t;
    t.SetTime(m_time + span.GetTotalSeconds());
    return t;
}

char* TimeToText(time_t t, char* buffer)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char work[64];
    snprintf(work, sizeof work, "%2.2d %s %4.4d %2.2d:%2.2d:%2.2d", tm.tm_mday, kMonths[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return CopyBounded(buffer, work, 21);
}

char* TimeToIsoText(time_t t, char* buffer)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char work[64];
    snprintf(work, sizeof work, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return CopyBounded(buffer, work, 20);
}

time_t TextToTime(const char* text)
{
    if (text == nullptr)
        return 0;
    int mon = 0;
    for (int i = 0; i < 12; ++i) {
        if (strstr(text, kMonths[i]) != nullptr) {
            mon = i;
            break;
        }
    }
    return FromFields(NumberAt(text, 7), mon, NumberAt(text, 0), NumberAt(text, 12),
                      NumberAt(text, 15), NumberAt(text, 18));
}

time_t IsoTextToTime(const char* text)
{
    if (text == nullptr)
        return 0;
    return FromFields(NumberAt(text, 0), static_cast<long long>(NumberAt(text, 5)) - 1, NumberAt(text, 8),
                      NumberAt(text, 11),
                      NumberAt(text, 14), NumberAt(text, 17));
}

const char* WeekdayName(time_t t)
{
    long long days = static_cast<long long>(t) / 86400;
    int idx = static_cast<int>(((days + 4) % 7 + 7) % 7);
    return kWeekdays[idx];
}

void PauseConsole(const char* message)
{
    if (FlagFileExists(LNP_DEBUG_FLAG)) {
        printf("%s\n", message ? message : "");
        fflush(stdout);
    }
    getchar();
    getchar();
}
