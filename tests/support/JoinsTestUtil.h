// Helpers shared by the join-layer tests: byte vectors from hex text and back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "05 00 06" -> {0x05, 0x00, 0x06}; blanks are ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int nibbles = 0;
    uint8_t cur = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        cur = static_cast<uint8_t>((cur << 4) | v);
        if (++nibbles == 2) {
            out.push_back(cur);
            nibbles = 0;
            cur = 0;
        }
    }
    return out;
}

inline std::string ToHex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Messages as hex, '|' between them; "" for none.
inline std::string JoinedHex(const std::vector<Bytes>& msgs)
{
    std::string s;
    for (const Bytes& m : msgs)
        s += (s.empty() ? "" : "|") + ToHex(m);
    return s;
}
