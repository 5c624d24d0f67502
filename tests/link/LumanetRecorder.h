// Helpers shared by the Lumanet codec tests: hex byte strings, eDATA framing
// and a handler table that records every call the dispatch makes.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/LnpDesc.h"
#include "link/Lumanet.h"

using Bytes = std::vector<uint8_t>;

// "03 0B 20" -> bytes; blanks are ignored.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The eDATA message that carries `packet` (its first byte, the outermost ID,
// travels as the low byte of the handle).
inline Bytes EData(const Bytes& packet) {
    const size_t length = packet.size() + 1;
    Bytes msg{0x05, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x00};
    return msg + packet;
}

// One handler call as the dispatch made it. `path` is the receive path at
// the time of the call: the IDs of the containers, outermost first, then the
// innermost ID, separated by commas.
struct LumanetCall {
    std::string handler;
    uint32_t join = 0;   // join, device-cloud number
    uint32_t value = 0;  // value, serial flags, with-end flag
    std::string text;    // serial or device-cloud text; time values "a b c d e f"
    std::string path;

    bool operator==(const LumanetCall& o) const {
        return handler == o.handler && join == o.join && value == o.value && text == o.text && path == o.path;
    }
};

inline std::ostream& operator<<(std::ostream& os, const LumanetCall& c) {
    return os << "{" << c.handler << " " << c.join << " " << c.value << " \"" << c.text << "\" " << c.path << "}";
}

// Records into LumanetRecorder::calls. The repeat-digital filter answers -2
// (still held) for a press of join 13 and 0 otherwise.
struct LumanetRecorder {
    static inline std::vector<LumanetCall> calls;

    static std::string Path(const ACTIVE_SOCKET_DESC* d) {
        std::string s;
        for (int i = 0; i < d->RxHierarchyCount; ++i)
            s += std::to_string(static_cast<uint32_t>(d->RxHierarchy[i].ID)) + ",";
        return s + std::to_string(static_cast<uint32_t>(d->RxInnermostID));
    }
    static void Add(const char* h, uint32_t join, uint32_t value, std::string text, const ACTIVE_SOCKET_DESC* d) {
        calls.push_back({h, join, value, std::move(text), Path(d)});
    }
    // A text is recorded with its length; a missing terminator shows.
    static std::string Terminated(const char* text, uint32_t length) {
        return std::string(text, length) + (text[length] == 0 ? "" : "<unterminated>");
    }

    static const LumanetHandlers& Handlers() {
        static const LumanetHandlers h = {
            [](uint32_t j, uint32_t v, ACTIVE_SOCKET_DESC* d) { Add("digital", j, v, "", d); },
            [](uint32_t j, uint32_t v, ACTIVE_SOCKET_DESC* d) { Add("analog", j, v, "", d); },
            [](uint32_t j, const char* t, uint32_t n, uint32_t f, ACTIVE_SOCKET_DESC* d) {
                Add("serial", j, f, Terminated(t, n), d);
                return 0;
            },
            [](ACTIVE_SOCKET_DESC* d, uint32_t j, uint32_t v) {
                Add("repeat", j, v, "", d);
                return (j == 13 && v == 1) ? -2 : 0;
            },
            [](ACTIVE_SOCKET_DESC* d, int withEnd) { Add("update", 0, static_cast<uint32_t>(withEnd), "", d); },
            [](ACTIVE_SOCKET_DESC* d) { Add("alloff", 0, 0, "", d); },
            [](ACTIVE_SOCKET_DESC* d) { Add("endofquery", 0, 0, "", d); },
            [](ACTIVE_SOCKET_DESC* d) { Add("unknown", 0, 0, "", d); },
            []() { calls.push_back({"endofupdate", 0, 0, "", ""}); },
            [](ACTIVE_SOCKET_DESC* d, uint32_t a, uint32_t b, uint32_t c, uint32_t e, uint32_t f, uint32_t g) {
                std::string t;
                for (uint32_t v : {a, b, c, e, f, g})
                    t += (t.empty() ? "" : " ") + std::to_string(v);
                Add("time", 0, 0, t, d);
            },
            [](uint32_t number, const char* t, uint32_t n, ACTIVE_SOCKET_DESC* d) {
                Add("pyra", number, n, Terminated(t, n), d);
            },
        };
        return h;
    }
};
