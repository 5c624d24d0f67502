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

// Makes one client's bytes into its messages, in the order sent. A message
// ends where a key it already holds appears again (that key begins the next
// message): Add hands every message that is ended so to the sink at once.
// When the client pauses or closes, Deliver hands what is left (the last
// message, however many reads it took) to the sink; nothing when no byte
// is left. A message that grows above kSettingsMessageMax is dropped whole
// with a log line, together with whatever still comes before the next
// Deliver.
class SettingsReader {
public:
    void Add(const char* data, size_t len, const SettingsSink& sink);
    void Deliver(const SettingsSink& sink);

private:
    std::string m_msg;
    bool m_overflow = false;
};

// Where the second message of text begins: the offset of the first key that
// occurs a second time as the key of a pair (pairs read in turn, each as its
// key, =" and its value up to the first "; ), or 0 when text holds at most
// one whole message so far. Blanks before a key do not count as part of it.
size_t SettingsNextMessage(const char* text, size_t len);
