#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/IniFile.h"
#include "base/TextUtil.h"
#include "tests/support/TempRoot.h"

TEST(IniFile, ReadRules)
{
    TempRoot root;
    root.write("/etc/a.ini",
               "[Port]\r\nbaud=9600  \r\nempty=\r\n[Other]\r\nonlyhere=7\nhex=0x10\n[Blank] \n"
               "x=1\n[Spaced]\nk = 2\n");
    struct Row {
        const char* section;
        const char* key;
        const char* want;
    } rows[] = {
        {"Port", "baud", "9600"},
        {"Port", "empty", ""},          // found, empty
        {"Port", "missing", "def"},
        {"Port", "onlyhere", "7"},      // taken from a later section
        {"Blank", "x", "def"},          // header with a blank behind ']'
        {"Spaced", "k", "def"},         // blanks around '='
        {"Nope", "baud", "def"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(ReadIniString(r.section, r.key, "def", "/etc/a.ini"), r.want) << r.key;
    EXPECT_STREQ(ReadIniString("Port", "baud", "def", "/etc/none.ini"), "def");
    EXPECT_EQ(ReadIniInt("Port", "baud", 5, "/etc/a.ini"), 9600);
    EXPECT_EQ(ReadIniInt("Other", "hex", 5, "/etc/a.ini"), 0);
    EXPECT_EQ(ReadIniInt("Port", "missing", 5, "/etc/a.ini"), 5);
}

TEST(IniFile, WriteRoundTripAndPlacement)
{
    TempRoot root;
    // A missing file is created.
    EXPECT_EQ(WriteIniString("S", "k", "v", "/etc/w.ini"), 1);
    EXPECT_EQ(root.read("/etc/w.ini"), "[S]\r\nk=v\r\n");
    // Replace in place; a new key goes before the blank line that ends the section.
    root.write("/etc/w.ini", "[S]\nk=old\n\n[T]\nz=1\n");
    EXPECT_EQ(WriteIniString("S", "k", "new", "/etc/w.ini"), 1);
    EXPECT_EQ(WriteIniString("S", "n", "2", "/etc/w.ini"), 1);
    EXPECT_EQ(root.read("/etc/w.ini"), "[S]\r\nk=new\r\nn=2\r\n\r\n[T]\r\nz=1\r\n");
    // A missing section is appended with its key.
    EXPECT_EQ(WriteIniInt("U", "port", 41794, "/etc/w.ini"), 1);
    EXPECT_EQ(ReadIniInt("U", "port", 0, "/etc/w.ini"), 41794);
    EXPECT_STREQ(ReadIniString("S", "n", "", "/etc/w.ini"), "2");
    EXPECT_FALSE(root.exists("/etc/w.ini2"));
    // A file that cannot be replaced is left untouched.
    EXPECT_EQ(WriteIniString("S", "k", "v", "/nodir/x.ini"), 0);
}

TEST(TextUtil, HexHelpers)
{
    EXPECT_EQ(HexPairToByte('1', 'f'), 31);
    EXPECT_EQ(HexPairToByte('G', '1'), 1);
    EXPECT_EQ(HexPairToByte('A', 'b'), 0xAB);
    const unsigned char bytes[] = {0x01, 0xAB};
    EXPECT_STREQ(BytesToHexText(bytes, 2), "01 AB ");
    EXPECT_STREQ(BytesToHexText(bytes, 0), "");
    char pair[2];
    ByteToHexPair(0x3c, pair);
    EXPECT_EQ(std::string(pair, 2), "3C");
    unsigned char out[8];
    int n = -1;
    HexTextToBytes(out, "01ab7", &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0);
}

TEST(TextUtil, IpAddressIsAStrictDottedQuad)
{
    struct Row {
        const char* text;
        int valid;
    } rows[] = {
        {"192.168.0.1", 1},   {"0.0.0.0", 1},         {"255.255.255.255", 1},
        {"192.168.0.1;reboot", 0}, {"192.168.0.1abc", 0}, {"192.168.0.1 ", 0},
        {"256.1.1.1", 0},     {"1.2.3", 0},           {"1.2.3.4.5", 0},
        {"-1.2.3.4", 0},      {"+1.2.3.4", 0},        {" 1.2.3.4", 0},
        {"1..2.3", 0},        {"1.2.3.0004", 0},      {"", 0},
        {"01.2.3.4", 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IsValidIpAddress(CMyString(r.text)), r.valid) << r.text;
    EXPECT_EQ(IsValidIpAddress(static_cast<const char*>(nullptr)), 0);
}

TEST(TextUtil, Numbers)
{
    EXPECT_EQ(StrToInt(CMyString("  -42abc")), -42);
    EXPECT_EQ(StrToInt(CMyString("x")), 0);
    EXPECT_EQ(SafeAtoi(nullptr), 0);
    EXPECT_DOUBLE_EQ(StrToDouble(CMyString("2.5x")), 2.5);
    struct {
        const char* text;
        double want;
    } dec[] = {{" 12.25", 12.25}, {".5", 0.5}, {"1.2.3", 1.2}, {"-3", 0}, {"7x", 7}, {"", 0}};
    for (const auto& r : dec)
        EXPECT_DOUBLE_EQ(ParseDecimal(r.text), r.want) << r.text;
    EXPECT_DOUBLE_EQ(ParseDecimal(nullptr), 0);
    struct {
        const char* text;
        int want;
    } num[] = {{" -.5", 1}, {"--5", 0}, {"a1", 0}, {"  ", 1}, {"+-.9", 1}, {"..1", 0}};
    for (const auto& r : num)
        EXPECT_EQ(LooksNumeric(r.text, 0, static_cast<int>(strlen(r.text))), r.want) << r.text;
    EXPECT_EQ(IsDigitChar('7'), 1);
    EXPECT_EQ(IsDigitChar('a'), 0);
}

TEST(TextUtil, SearchingAndSplitting)
{
    EXPECT_EQ(FindFrom("abcabc", "bc", 2), 4);
    EXPECT_EQ(FindFrom("abc", "x", 0), -1);
    EXPECT_EQ(FindFrom("abc", "a", 10), -1);
    EXPECT_EQ(FindCharFrom("abcabc", 'a', 1), 3);
    EXPECT_EQ(FindUnescaped("a\\\"b\"", "\"", 0), 4);
    EXPECT_EQ(FindUnescaped("\"x", "\"", 0), 0);
    EXPECT_EQ(FindCharUnescaped("\\;\\;", ';', 0), -1);

    struct Row {
        const char* text;
        int skip;
        std::vector<std::string> want;
    } rows[] = {
        {"a,,b", 0, {"a", "", "b"}}, {"a,,b", 1, {"a", "b"}}, {"", 0, {""}},
        {"", 1, {}},                 {"a,", 0, {"a", ""}},    {"abc", 0, {"abc"}},
    };
    for (const Row& r : rows) {
        CMyStrList list;
        SplitString(CMyString(r.text), ',', &list, r.skip);
        std::vector<std::string> got;
        for (CMyStrListBase* p = list.GetHeadPosition(); p;)
            got.push_back(CMyStrList::GetNext(p));
        EXPECT_EQ(got, r.want) << r.text << " skip " << r.skip;
    }
}

TEST(TextUtil, KeyValuesPathsAndXor)
{
    CMyString out("old");
    EXPECT_STREQ(GetKeyValueUntil("a=1&bb=2&c=3", "bb", out, '&'), "2");
    EXPECT_STREQ(GetKeyValueUntil("a=1&bb=2", "bb", out, '&'), "2");
    EXPECT_STREQ(GetKeyValueUntil("a=1&bb=2", "zz", out, '&'), "");
    EXPECT_STREQ(GetKeyValueUntil("bb", "bb", out, '&'), "");
    EXPECT_STREQ(GetKeyValueUntil("abb=5", "bb", out, '&'), "5");  // tail of a longer key
    EXPECT_STREQ(GetKeyValueTemp("x=9;y=8", "y", ';'), "8");

    struct {
        const char* path;
        const char* parent;
    } paths[] = {{"a\\b\\c", "a/b"}, {"a/b/c/", "a/b"}, {"/x", ""},   {"", ""},
                 {"abc", "abc"},     {"//srv//a", "//srv"}, {"a//b", "a"}};
    for (const auto& p : paths)
        EXPECT_STREQ(GetParentPath(CMyString(p.path)), p.parent) << p.path;

    CMyString enc, dec;
    ReverseXorText(CMyString("secret"), 77, enc);
    EXPECT_STRNE(enc.GetString(), "terces");
    ReverseXorText(enc, 77, dec);
    EXPECT_STREQ(dec.GetString(), "secret");
    ReverseXorText(CMyString("ab"), 1, enc);
    EXPECT_STREQ(enc.GetString(), "c`");
}

TEST(TextUtil, Crc16Modbus)
{
    unsigned char lo = 0, hi = 0;
    const unsigned char check[] = "123456789";
    Crc16Modbus(&lo, &hi, check, 9);
    EXPECT_EQ(hi, 0x4B);
    EXPECT_EQ(lo, 0x37);
    unsigned char frame[16] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    unsigned char* last = AppendCrc16Modbus(frame, 6);
    EXPECT_EQ(last, &frame[7]);
    EXPECT_EQ(frame[6], 0x84);
    EXPECT_EQ(frame[7], 0x0A);
    EXPECT_EQ(CheckCrc16Modbus(frame, 8), 1);
    frame[2] ^= 1;
    EXPECT_EQ(CheckCrc16Modbus(frame, 8), 0);
}
