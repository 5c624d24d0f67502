// The settings channel's message: pairs written as key="value"; one after the
// other, e.g. enable="1";mode="tcpserver";baud="9600";listenport="4999";
// Parsed from a buffer and its length; nothing here reads past the bytes given.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

// Largest message the channel accepts (one section of the device
// configuration; the longest value, a cloud registration url, is < 2048).
constexpr size_t kSettingsMessageMax = 8192;

// Looks a key up the way the channel always has: the first occurrence of the
// key as plain, case-sensitive text anywhere in the message (also inside a
// longer key or a value); the value starts two characters after it (normally
// =" , skipped unread) and ends right before the first '"' directly followed
// by ';'. The message ends at its length or at its first NUL byte.
// Returns true with *value set; false (value untouched) when the key or the
// end of its value is missing, after printing the channel's error line.
bool SettingsLookup(const char* msg, size_t len, const char* key, std::string* value);

// A decimal integer by the atoi rules (leading blanks, a sign, digits up to
// the first other character; 0 without digits), clamped to the int range.
int SettingsToInt(const std::string& text);

// One received message.
class SettingsMessage {
public:
    SettingsMessage(const char* msg, size_t len) : m_msg(msg), m_len(len) {}
    // The value of the key, empty when it is missing.
    std::string Text(const char* key) const;
    int Int(const char* key) const { return SettingsToInt(Text(key)); }

private:
    const char* m_msg;
    size_t m_len;
};

// Where a whole message goes (its bytes and length).
using SettingsSink = std::function<void(const char* msg, size_t len)>;

// Makes one client's bytes into its messages: the bytes of every read are
// added in turn; when the client pauses or closes, Deliver hands what came
// since the last Deliver to the sink as one message (nothing when no byte
// came). A message that grows above kSettingsMessageMax is dropped whole with
// a log line, together with whatever still comes before the next Deliver.
class SettingsReader {
public:
    void Add(const char* data, size_t len);
    void Deliver(const SettingsSink& sink);

private:
    std::string m_msg;
    bool m_overflow = false;
};
