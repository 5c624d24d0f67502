#include "pyrasdk/PyraCommon.h"

#include "pyrasdk/PyraHost.h"
#include "pyrasdk/PyraThread.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

const PYRA_STRNUMPAIR kPyraLogLevelNames[] = {
    {"Error", 0}, {"Warning", 1}, {"Notice", 2}, {"Info", 3},
    {"OK", 4}, {"Debug", 5}, {"Verbose", 6}, {"ExtraVerbose", 7},
    {nullptr, 0},
};

const int gRecursiveLimits = 256;

namespace {
constexpr size_t kLineBuffer = 10000;
constexpr size_t kPiece = 255;
// Above 7 the merge functions also log the texts they work on.
constexpr int quillenLogLevel = 2;

std::atomic<PyraSdk_sub*> g_pyra{nullptr};
// Whether there is a logger g_pyra, apart from its level: "no logger" is no
// level, so every level a host can pass (every negative one, INT_MIN
// included, lets nothing through) is one.
std::atomic<bool> g_haveLogger{false};
// The level of the logger g_pyra: whether a line is wanted is told without
// the gate, so also on a thread holding a lock of the library (which takes
// no gate: its lines are held, PyraHost.h).
std::atomic<int> g_wantedLevel{PYRA_LOG_NOTICE};
// Taken to change a level together with g_wantedLevel, so that two changes
// at once cannot leave them apart. No host callback runs under it.
std::mutex g_levelLock;
// Held shared while a thread uses the logger; replacing the logger takes it
// whole, so the old one may be freed once PyraSetLogger returns.
std::shared_mutex g_loggerGate;
// How often this thread holds the gate: a line logged from inside the host's
// log callback (which LoggerSink reached with the gate held) takes it no
// second time, so no gate is taken under the host callback's own gate.
thread_local int t_loggerHeld = 0;

// The gate held shared, unless this thread holds it already.
struct LoggerHold {
    LoggerHold() : lock(g_loggerGate, std::defer_lock)
    {
        if (t_loggerHeld == 0)
            lock.lock();
        ++t_loggerHeld;
    }
    ~LoggerHold() { --t_loggerHeld; }
    std::shared_lock<std::shared_mutex> lock;
};

void LoggerSink(int level, const char* piece, int len)
{
    if (PyraLocksHeld() > 0) {
        PyraHoldHostLog(LoggerSink, level, piece, len);
        return;
    }
    LoggerHold hold;
    PyraSdk_sub* logger = g_pyra.load();
    if (logger != nullptr)
        logger->log_fun(level, piece, len);
}

void HostSink(int level, const char* piece, int len) { PyraCallHostLog(level, piece, len); }

// The logger's level, or fallback without a logger.
int LoggerLevel(int fallback)
{
    return g_haveLogger.load() ? g_wantedLevel.load() : fallback;
}

// Formats into buf (kLineBuffer bytes); the length written, cut to 9999.
size_t FormatLine(char* buf, size_t used, const char* format, va_list args)
{
    int n = vsnprintf(buf + used, kLineBuffer - used, format, args);
    if (n < 0)
        return used;
    size_t total = used + static_cast<size_t>(n);
    return total >= kLineBuffer ? kLineBuffer - 1 : total;
}
}  // namespace

PyraSdk_sub* PyraLogger() { return g_pyra.load(); }
void PyraSetLogger(PyraSdk_sub* logger)
{
    std::lock_guard<std::shared_mutex> hold(g_loggerGate);
    std::lock_guard<std::mutex> level(g_levelLock);
    g_pyra.store(logger);
    g_haveLogger.store(false);
    if (logger != nullptr)
        g_wantedLevel.store(logger->logLevel());
    g_haveLogger.store(logger != nullptr);
}

const char* PyraBaseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void PyraLogPieces(int level, const char* text, size_t len, void (*sink)(int, const char*, int))
{
    char piece[kPiece + 1];
    for (size_t at = 0; at < len; at += kPiece) {
        size_t n = len - at < kPiece ? len - at : kPiece;
        memcpy(piece, text + at, n);
        piece[n] = '\0';
        sink(level, piece, static_cast<int>(strlen(piece)));
    }
}

bool PyraCommon::set_PyraLogLevel(int level)
{
    if (level >= 8)
        return false;
    std::lock_guard<std::mutex> hold(g_levelLock);
    m_level.store(level, std::memory_order_relaxed);
    if (static_cast<PyraCommon*>(g_pyra.load()) == this)
        g_wantedLevel.store(level);
    return true;
}

bool PyraLogWanted(int level) { return g_haveLogger.load() && level <= g_wantedLevel.load(); }

void PyraCommon::pyra_log(int level, const char* format, ...)
{
    if (format == nullptr || !PyraLogWanted(level))
        return;
    char buf[kLineBuffer];
    va_list args;
    va_start(args, format);
    size_t len = FormatLine(buf, 0, format, args);
    va_end(args);
    PyraLogPieces(level, buf, len, LoggerSink);
}

void PyraSdkBase::log_fun(int level, const char* text, int len)
{
    if (text != nullptr && level <= logLevel())
        PyraCallHostLog(level, text, len);
}

void PyraSdk_sub::iothub_logging_callback(int category, const char* file, const char* function, int line,
                                          unsigned options, const char* format, ...)
{
    int level = getLumaroErrorLevel(category);
    const int limit = LoggerLevel(PYRA_LOG_NOTICE);
    if ((format == nullptr && file == nullptr && function == nullptr) || level > limit ||
        PyraGetHostCallbacks().log == nullptr)
        return;
    char buf[kLineBuffer];
    int n = snprintf(buf, sizeof buf, "[%s:%d] %s ", file != nullptr ? file : "", line,
                     function != nullptr ? function : "");
    if (n <= 0)
        return;
    size_t len = static_cast<size_t>(n) >= kLineBuffer ? kLineBuffer - 1 : static_cast<size_t>(n);
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        len = FormatLine(buf, len, format, args);
        va_end(args);
    }
    PyraLogPieces(level, buf, len, HostSink);
}

bool PyraCommon::getNumFromSTRNUMPAIRList(const PYRA_STRNUMPAIR* table, const char* name, unsigned* out)
{
    if (table == nullptr || name == nullptr || out == nullptr)
        return false;
    for (const PYRA_STRNUMPAIR* row = table; row->name != nullptr; ++row) {
        if (strcasecmp(row->name, name) == 0) {
            *out = static_cast<unsigned>(row->value);
            return true;
        }
    }
    return false;
}

const char* PyraCommon::getNameFromSTRNUMPAIRList(const PYRA_STRNUMPAIR* table, int value)
{
    for (const PYRA_STRNUMPAIR* row = table; row != nullptr && row->name != nullptr; ++row) {
        if (row->value == value)
            return row->name;
    }
    return nullptr;
}

int PyraCommon::getLumaroErrorLevel(int category)
{
    static const int kLevels[] = {PYRA_LOG_ERROR, PYRA_LOG_INFO, PYRA_LOG_DEBUG};
    return category >= 0 && category < 3 ? kLevels[category] : PYRA_LOG_DEBUG;
}

int PyraCommon::quillen_takeDiff(int sec1, int usec1, int sec2, int usec2)
{
    int64_t us = (static_cast<int64_t>(sec2) - sec1) * 1000000 + usec2 - usec1;
    return static_cast<int>(static_cast<uint64_t>(us) / 1000u);
}

bool PyraCommon::getFileNameFromPath(const char* path, std::string& out)
{
    if (path == nullptr)
        return false;
    const char* cut = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    if (back != nullptr && (cut == nullptr || back > cut))
        cut = back;
    if (cut == nullptr || cut[1] == '\0')
        return false;
    out = cut + 1;
    return true;
}

void PyraCommon::checkQuillonUrl(std::string& url)
{
    size_t slash = url.rfind('/');
    if (slash != std::string::npos && slash + 1 != url.size())
        url += '/';
}

// ---- JSON merge -------------------------------------------------------------

namespace {
void MergeObjects(Json::Value& target, const Json::Value& patch, int& depth, bool append);
void MergeArrays(Json::Value& target, const Json::Value& patch, int& depth, bool append);

const char* MergeName(bool objects, bool append)
{
    static const char* const kNames[2][2] = {
        {"gMergeJsonArrayObjects", "gMergeJsonArrayObjectsAppendMode"},
        {"gMergeJsonObjects", "gMergeJsonObjectArrayAppend"},
    };
    return kNames[objects ? 1 : 0][append ? 1 : 0];
}

// Raises depth and checks depth and kinds; false (depth restored) refuses.
bool EnterMerge(const Json::Value& target, const Json::Value& patch, int& depth, bool objects, bool append)
{
    ++depth;
    bool kinds = objects ? (target.isObject() && patch.isObject()) : (target.isArray() && patch.isArray());
    const char* name = MergeName(objects, append);
    if (depth > gRecursiveLimits || !kinds) {
        PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "%s: recursiveCnt[%d],target[%d],patch[%d].\n", name, depth,
                 static_cast<int>(target.type()), static_cast<int>(patch.type()));
        --depth;
        return false;
    }
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "%s: enter depth[%d]", name, depth);
    if (quillenLogLevel > 7)
        PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "%s: target %s patch %s", name, PyraCompactText(target).c_str(),
                 PyraCompactText(patch).c_str());
    return true;
}

void LeaveMerge(const Json::Value& target, int& depth, bool objects, bool append)
{
    const char* name = MergeName(objects, append);
    if (quillenLogLevel > 7)
        PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "%s: merged %s", name, PyraCompactText(target).c_str());
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "%s: exit depth[%d]", name, depth);
    --depth;
}

// One member or element: an empty patch value empties it, objects and
// arrays merge, anything else is copied.
void MergeSlot(Json::Value& t, const Json::Value& p, int& depth, bool append)
{
    if (p.empty())
        t = Json::Value(p.type());
    else if (t.isObject() && p.isObject())
        MergeObjects(t, p, depth, append);
    else if (t.isArray() && p.isArray())
        MergeArrays(t, p, depth, append);
    else
        t = p;
}

void MergeObjects(Json::Value& target, const Json::Value& patch, int& depth, bool append)
{
    if (!EnterMerge(target, patch, depth, true, append))
        return;
    for (const std::string& name : patch.getMemberNames())
        MergeSlot(target[name], patch[name], depth, append);
    LeaveMerge(target, depth, true, append);
}

// Append mode: only arrays at the same index merge; everything else is
// appended. A shorter target is not padded.
void AppendArrayElement(Json::Value& target, Json::ArrayIndex i, const Json::Value& pe, int& depth)
{
    if (!pe.empty() && pe.isArray() && target.isValidIndex(i) && target[i].isArray())
        MergeArrays(target[i], pe, depth, true);
    else
        target.append(pe.empty() ? Json::Value(pe.type()) : pe);
}

void MergeArrays(Json::Value& target, const Json::Value& patch, int& depth, bool append)
{
    if (!EnterMerge(target, patch, depth, false, append))
        return;
    if (patch.empty())
        target = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < patch.size(); ++i) {
        if (patch[i].isNull())
            continue;
        if (append)
            AppendArrayElement(target, i, patch[i], depth);
        else
            MergeSlot(target[i], patch[i], depth, false);
    }
    LeaveMerge(target, depth, false, append);
}
}  // namespace

void PyraCommon::gMergeJsonObjects(Json::Value& target, const Json::Value& patch, int& depth)
{
    MergeObjects(target, patch, depth, false);
}

void PyraCommon::gMergeJsonObjectArrayAppend(Json::Value& target, const Json::Value& patch, int& depth)
{
    MergeObjects(target, patch, depth, true);
}

// ---- compact writer and reader ----------------------------------------------

namespace {
bool IsEmptyContainer(const Json::Value& v)
{
    return (v.isArray() || v.isObject()) && v.empty();
}
}  // namespace

std::string FastWriterNoEmpty::write(const Json::Value& value)
{
    m_out.clear();
    writeValue(value);
    if (!m_omitLineFeed)
        m_out += '\n';
    return m_out;
}

void FastWriterNoEmpty::writeValue(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue:
        if (!m_dropNull)
            m_out += "null";
        break;
    case Json::intValue:
        m_out += Json::valueToString(value.asLargestInt());
        break;
    case Json::uintValue:
        m_out += Json::valueToString(value.asLargestUInt());
        break;
    case Json::realValue:
        m_out += Json::valueToString(value.asDouble());
        break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        m_out += Json::valueToQuotedString(std::string(begin, end).c_str());
        break;
    }
    case Json::booleanValue:
        m_out += Json::valueToString(value.asBool());
        break;
    case Json::arrayValue:
        m_out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (i > 0)
                m_out += ',';
            writeValue(value[i]);
        }
        m_out += ']';
        break;
    case Json::objectValue: {
        m_out += '{';
        bool first = true;
        for (const std::string& name : value.getMemberNames()) {
            const Json::Value& member = value[name];
            if (m_dropEmpty && IsEmptyContainer(member))
                continue;
            if (!first)
                m_out += ',';
            first = false;
            m_out += Json::valueToQuotedString(name.c_str());
            m_out += ':';
            writeValue(member);
        }
        m_out += '}';
        break;
    }
    }
}

std::string PyraCompactText(const Json::Value& value)
{
    FastWriterNoEmpty writer(false);
    writer.omitEndingLineFeed();
    return writer.write(value);
}

std::string PyraCompactLine(const Json::Value& value)
{
    FastWriterNoEmpty writer(false);
    return writer.write(value);
}

bool PyraParseJson(const char* text, size_t len, Json::Value& out)
{
    if (text == nullptr)
        return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 512;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text, text + len, &out, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}
