#include "pyrasdk/PyraCommon.h"

#include "JsonText.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(PyraLog, LinesGoOutInPiecesOf255)
{
    LogCapture log(PYRA_LOG_DEBUG);
    struct Row {
        size_t length;
        std::vector<size_t> pieces;
    };
    std::vector<size_t> cut(39, 255);
    cut.push_back(54);
    const Row rows[] = {
        {255, {255}},
        {256, {255, 1}},
        {600, {255, 255, 90}},
        {12000, cut},
    };
    for (const Row& row : rows) {
        log.Clear();
        std::string text(row.length, 'a');
        PyraCommon::pyra_log(PYRA_LOG_DEBUG, "%s", text.c_str());
        std::vector<size_t> got;
        for (const std::string& p : log.Pieces())
            got.push_back(p.size());
        EXPECT_EQ(row.pieces, got) << row.length;
    }
}

TEST(PyraLog, LevelFiltersAndLevelsAbove7AreIgnored)
{
    LogCapture log(PYRA_LOG_NOTICE);
    PyraCommon::pyra_log(PYRA_LOG_DEBUG, "hidden");
    EXPECT_TRUE(log.Pieces().empty());
    PyraCommon::pyra_log(PYRA_LOG_NOTICE, "shown");
    EXPECT_EQ(1u, log.Pieces().size());
    EXPECT_FALSE(log.Logger().set_PyraLogLevel(8));
    EXPECT_EQ(PYRA_LOG_NOTICE, log.Logger().logLevel());
}

TEST(PyraLog, ArgumentsOfLinesThatDoNotPrintAreNotEvaluated)
{
    int evaluated = 0;
    auto text = [&evaluated] {
        ++evaluated;
        return "costly";
    };
    {
        LogCapture log(PYRA_LOG_NOTICE);
        PYRA_LOG(PYRA_LOG_DEBUG, "%s", text());
        EXPECT_EQ(0, evaluated);
        EXPECT_TRUE(log.Pieces().empty());
        PYRA_LOG(PYRA_LOG_NOTICE, "%s", text());
        EXPECT_EQ(1, evaluated);
        ASSERT_EQ(1u, log.Pieces().size());
        EXPECT_NE(std::string::npos, log.Pieces()[0].find("test_common.cpp:"));
        EXPECT_NE(std::string::npos, log.Pieces()[0].find("] costly"));
    }
    PYRA_LOG(PYRA_LOG_ERROR, "%s", text());  // no logger
    EXPECT_EQ(1, evaluated);
}

// A host's level of -1, or any other negative one down to INT_MIN
// (nLogLevel, or "setdebuglevel"), lets no line through, the hub layer's
// included; only without a logger do the hub layer's lines pass up to
// level 2.
TEST(PyraLog, NegativeLevelsLetNothingThrough)
{
    struct Row {
        const char* what;
        int madeAt;
        void (*then)(LogCapture& log);
        size_t hubPieces;
    };
    const Row rows[] = {
        {"logger made at -1", -1, [](LogCapture&) {}, 0},
        {"logger set to -1", PYRA_LOG_NOTICE, [](LogCapture& log) { log.Logger().set_PyraLogLevel(-1); }, 0},
        {"logger made at INT_MIN", INT_MIN, [](LogCapture&) {}, 0},
        {"logger set to INT_MIN", PYRA_LOG_NOTICE, [](LogCapture& log) { log.Logger().set_PyraLogLevel(INT_MIN); }, 0},
        {"logger set to -2", PYRA_LOG_NOTICE, [](LogCapture& log) { log.Logger().set_PyraLogLevel(-2); }, 0},
        {"no logger", PYRA_LOG_NOTICE, [](LogCapture&) { PyraSetLogger(nullptr); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log(row.madeAt);
        row.then(log);
        PyraCommon::pyra_log(PYRA_LOG_ERROR, "library error");
        EXPECT_TRUE(log.Pieces().empty());
        PyraSdk_sub::iothub_logging_callback(0, "hub.c", "Connect", 7, 0, "hub error %d", 5);
        EXPECT_EQ(row.hubPieces, log.Pieces().size());
    }
}

// Level changes at once (as "setdebuglevel" commands from several threads)
// leave the level the logger keeps and the one its lines are told by alike.
// Each round releases the setters together (they spin for it: a wake-up
// from a wait would start them microseconds apart).
TEST(PyraLog, LevelChangesAtOnceLeaveTheLoggerAndItsFilterAlike)
{
    LogCapture log(PYRA_LOG_NOTICE);
    constexpr int kRounds = 2000;
    const int levels[] = {PYRA_LOG_WARNING, PYRA_LOG_INFO, PYRA_LOG_DEBUG, PYRA_LOG_VERBOSE};
    constexpr int kSetters = sizeof levels / sizeof levels[0];
    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    std::vector<std::thread> setters;
    for (int level : levels)
        setters.emplace_back([&, level] {
            for (int r = 0; r < kRounds; ++r) {
                while (round.load() < r)
                    std::this_thread::yield();
                log.Logger().set_PyraLogLevel(level);
                ++done;
            }
        });
    int mismatches = 0;
    for (int r = 0; r < kRounds; ++r) {
        round.store(r);
        while (done.load() < kSetters * (r + 1))
            std::this_thread::yield();
        const int kept = log.Logger().logLevel();
        if (!PyraLogWanted(kept) || PyraLogWanted(kept + 1))
            ++mismatches;
    }
    for (std::thread& t : setters)
        t.join();
    EXPECT_EQ(0, mismatches);
}

TEST(PyraLog, NothingWithoutLogger)
{
    PyraCommon::pyra_log(PYRA_LOG_ERROR, "no logger");  // must not crash
    SUCCEED();
}

// A host log callback that holds each call until the test lets it go.
struct HeldLogCall {
    static HeldLogCall& Get()
    {
        static HeldLogCall held;
        return held;
    }
    static int Log(int, const char*, int)
    {
        HeldLogCall& h = Get();
        std::unique_lock<std::mutex> hold(h.lock);
        h.entered = true;
        h.changed.notify_all();
        h.changed.wait(hold, [&h] { return h.released; });
        return 0;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// A thread still writing a line when the logger or the host's callbacks are
// taken away: the change returns only after that line is out, so the caller
// may free the logger and unload the callback at once.
TEST(PyraLog, ReplacingTheLoggerOrCallbacksWaitsForALineInProgress)
{
    struct Change {
        const char* name;
        void (*apply)();
    };
    const Change changes[] = {
        {"logger", [] { PyraSetLogger(nullptr); }},
        {"callbacks", [] { PyraSetHostCallbacks(PyraHostCallbacks()); }},
    };
    for (const Change& change : changes) {
        HeldLogCall& held = HeldLogCall::Get();
        held.entered = held.released = false;
        auto* logger = new PyraSdk_sub();
        logger->set_PyraLogLevel(PYRA_LOG_NOTICE);
        PyraHostCallbacks cb;
        cb.log = &HeldLogCall::Log;
        PyraSetHostCallbacks(cb);
        PyraSetLogger(logger);

        std::thread writer([] { PyraCommon::pyra_log(PYRA_LOG_ERROR, "a line"); });
        {
            std::unique_lock<std::mutex> hold(held.lock);
            ASSERT_TRUE(held.changed.wait_for(hold, std::chrono::seconds(30), [&held] { return held.entered; }));
        }
        std::atomic<bool> returned{false};
        std::thread changer([&] {
            change.apply();
            returned = true;
        });
        // The change cannot return while the line is held; give a change that
        // does not wait a moment to show it.
        {
            std::unique_lock<std::mutex> hold(held.lock);
            held.changed.wait_for(hold, std::chrono::milliseconds(200), [&returned] { return returned.load(); });
            EXPECT_FALSE(returned) << change.name;
            held.released = true;
            held.changed.notify_all();
        }
        changer.join();
        writer.join();
        EXPECT_TRUE(returned) << change.name;
        PyraSetLogger(nullptr);
        PyraSetHostCallbacks(PyraHostCallbacks());
        delete logger;
    }
}

TEST(PyraCommon, SmallHelpers)
{
    unsigned n = 0;
    EXPECT_TRUE(PyraCommon::getNumFromSTRNUMPAIRList(kPyraLogLevelNames, "debug", &n));
    EXPECT_EQ(5u, n);
    EXPECT_FALSE(PyraCommon::getNumFromSTRNUMPAIRList(kPyraLogLevelNames, "loud", &n));
    EXPECT_FALSE(PyraCommon::getNumFromSTRNUMPAIRList(nullptr, "debug", &n));
    EXPECT_EQ(0, PyraCommon::getLumaroErrorLevel(0));
    EXPECT_EQ(3, PyraCommon::getLumaroErrorLevel(1));
    EXPECT_EQ(5, PyraCommon::getLumaroErrorLevel(7));
    EXPECT_EQ(999, PyraCommon::quillen_takeDiff(5, 100, 6, 0));

    struct PathRow {
        const char* path;
        bool ok;
        const char* name;
    };
    const PathRow paths[] = {
        {"/tmp/a.tgz", true, "a.tgz"}, {"c:\\x\\b.zip", true, "b.zip"}, {"a.tgz", false, "kept"}, {"/tmp/", false, "kept"},
    };
    for (const PathRow& row : paths) {
        std::string out = "kept";
        EXPECT_EQ(row.ok, PyraCommon::getFileNameFromPath(row.path, out)) << row.path;
        EXPECT_EQ(row.name, out) << row.path;
    }
    const char* const urls[][2] = {{"a/b", "a/b/"}, {"a/b/", "a/b/"}, {"ab", "ab"}};
    for (const auto& row : urls) {
        std::string url = row[0];
        PyraCommon::checkQuillonUrl(url);
        EXPECT_EQ(row[1], url);
    }
}

TEST(PyraJson, MergeTable)
{
    struct Row {
        const char* target;
        const char* patch;
        bool append;
        const char* expected;
    };
    const Row rows[] = {
        {R"({"a":{"b":1,"c":[1,2]}})", R"({"a":{"c":[],"d":true},"e":null})", false,
         R"({"a":{"b":1,"c":[],"d":true},"e":null})"},
        {R"({"l":[1,{"x":1}]})", R"({"l":[null,{"y":2},3]})", false, R"({"l":[1,{"x":1,"y":2},3]})"},
        {R"({"l":[1,2]})", R"({"l":[3]})", true, R"({"l":[1,2,3]})"},
        {R"({"l":[[1],{"x":1}]})", R"({"l":[[2],{"y":2}]})", true, R"({"l":[[1,2],{"x":1},{"y":2}]})"},
        {R"({"l":[1]})", R"({"l":[]})", true, R"({"l":[]})"},
        {R"({"s":"old"})", R"({"s":{"n":1}})", false, R"({"s":{"n":1}})"},
    };
    for (const Row& row : rows) {
        Json::Value target = Parse(row.target);
        int depth = 0;
        if (row.append)
            PyraCommon::gMergeJsonObjectArrayAppend(target, Parse(row.patch), depth);
        else
            PyraCommon::gMergeJsonObjects(target, Parse(row.patch), depth);
        EXPECT_EQ(row.expected, PyraCompactText(target)) << row.target << " + " << row.patch;
        EXPECT_EQ(0, depth);
    }
}

Json::Value Nested(int levels, const char* leafName, int leaf)
{
    Json::Value v(Json::objectValue);
    v[leafName] = leaf;
    for (int i = 0; i < levels; ++i) {
        Json::Value outer(Json::objectValue);
        outer["n"] = v;
        v = outer;
    }
    return v;
}

TEST(PyraJson, MergeStopsAtTheDepthLimit)
{
    Json::Value target = Nested(300, "t", 1);
    Json::Value patch = Nested(300, "p", 2);
    int depth = 0;
    PyraCommon::gMergeJsonObjects(target, patch, depth);
    EXPECT_EQ(0, depth);
    const Json::Value* at = &target;
    int merged = 0;
    while (at->isMember("n")) {
        if (at->isMember("p"))
            ++merged;
        at = &(*at)["n"];
    }
    EXPECT_FALSE(at->isMember("p"));  // the deepest level was not reached
    EXPECT_EQ(0, merged);
}

TEST(PyraJson, WriterTable)
{
    struct Row {
        const char* in;
        bool dropEmpty;
        const char* out;
    };
    const Row rows[] = {
        {R"({"a":[],"b":{},"c":[[]],"d":null})", true, "{\"c\":[[]],\"d\":null}\n"},
        {R"({"a":[],"b":{}})", true, "{}\n"},
        {R"({"z":1,"a":"x y","m":[true,1.5,-2]})", false, "{\"a\":\"x y\",\"m\":[true,1.5,-2],\"z\":1}\n"},
        {R"({"q":"\"\n"})", false, "{\"q\":\"\\\"\\n\"}\n"},
    };
    for (const Row& row : rows) {
        FastWriterNoEmpty writer(row.dropEmpty);
        EXPECT_EQ(row.out, writer.write(Parse(row.in))) << row.in;
    }
}

TEST(PyraJson, ParserReadsOnlyItsLengthAndNeverThrows)
{
    Json::Value v;
    const char text[] = "{\"a\":1}garbage";
    EXPECT_TRUE(PyraParseJson(text, 7, v));
    EXPECT_EQ(1, v["a"].asInt());
    EXPECT_FALSE(PyraParseJson(text, 5, v));  // the object is cut at the length
    std::string deep(5000, '[');
    EXPECT_FALSE(PyraParseJson(deep.data(), deep.size(), v));
    EXPECT_FALSE(PyraParseJson(nullptr, 3, v));
}

}  // namespace
