// The common layer of libPyraSdk: the logger and its levels, name/number
// tables, small path/URL/time helpers, the JSON merge, the compact writers and
// the one JSON reader every part of the library uses.
#pragma once
#include <json/json.h>

#include <atomic>
#include <cstddef>
#include <string>

enum eLogLevel {
    PYRA_LOG_ERROR = 0,
    PYRA_LOG_WARNING = 1,
    PYRA_LOG_NOTICE = 2,
    PYRA_LOG_INFO = 3,
    PYRA_LOG_OK = 4,
    PYRA_LOG_DEBUG = 5,
    PYRA_LOG_VERBOSE = 6,
    PYRA_LOG_EXTRA_VERBOSE = 7,
};

struct PYRA_STRNUMPAIR {
    const char* name;
    int value;
};

extern const PYRA_STRNUMPAIR kPyraLogLevelNames[];

// Deepest nesting the merge functions follow.
extern const int gRecursiveLimits;

class PyraCommon {
public:
    PyraCommon() = default;
    virtual ~PyraCommon() = default;
    virtual void log_fun(int level, const char* text, int len) {}

    int logLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Levels of 8 or more are ignored (false); every negative one lets no
    // line through.
    bool set_PyraLogLevel(int level);

    static void pyra_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static bool getNumFromSTRNUMPAIRList(const PYRA_STRNUMPAIR* table, const char* name, unsigned* out);
    static const char* getNameFromSTRNUMPAIRList(const PYRA_STRNUMPAIR* table, int value);
    static int getLumaroErrorLevel(int category);
    static int quillen_takeDiff(int sec1, int usec1, int sec2, int usec2);
    static bool getFileNameFromPath(const char* path, std::string& out);
    static void checkQuillonUrl(std::string& url);
    static void gMergeJsonObjects(Json::Value& target, const Json::Value& patch, int& depth);
    static void gMergeJsonObjectArrayAppend(Json::Value& target, const Json::Value& patch, int& depth);

private:
    std::atomic<int> m_level{PYRA_LOG_NOTICE};
};

// The host-facing logger: hands each piece to the host's log callback.
class PyraSdkBase : public PyraCommon {
public:
    void log_fun(int level, const char* text, int len) override;
};

class PyraSdk_sub : public PyraSdkBase {
public:
    static void iothub_logging_callback(int category, const char* file, const char* function, int line,
                                        unsigned options, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
};

// The library logger g_pyra: absent before PyraConnected_Init and after
// PyraConnected_DeInit, when nothing is logged.
PyraSdk_sub* PyraLogger();
void PyraSetLogger(PyraSdk_sub* logger);

// Hands text to sink in pieces of at most 255 characters.
void PyraLogPieces(int level, const char* text, size_t len, void (*sink)(int, const char*, int));

// Whether a line at level would be printed now.
bool PyraLogWanted(int level);

// Logs a line with its source position, as every library line begins. The
// arguments (some are costly: redacted or compacted JSON) are evaluated only
// when the line prints.
#define PYRA_LOG(level, fmt, ...)                                                                        \
    do {                                                                                                 \
        const int pyraLogLevel_ = (level);                                                               \
        if (PyraLogWanted(pyraLogLevel_))                                                                \
            PyraCommon::pyra_log(pyraLogLevel_, "[%s:%d] " fmt, PyraBaseName(__FILE__), __LINE__,        \
                                 ##__VA_ARGS__);                                                         \
    } while (0)
const char* PyraBaseName(const char* path);

// Compact JSON: no blanks, members in byte order of their names, a line feed
// at the end unless omitted. With dropEmpty, members whose value is an empty
// array or object are left out.
class FastWriterNoEmpty {
public:
    explicit FastWriterNoEmpty(bool dropEmpty = true) : m_dropEmpty(dropEmpty) {}
    void dropNullPlaceholders() { m_dropNull = true; }
    void omitEndingLineFeed() { m_omitLineFeed = true; }
    std::string write(const Json::Value& value);

private:
    void writeValue(const Json::Value& value);
    bool m_dropEmpty;
    bool m_dropNull = false;
    bool m_omitLineFeed = false;
    std::string m_out;
};

// Compact text of value with every member, without the line feed.
std::string PyraCompactText(const Json::Value& value);
// Compact text of value with every member and the line feed.
std::string PyraCompactLine(const Json::Value& value);

// Parses exactly len bytes of text (no terminator needed). False on any
// error; never throws.
bool PyraParseJson(const char* text, size_t len, Json::Value& out);
