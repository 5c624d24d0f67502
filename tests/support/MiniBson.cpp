#include "tests/support/MiniBson.h"

namespace {
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back((uint8_t)(x >> (8 * i)));
}

bool DecodeAt(const uint8_t* p, size_t avail, std::vector<MiniElem>* out)
{
    if (avail < 5)
        return false;
    const uint32_t len = Le32(p);
    if (len < 5 || len > avail || p[len - 1] != 0)
        return false;
    size_t i = 4;
    while (i < len - 1) {
        MiniElem e;
        e.type = p[i++];
        size_t k = i;
        while (k < len - 1 && p[k])
            ++k;
        if (k >= len - 1)
            return false;
        e.key.assign((const char*)p + i, k - i);
        i = k + 1;
        const size_t left = len - 1 - i;
        switch (e.type) {
        case 0x02: {
            if (left < 4)
                return false;
            const uint32_t n = Le32(p + i);
            if (n < 1 || n > left - 4 || p[i + 4 + n - 1] != 0)
                return false;
            e.text.assign((const char*)p + i + 4, n - 1);
            i += 4 + n;
            break;
        }
        case 0x03:
        case 0x04:
            if (!DecodeAt(p + i, left, &e.children))
                return false;
            i += Le32(p + i);
            break;
        case 0x0A: break;
        case 0x10:
            if (left < 4)
                return false;
            e.num = (int32_t)Le32(p + i);
            i += 4;
            break;
        case 0x12:
            if (left < 8)
                return false;
            e.num = (int64_t)((uint64_t)Le32(p + i) | ((uint64_t)Le32(p + i + 4) << 32));
            i += 8;
            break;
        default: return false;
        }
        out->push_back(e);
    }
    return i == len - 1;
}
}  // namespace

const MiniElem* MiniElem::Find(const std::string& k) const
{
    for (const MiniElem& c : children)
        if (c.key == k)
            return &c;
    return nullptr;
}

bool MiniDecode(const std::vector<uint8_t>& bytes, std::vector<MiniElem>* out)
{
    out->clear();
    return DecodeAt(bytes.data(), bytes.size(), out) && Le32(bytes.data()) == bytes.size();
}

std::string MiniLayout(const std::vector<MiniElem>& doc)
{
    std::string s;
    for (const MiniElem& e : doc) {
        if (!s.empty())
            s += ' ';
        s += e.key;
        if (e.type == 0x03)
            s += "{" + MiniLayout(e.children) + "}";
        else if (e.type == 0x04)
            s += "[" + MiniLayout(e.children) + "]";
        else
            s += ":" + std::to_string(e.type);
    }
    return s;
}

void MiniWriter::Head(uint8_t type, const std::string& k)
{
    m_body.push_back(type);
    m_body.insert(m_body.end(), k.begin(), k.end());
    m_body.push_back(0);
}

MiniWriter& MiniWriter::Str(const std::string& k, const std::string& v)
{
    Head(0x02, k);
    Put32(m_body, (uint32_t)v.size() + 1);
    m_body.insert(m_body.end(), v.begin(), v.end());
    m_body.push_back(0);
    return *this;
}

MiniWriter& MiniWriter::I32(const std::string& k, int32_t v)
{
    Head(0x10, k);
    Put32(m_body, (uint32_t)v);
    return *this;
}

MiniWriter& MiniWriter::I64(const std::string& k, int64_t v)
{
    Head(0x12, k);
    Put32(m_body, (uint32_t)v);
    Put32(m_body, (uint32_t)((uint64_t)v >> 32));
    return *this;
}

MiniWriter& MiniWriter::Null(const std::string& k)
{
    Head(0x0A, k);
    return *this;
}

MiniWriter& MiniWriter::Doc(const std::string& k, const std::vector<uint8_t>& doc)
{
    Head(0x03, k);
    m_body.insert(m_body.end(), doc.begin(), doc.end());
    return *this;
}

MiniWriter& MiniWriter::Arr(const std::string& k, const std::vector<uint8_t>& doc)
{
    Head(0x04, k);
    m_body.insert(m_body.end(), doc.begin(), doc.end());
    return *this;
}

std::vector<uint8_t> MiniWriter::End() const
{
    std::vector<uint8_t> v;
    Put32(v, (uint32_t)(m_body.size() + 5));
    v.insert(v.end(), m_body.begin(), m_body.end());
    v.push_back(0);
    return v;
}
