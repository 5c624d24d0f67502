#include "app/SettingsChannelMessage.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/Log.h"

namespace {
// Position of the first occurrence of needle in hay[from, len), or len.
size_t FindText(const char* hay, size_t len, size_t from, const char* needle, size_t nlen)
{
    if (nlen == 0 || len < nlen)
        return len;
    for (size_t i = from; i + nlen <= len; ++i) {
        if (hay[i] == needle[0] && memcmp(hay + i, needle, nlen) == 0)
            return i;
    }
    return len;
}
}  // namespace

bool SettingsLookup(const char* msg, size_t len, const char* key, std::string* value)
{
    const void* nul = msg ? memchr(msg, 0, len) : nullptr;
    if (nul)
        len = static_cast<const char*>(nul) - msg;
    if (!msg)
        len = 0;
    size_t klen = strlen(key);
    size_t at = FindText(msg, len, 0, key, klen);
    if (at >= len) {
        printf("Error: [key = %s] not found.\n", key);
        return false;
    }
    size_t start = at + klen + 2;
    size_t end = start > len ? len : FindText(msg, len, start, "\";", 2);
    if (end >= len) {
        printf("Error: %s value not found.\n", key);
        return false;
    }
    value->assign(msg + start, end - start);
    return true;
}

int SettingsToInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        neg = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > (long long)INT_MAX + 1)
            v = (long long)INT_MAX + 1;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    return static_cast<int>(v);
}

std::string SettingsMessage::Text(const char* key) const
{
    std::string v;
    SettingsLookup(m_msg, m_len, key, &v);
    return v;
}

size_t SettingsNextMessage(const char* text, size_t len)
{
    std::set<std::string> keys;
    size_t pos = 0;
    while (pos < len) {
        size_t key = pos;
        while (key < len && isspace(static_cast<unsigned char>(text[key])))
            ++key;
        const void* eq = memchr(text + key, '=', len - key);
        if (!eq)
            return 0;
        size_t eqAt = static_cast<const char*>(eq) - text;
        if (!keys.insert(std::string(text + key, eqAt - key)).second)
            return pos;
        if (eqAt + 2 > len)
            return 0;
        size_t end = FindText(text, len, eqAt + 2, "\";", 2);
        if (end >= len)
            return 0;
        pos = end + 2;
    }
    return 0;
}

void SettingsReader::Add(const char* data, size_t len, const SettingsSink& sink)
{
    if (m_overflow)
        return;
    m_msg.append(data, len);
    for (size_t next; (next = SettingsNextMessage(m_msg.data(), m_msg.size())) > 0;) {
        // The read that ended a message may have taken it above the limit.
        if (next > kSettingsMessageMax)
            LnpLogError("settings message above %zu bytes dropped\n", kSettingsMessageMax);
        else
            sink(m_msg.data(), next);
        m_msg.erase(0, next);
    }
    if (m_msg.size() > kSettingsMessageMax) {
        LnpLogError("settings message above %zu bytes dropped\n", kSettingsMessageMax);
        m_msg.clear();
        m_overflow = true;
    }
}

void SettingsReader::Deliver(const SettingsSink& sink)
{
    if (!m_msg.empty() && !m_overflow)
        sink(m_msg.data(), m_msg.size());
    m_msg.clear();
    m_overflow = false;
}
