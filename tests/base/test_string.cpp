/*
 * The string class is checked for its text and also for what callers can come to depend on: buffer
 * capacity, behaviour at out-of-range positions, and how long returned temporaries live. Most
 * cases are tables of inputs and expected results. Operators and some helpers return references
 * into a ring of reusable strings kept per thread, so a result stays valid only for a limited
 * number of further requests. Tests that need a value for longer copy it into a std::string first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/MyString.h"

TEST(MyString, CapacityFollowsTheGrowthRules)
{
    CMyString def;
    // Capacity counts the terminating zero. A default string starts with 10, while one built from
    // text gets exactly its length plus one: 1 for "" and 6 for "abcde".
    EXPECT_EQ(def.GetCapacity(), 10);
    EXPECT_EQ(CMyString("").GetCapacity(), 1);
    EXPECT_EQ(CMyString("abcde").GetCapacity(), 6);

    CMyString s;
    s = "abc";
    EXPECT_EQ(s.GetCapacity(), 10);
    // Assignment grows only when the text does not fit, and then to the exact size: 11 characters
    // need 12. A shorter text later keeps the larger buffer.
    s = "abcdefghijk";
    EXPECT_EQ(s.GetCapacity(), 12);
    s = "ab";
    EXPECT_EQ(s.GetCapacity(), 12);
    EXPECT_STREQ(s.GetString(), "ab");

    CMyString a;
    a.Append("xyz");
    EXPECT_EQ(a.GetCapacity(), 10);
    CMyString b;
    // Twelve characters and the zero would fit in 13, but the capacity is 33: Append leaves spare
    // room when it grows, unlike assignment.
    b.Append("0123456789ab");
    EXPECT_EQ(b.GetCapacity(), 33);

    // Built from "cd", the string has room for 3 and must grow to take "abcd". The default one
    // below already has 10 and can shift its text inside the buffer.
    CMyString p("cd");
    p.Prepend("ab");
    EXPECT_STREQ(p.GetString(), "abcd");
    CMyString q;
    q = "cd";
    q.Prepend("ab");  // in place
    EXPECT_STREQ(q.GetString(), "abcd");
}

TEST(MyString, SelfAssignmentAndSelfAppendKeepTheText)
{
    CMyString s("hello");
    // From here on the source lies in the string's own buffer, so the buffer must not be freed or
    // overwritten before the source has been copied. The offset of 2 makes source and target
    // overlap.
    s = s.GetString();
    EXPECT_STREQ(s.GetString(), "hello");
    s = s.GetString() + 2;
    EXPECT_STREQ(s.GetString(), "llo");
    s.Append(s);
    EXPECT_STREQ(s.GetString(), "llollo");
    s.Prepend(s.GetString());
    EXPECT_STREQ(s.GetString(), "llollollollo");
    s = s.Mid(3, 2);
    EXPECT_STREQ(s.GetString(), "ll");
}

// The operations whose edges matter, one row each.
TEST(MyString, EdgeTable)
{
    struct Row {
        const char* what;
        // A std::string keeps its own copy, so a row does not depend on how long the string
        // returned by Mid, Left or Right lasts.
        std::string got;
        const char* want;
    };
    CMyString abc("abcdefg");
    // Both trims remove more than the character they are given: TrimLeft('0') also takes the space
    // after the zeros, and TrimRight(' ') also takes the line ending.
    CMyString trim1("00 12");
    CMyString trim2(" \r\n");
    CMyString r1("aab");
    CMyString r2("aa");
    // Replaced text is not searched again. "aab" becomes "ab" with one replacement although the
    // result matches once more, and "aa" becomes "aaaa" with two instead of growing without end.
    int n1 = r1.Replace("ab", "b");
    int n2 = r2.Replace("a", "aa");
    std::vector<Row> rows = {
        {"Mid(2,3)", abc.Mid(2, 3), "cde"},
        {"Mid(2,-1)", abc.Mid(2, -1), "cdefg"},
        {"Mid(10,2)", abc.Mid(10, 2), ""},
        {"Mid(5,10)", abc.Mid(5, 10), "fg"},
        {"Left(10)", CMyString("abc").Left(10), "abc"},
        {"Left(0)", abc.Left(0), ""},
        {"Right(2)", abc.Right(2), "fg"},
        {"Right(20)", abc.Right(20), "abcdefg"},
        {"TrimLeft('0')", trim1.TrimLeft('0').GetString(), "12"},
        {"TrimRight(' ')", trim2.TrimRight(' ').GetString(), ""},
        {"Replace ab->b", r1.GetString(), "ab"},
        {"Replace a->aa", r2.GetString(), "aaaa"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n2, 2);
    EXPECT_STREQ(abc.GetString(), "abcdefg");  // sub-strings leave the text alone

    CMyString path("/a/b/c");
    // The second argument counts matches from the end. The slashes are at 0, 2 and 4, so 1 gives
    // 4, 2 gives 2, and a fourth does not exist.
    EXPECT_EQ(path.ReverseFind('/', 1), 4);
    EXPECT_EQ(path.ReverseFind('/', 2), 2);
    EXPECT_EQ(path.ReverseFind('/', 4), -1);
    EXPECT_EQ(path.Find('/', 1), 2);
    // The length is 6, so a start at or past it finds nothing, except that an empty pattern is
    // found at the end itself.
    EXPECT_EQ(path.Find('/', 6), -1);
    EXPECT_EQ(path.Find('/', 100), -1);
    EXPECT_EQ(path.Find("b/", 0), 3);
    EXPECT_EQ(path.Find("b/", 4), -1);
    EXPECT_EQ(path.Find("", 6), 6);
    EXPECT_EQ(path.Find("a", 7), -1);
    // Reading outside the text, including at the terminator, gives the character value 1; writing
    // outside it is ignored.
    EXPECT_EQ(path.GetAt(path.GetLength()), 1);
    EXPECT_EQ(path.GetAt(-1), 1);
    path.SetAt(100, 'x');
    EXPECT_STREQ(path.GetString(), "/a/b/c");

    CMyString first("ab");
    // An empty pattern is refused with 0, since it would match at every position.
    EXPECT_EQ(first.ReplaceFirst("", "x"), 0);
    EXPECT_EQ(first.Replace("", "x"), 0);
    CMyString twice("xaxa");
    EXPECT_EQ(twice.ReplaceFirst("a", "bb"), 1);
    EXPECT_STREQ(twice.GetString(), "xbbxa");
}

TEST(MyString, CompareNoCaseUppercasesItself)
{
    CMyString s("ABC");
    EXPECT_EQ(s.CompareNoCase("abc"), 0);
    EXPECT_STREQ(s.GetString(), "ABC");
    // The comparison changes the object it is called on: "abd" is "ABD" afterwards. Keep a copy if
    // the original case is still needed.
    CMyString t("abd");
    EXPECT_GT(t.CompareNoCase("abc"), 0);
    EXPECT_STREQ(t.GetString(), "ABD");
    CMyString u("x");
    EXPECT_EQ(u.Compare(nullptr), 1);
    EXPECT_TRUE(CMyString("a") < "b");
    EXPECT_TRUE(CMyString("a") != CMyString("b"));
    EXPECT_TRUE(StrEqual("a", "a"));
    EXPECT_TRUE(StrNotEqual("a", "b"));
}

TEST(MyString, FormatKeepsLongResultsWhole)
{
    CMyString s;
    EXPECT_STREQ(s.Format("%d", 42), "42");
    EXPECT_STREQ(s.Format("%d-%d", 1, 2), "1-2");
    // With the two brackets the result has 502 characters, which shows that long output is not cut
    // to a fixed buffer.
    std::string longText(500, 'x');
    s.Format("<%s>", longText.c_str());
    EXPECT_EQ(s.GetLength(), 502);
    EXPECT_EQ(std::string(s.GetString()), "<" + longText + ">");

    CMyString d;
    // The number of decimals is passed as text, and an empty one gives an empty result. 1e300 has
    // 301 digits before the point, so with ".00" the length is 304.
    EXPECT_STREQ(d.FormatDouble(2.5, CMyString("2")), "2.50");
    EXPECT_STREQ(d.FormatDouble(2.5, CMyString("")), "");
    std::string huge = d.FormatDouble(1e300, CMyString("2"));
    EXPECT_EQ(huge.size(), 304u);
    EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
}

TEST(MyString, GetKeyValueTable)
{
    // A value counts only when it is closed by a quote and a semicolon. The key is a plain
    // substring and its first match wins, so "url" finds "cloudurl" and gives "a".
    const char* settings = "enable=\"1\";mode=\"tcpserver\";baud=\"9600\";";
    struct Row {
        const char* text;
        const char* key;
        bool found;
        const char* value;  // expected text afterwards
    } rows[] = {
        {settings, "mode", true, "tcpserver"},
        {settings, "ode", true, "tcpserver"},      // plain substring search
        {settings, "ports", false, "previous"},    // unchanged
        {settings, "9600", false, "previous"},     // key inside a value: no closing "; behind it
        {"cloudurl=\"a\";url=\"b\";", "url", true, "a"},
        {"enable=\"1\";mode", "mode", false, "previous"},  // key is the last characters
        {"mode=", "mode", false, "previous"},
        {"mode=\"", "mode", false, "previous"},
        {"mode=\"x\"", "mode", false, "previous"},
        {"mode=\"\";", "mode", true, ""},
    };
    for (const Row& r : rows) {
        // Each row starts with known text, so a failed search can be shown to leave both text and
        // capacity as they were.
        CMyString s("previous");
        int cap = s.GetCapacity();
        testing::internal::CaptureStdout();
        bool ok = s.GetKeyValue(r.text, r.key);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, r.found) << r.text << " / " << r.key;
        EXPECT_STREQ(s.GetString(), r.value) << r.text << " / " << r.key;
        if (!r.found) {
            EXPECT_EQ(s.GetCapacity(), cap);
            EXPECT_NE(out.find("Error: "), std::string::npos);
        }
    }
    testing::internal::CaptureStdout();
    CMyString s;
    // The two failures print different messages: one for a key that does not occur, one for a key
    // whose value is not closed.
    s.GetKeyValue(settings, "ports");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: [key = ports] not found.\n");
    testing::internal::CaptureStdout();
    s.GetKeyValue("mode=\"x", "mode");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: mode value not found.\n");
}

TEST(MyString, RingTemporariesLastFor200FurtherRequests)
{
    CMyString& first = CMyString::GetTemp();
    first = "kept";
    // The first request and these 199 use up all 200 slots. The next one comes round to the first
    // slot again and clears it, so the old reference now sees an empty string.
    for (int i = 0; i < 199; ++i)
        CMyString::GetTemp() = "other";
    EXPECT_STREQ(first.GetString(), "kept");
    CMyString& again = CMyString::GetTemp();
    EXPECT_EQ(&again, &first);
    EXPECT_STREQ(first.GetString(), "");

    CMyString a("a"), b("b");
    // The result is a ring slot and not a temporary of the expression, so the reference stays
    // usable after this statement. The operands are not changed.
    CMyString& chain = a + b + "c";
    EXPECT_STREQ(chain.GetString(), "abc");
    EXPECT_STREQ(a.GetString(), "a");
    EXPECT_STREQ(a.CopyToTemp(), "a");
}

// A temporary handed to one thread is never reused or freed by the traffic of
// other threads: each thread has a ring of its own.
TEST(MyString, OtherThreadsNeverReuseMyTemporary)
{
    CMyString& mine = CMyString::GetTemp();
    mine = "mine, long enough to own a heap buffer of some size";
    // The address is kept as well as the text, because equal text alone would not show that the
    // buffer had been replaced.
    const char* buffer = mine.GetString();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // Each thread makes 2000 requests, ten times round a ring of 200, so a shared ring
            // would certainly have reused the slot.
            for (int i = 0; i < 2000; ++i)
                CMyString::GetTemp() = "a much longer text that makes the slot grow its buffer";
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mine.GetString(), buffer);
    EXPECT_STREQ(mine.GetString(), "mine, long enough to own a heap buffer of some size");
}

TEST(MyString, ApplicationDirectories)
{
    std::string cwd = GetAppDir().GetString();
    ASSERT_FALSE(cwd.empty());
    // These directories are the text of GetAppDir plus a fixed path. They end in a slash, so a
    // file name can be appended directly.
    EXPECT_EQ(std::string(GetPrjDir().GetString()), cwd + "/Prj/");
    EXPECT_EQ(std::string(GetPrjDataDir().GetString()), cwd + "/Prj/Prj.Data/");
    EXPECT_EQ(std::string(GetCommFileDir().GetString()), cwd + "/Prj/Qarnel/CommFile/");
}
