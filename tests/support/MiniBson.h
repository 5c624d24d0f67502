// The cloud tests' own small BSON reader and writer (little-endian, the
// element types the SKYQ documents use), independent of libbson so that a
// misuse of libbson in the client cannot hide behind the same library.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct MiniElem {
    uint8_t type = 0;
    std::string key;
    int64_t num = 0;                 // int32 / int64
    std::string text;                // string
    std::vector<MiniElem> children;  // document / array
    const MiniElem* Find(const std::string& k) const;
};

// Decodes a whole document; false when it is not well-formed.
bool MiniDecode(const std::vector<uint8_t>& bytes, std::vector<MiniElem>* out);

// "key:type" of each element in order, nested ones as key{...} / key[...].
std::string MiniLayout(const std::vector<MiniElem>& doc);

// Writer: elements appended in order; End() gives the document bytes.
class MiniWriter {
public:
    MiniWriter& Str(const std::string& k, const std::string& v);
    MiniWriter& I32(const std::string& k, int32_t v);
    MiniWriter& I64(const std::string& k, int64_t v);
    MiniWriter& Null(const std::string& k);
    MiniWriter& Doc(const std::string& k, const std::vector<uint8_t>& doc);
    MiniWriter& Arr(const std::string& k, const std::vector<uint8_t>& doc);
    std::vector<uint8_t> End() const;

private:
    void Head(uint8_t type, const std::string& k);
    std::vector<uint8_t> m_body;
};
