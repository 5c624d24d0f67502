// Local time stamps (one-second resolution) and spans between them, and the
// two fixed text forms of a time_t.
#pragma once
#include <ctime>

#include "base/MyObject.h"
#include "base/MyString.h"

class CMyTimeSpan : public CMyObject {
public:
    CMyTimeSpan() : m_nSeconds(0) {}
    explicit CMyTimeSpan(long long seconds) : m_nSeconds(static_cast<int>(seconds)) {}
    CMyTimeSpan(int days, int hours, int minutes, int seconds);
    int GetTotalSeconds(int absolute = 0) const;
    int GetTotalMinutes(int absolute = 0) const;
    int GetTotalHours(int absolute = 0) const;
    int GetTotalDays(int absolute = 0) const;
    int GetSeconds(int absolute = 0) const;
    int GetMinutes(int absolute = 0) const;
    int GetHours(int absolute = 0) const;

private:
    int m_nSeconds;
};

class CMyTime : public CMyObject {
public:
    CMyTime();  // now
    CMyTime(int year, int month, int day, int hour, int minute, int second);
    CMyTime(const CMyTime& other);
    CMyTime& operator=(const CMyTime& other);

    time_t SetToNow();
    time_t SetTime(time_t t);
    time_t GetTime() const { return m_time; }
    int GetYear() const { return m_tm.tm_year + 1900; }
    int GetMonth() const { return m_tm.tm_mon + 1; }
    int GetDay() const { return m_tm.tm_mday; }
    int GetDayOfWeek() const { return m_tm.tm_wday; }
    int GetDayOfYear() const { return m_tm.tm_yday; }
    int GetHour() const { return m_tm.tm_hour; }
    int GetMinute() const { return m_tm.tm_min; }
    int GetSecond() const { return m_tm.tm_sec; }
    // "YYYY-MM-DD hh:mm:ss", valid until the next GetText on this stamp.
    const char* GetText();
    // %Y %m %d %H %M %S replaced; valid until the next Format on this stamp.
    CMyString& Format(const char* format);
    // Reads either text form (19 characters: ISO form); returns 1.
    int ParseText(const char* text);

    CMyTimeSpan operator-(const CMyTime& other) const;
    CMyTime operator-(const CMyTimeSpan& span) const;
    CMyTime operator+(const CMyTimeSpan& span) const;
    bool operator>(const CMyTime& o) const { return m_time > o.m_time; }
    bool operator>=(const CMyTime& o) const { return m_time >= o.m_time; }
    bool operator<(const CMyTime& o) const { return m_time < o.m_time; }
    bool operator<=(const CMyTime& o) const { return m_time <= o.m_time; }
    bool operator==(const CMyTime& o) const { return m_time == o.m_time; }

private:
    struct tm m_tm {};
    time_t m_time = 0;
    char m_szText[50] = {};
    CMyString m_strFormatted;
};

// "05 Mar 2024 07:08:09" (buffer of at least 21 bytes); returns buffer.
char* TimeToText(time_t t, char* buffer);
// "2024-03-05 07:08:09" (buffer of at least 20 bytes); returns buffer.
char* TimeToIsoText(time_t t, char* buffer);
time_t TextToTime(const char* text);
time_t IsoTextToTime(const char* text);
// English weekday abbreviation of the UTC date of t.
const char* WeekdayName(time_t t);
// Prints the message (while /root/lnp_debug exists) and waits for Enter.
void PauseConsole(const char* message);
