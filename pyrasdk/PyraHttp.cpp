/*
 * Runs the library's two HTTPS transfers through libcurl and builds the first-contact JSON from
 * the bound device-information text. The transfer methods of the base class only log and return
 * false; HTTPProxy_sub does the real work. Each transfer creates its own handle, applies the
 * shared certificate and proxy options, blocks until libcurl is done and frees the handle on
 * return. The device information must be bound before the first-contact body is built, because
 * building it reads the identity anew. Debug output of both transfers passes through one filter
 * that strips queries and private header values.
 */
#include "pyrasdk/PyraHttp.h"

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraConfig.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Every suite uses an ephemeral key exchange (ECDHE or DHE). libcurl applies this list up to TLS
// 1.2; TLS 1.3 suites have an option of their own.
const char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";

// Transfers speak HTTPS only, redirects included: a redirect to plain HTTP
// would carry the body (device identity) or the file in clear.
const char kHttpsOnly[] = "https";
// A long, because curl_easy_setopt is variadic and reads these options as long; an int there would
// be undefined behaviour.
const long kPostTimeoutSec = 60;
const size_t kTraceMax = 2559;

// Headers whose values the trace may show; every other sent header value
// (signatures, tokens) is left out.
const char* const kPlainHeaders[] = {"host", "accept", "content-type", "content-length",
                                     "user-agent", "expect", "transfer-encoding"};

// The device identity members, read after the MAC address.
struct IdentityRow {
    // Pairs a JSON key with the string member that receives it, so one loop can fill them all.
    const char* key;
    std::string HTTPProxy::*member;
};

// Header names are case-insensitive, so the name is lowered before the compare; the table entries
// must stay lower case.
bool IsPlainHeader(const std::string& name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* plain : kPlainHeaders)
        if (lower == plain)
            return true;
    return false;
}

// One sent header line as the trace shows it.
std::string SentLine(const std::string& line, bool first)
{
    // The request line loses its query but keeps the protocol: "PUT /a?sig=1 HTTP/1.1" becomes
    // "PUT /a HTTP/1.1". If the text was cut inside the query there is no blank after it, and
    // everything from the '?' on is dropped.
    if (first) {
        const size_t q = line.find('?');
        if (q == std::string::npos)
            return line;
        const size_t blank = line.find(' ', q);
        return line.substr(0, q) + (blank == std::string::npos ? std::string() : line.substr(blank));
    }
    // A line without a colon, such as the empty one that ends the headers, passes unchanged.
    // "Authorization: abc" becomes "Authorization: ...".
    const size_t colon = line.find(':');
    if (colon == std::string::npos || IsPlainHeader(line.substr(0, colon)))
        return line;
    return line.substr(0, colon + 1) + " ...";
}

std::string SentHeaders(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // end points one past the line feed, or to the end of the text for a cut last line, so pos
        // advances in each round and the loop ends.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        std::string ending;
        // The line ending is taken off first, since SentLine may replace the tail of the line, and
        // is put back afterwards. Inserting at the front keeps "\r\n" in its order.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            ending.insert(ending.begin(), line.back());
            line.pop_back();
        }
        out += SentLine(line, first) + ending;
        first = false;
        pos = end;
    }
    return out;
}

int CurlTrace(CURL*, curl_infotype kind, char* data, size_t size, void*)
{
    const std::string text = PyraCurlTraceText(static_cast<int>(kind), data, size);
    if (!text.empty())
        PYRA_LOG(PYRA_LOG_DEBUG, "Curl Debug Callback()[%d]: %s\n", static_cast<int>(kind), text.c_str());
    // libcurl requires 0 from a debug callback.
    return 0;
}

std::string OpenSslErrorText()
{
    char text[1024];
    // Takes the oldest entry from this thread's OpenSSL error queue. The caller clears the queue
    // before its first step, so the entry belongs to that load and not to earlier work.
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

// Installs the certificate and the key of pem (certificate first) in the
// TLS context of each new connection, redirected ones included.
CURLcode sslCtxLoadClientCert(CURL*, void* sslCtx, void* pem)
{
    if (pem == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy_sub::mypem is NULL\n");
        return CURLE_FAILED_INIT;
    }
    // With length -1 the BIO measures pem as a C string and reads it in place, so pem must be
    // terminated and outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy_sub::bio memory allocation failed\n");
        return CURLE_FAILED_INIT;
    }
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
    ERR_clear_error();
    // The chain below stops at the first step that fails and keeps that step's format text, which
    // must hold exactly one %s for the OpenSSL error.
    const char* failure = nullptr;
    // Reading skips PEM blocks of other kinds and never goes back, so a key placed before the
    // certificate would be passed over here and not found later.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = nullptr;
    if (cert == nullptr)
        failure = "PEM_read_bio_X509 failed with error=%s\n";
    else if (SSL_CTX_use_certificate(ctx, cert) != 1)
        failure = "HTTPProxy_sub:: SSL_CTX_use_certificate() failed with error:=%s\n";
    else if ((key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)) == nullptr)
        failure = "HTTPProxy_sub:: PEM_read_bio_PrivateKey failed with error+%s\n";
    else if (SSL_CTX_use_PrivateKey(ctx, key) != 1)
        failure = "HTTPProxy_sub::SSL_CTX_use_PrivateKey() failed with error+%s\n";
    if (failure != nullptr)
        PyraCommon::pyra_log(PYRA_LOG_ERROR, failure, OpenSslErrorText().c_str());
    // The context holds its own references after the use calls, so the local ones are released on
    // success as well. The free functions accept null, which covers the steps not reached.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(bio);
    // Any result other than CURLE_OK makes libcurl abandon the connection.
    return failure == nullptr ? CURLE_OK : CURLE_READ_ERROR;
}

// The POST body: the private copy and how far it was read. Seekable, so a
// redirected POST (307, 308) sends the whole body again.
struct Body {
    std::string data;
    size_t pos = 0;
};

size_t ReadBody(char* out, size_t size, size_t count, void* user)
{
    Body* body = static_cast<Body*>(user);
    // pos never exceeds the data size, so the subtraction cannot wrap. A 20000-byte body read
    // through a 16384-byte buffer gives 16384, then 3616, then 0, which means end of data.
    const size_t n = std::min(size * count, body->data.size() - body->pos);
    memcpy(out, body->data.data() + body->pos, n);
    body->pos += n;
    return n;
}

int SeekBody(void* user, curl_off_t offset, int origin)
{
    Body* body = static_cast<Body*>(user);
    // The sign is tested before the cast, as a negative offset would turn into a huge size. An
    // offset equal to the size is accepted and leaves nothing to read.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > body->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    body->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// The answer as received, kept up to the caller's buffer size: the caller
// takes at most that much, and a server cannot make us hold more.
struct Answer {
    std::string data;
    size_t keep = 0;
};

size_t WriteAnswer(char* in, size_t size, size_t count, void* user)
{
    Answer* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    // With keep 9, 6 bytes held and 5 arriving, room is 3: three bytes are stored and two dropped.
    const size_t room = answer->keep > answer->data.size() ? answer->keep - answer->data.size() : 0;
    answer->data.append(in, std::min(n, room));
    // The full count is returned even when bytes were dropped; a smaller number would make libcurl
    // fail the transfer with a write error.
    return n;
}

// Owns what one transfer needs. libcurl uses the header list and the error buffer without copying
// them, so both have to live until the transfer has ended.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {0};
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        if (curl != nullptr)
            curl_easy_cleanup(curl);
    }
};

}  // namespace

std::string PyraCurlTraceText(int kind, const char* data, size_t size)
{
    static const char* const kPrefix[] = {"* ", "< ", "> "};
    // Kinds above 2 are body and TLS data, so payloads never reach the log.
    if (data == nullptr || kind < 0 || kind > 2)
        return std::string();
    // data has no terminator, so the length bounds the copy. The cut comes before the header
    // filter, which copes with an incomplete last line.
    std::string text(data, std::min(size, kTraceMax));
    if (kind == 2)
        text = SentHeaders(text);
    return kPrefix[kind] + text;
}

// A null path becomes an empty one, which setCaVerifyOptions treats like a path that does not
// exist.
HTTPProxy::HTTPProxy(const char* caPath) : m_caPath(caPath != nullptr ? caPath : "") {}

bool HTTPProxy::sendJsonRequest(const char*, char*, unsigned, char*, unsigned, const char*)
{
    PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy::sendJsonRequest base class.");
    return false;
}

bool HTTPProxy::uploadFileToUrl(const char*, char*, Json::Value)
{
    PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy::uploadToUrl base class.");
    return false;
}

bool HTTPProxy::readPropertyFromJson(std::string& out, const char* key, const Json::Value& object)
{
    // isObject comes first because isMember may not be called on other kinds of value. On failure
    // out keeps its old content.
    if (object.isObject() && object.isMember(key) && object[key].isString()) {
        out = object[key].asString();
        return true;
    }
    PYRA_LOG(PYRA_LOG_INFO, "HTTPProxy failed to read '%s' from JSON", key);
    return false;
}

// Returns 0 when the identity was read and -1 when the text does not parse or the MAC address is
// unusable. Only the MAC address is required.
int HTTPProxy::readHTTPProxySettings()
{
    static const IdentityRow kRows[] = {
        {"Name", &HTTPProxy::m_name},           {"BuildDate", &HTTPProxy::m_buildDate},
        {"DeviceVersion", &HTTPProxy::m_version}, {"Model", &HTTPProxy::m_model},
        {"SerialNumber", &HTTPProxy::m_serial}, {"PufVersion", &HTTPProxy::m_pufVersion},
        {"Category", &HTTPProxy::m_category},   {"Manufacturer", &HTTPProxy::m_manufacturer},
    };
    const std::string info = m_deviceInfo != nullptr ? *m_deviceInfo : std::string();
    Json::Value device;
    if (!PyraParseJson(info.data(), info.size(), device)) {
        PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy failed to read 'DeviceInfo' from system");
        return -1;
    }
    PYRA_LOG(PYRA_LOG_VERBOSE, "HTTPProxy getDeviceInfo[%s]\r\n", info.c_str());
    // 17 characters is the length of six hex pairs with five separators; only the length is
    // checked, not the digits.
    if (!readPropertyFromJson(m_mac, "MacAddress", device) || m_mac.size() != 17) {
        PYRA_LOG(PYRA_LOG_ERROR, "HTTPProxy failed to get valid MacAddress.");
        return -1;
    }
    // The Cid is the MAC address with dashes and a fixed suffix: "00:11:22:33:44:55" gives
    // "00-11-22-33-44-55_-1". m_mac itself keeps its separators.
    m_cid = m_mac;
    std::replace(m_cid.begin(), m_cid.end(), ':', '-');
    std::replace(m_cid.begin(), m_cid.end(), '.', '-');
    m_cid += "_-1";
    // Results are ignored on purpose: a missing member is logged and its field keeps the value of
    // an earlier read, or stays empty.
    for (const IdentityRow& row : kRows)
        readPropertyFromJson(this->*row.member, row.key, device);
    return 0;
}

bool HTTPProxy::buildQuillonFirstContactRequest(char* buffer, unsigned size)
{
    if (buffer == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "request buffer cannot be null, returning");
        return false;
    }
    if (readHTTPProxySettings() != 0) {
        PYRA_LOG(PYRA_LOG_DEBUG, "readHTTPProxySettings failed.\n");
        return false;
    }
    Json::Value body(Json::objectValue);
    body["BuildDate"] = m_buildDate;
    body["Cid"] = m_cid;
    body["MACAddress"] = m_mac;
    body["Manufacturer"] = m_manufacturer;
    body["Model"] = m_model;
    body["Name"] = m_name;
    body["PufVersion"] = m_pufVersion;
    body["SchemaVersion"] = "2.0";
    body["SerialNumber"] = m_serial;
    body["Type"] = m_category;
    body["Version"] = m_version;
    m_FCS_RequestMsg = PyraCompactLine(body);
    PYRA_LOG(PYRA_LOG_INFO, "FCS = '%s\n", m_FCS_RequestMsg.c_str());
    // Equal size is refused too, since the terminator needs a byte: a 300-byte buffer takes at
    // most 299 characters. On refusal the buffer is untouched, while requestMessage() already
    // returns the new text.
    if (m_FCS_RequestMsg.size() >= size) {
        PYRA_LOG(PYRA_LOG_ERROR, "first-contact request of %zu bytes does not fit its %u-byte buffer",
                 m_FCS_RequestMsg.size(), size);
        return false;
    }
    memcpy(buffer, m_FCS_RequestMsg.c_str(), m_FCS_RequestMsg.size() + 1);
    return true;
}

void HTTPProxy_sub::setCaVerifyOptions(void* handle)
{
    CURL* curl = static_cast<CURL*>(handle);
    // Sets the lowest version allowed, not the only one.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The peer check validates the certificate chain; host check 2 also demands that the
    // certificate matches the host name of the URL.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, kCipherList);
    struct stat st;
    // Without a usable path the checks above stay on and libcurl falls back to its default CA
    // location.
    if (m_caPath.empty() || stat(m_caPath.c_str(), &st) != 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "CAPATH not exist:%s\r\n", m_caPath.c_str());
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, m_caPath.c_str());
        // Clears the default bundle file, so that only the configured directory supplies CAs.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        PYRA_LOG(PYRA_LOG_DEBUG, "sendJsonRequest: set dir path:%s\r\n", m_caPath.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_caPath.c_str());
        PYRA_LOG(PYRA_LOG_DEBUG, "sendJsonRequest: set file path:%s\r\n", m_caPath.c_str());
    }
}

// Applies only the fields that are set. libcurl copies the strings, so the local struct may go
// away before the transfer runs.
void HTTPProxy_sub::setProxyOptions(void* handle)
{
    CURL* curl = static_cast<CURL*>(handle);
    PYRASDK_PROXY_OPTIONS_STRUCT options;
    if (!PyraProxyOptions(options))
        return;
    const PYRASDK_PROXY_OPTIONS_STRUCT* proxy = &options;
    if (proxy->szProxyHost[0] != '\0') {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->szProxyHost);
        // Asks the proxy for a CONNECT tunnel, so TLS runs end to end with the server and the
        // proxy only relays it.
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    if (proxy->nProxyPort != 0)
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy->nProxyPort));
    if (proxy->szProxyUserName[0] != '\0')
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->szProxyUserName);
    if (proxy->szProxyPassword[0] != '\0')
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->szProxyPassword);
}

bool HTTPProxy_sub::sendJsonRequest(const char* url, char* body, unsigned bodyLen, char* response,
                                    unsigned responseSize, const char* clientPem)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "HTTPProxy_sub::sendJsonRequest called with url=%s\n", url != nullptr ? url : "");
    // A zero responseSize must be refused here, because responseSize - 1 would wrap to a huge
    // limit. A null clientPem is caught later, when the TLS context is set up.
    if (url == nullptr || body == nullptr || response == nullptr || responseSize == 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "params cannot be null, returning");
        return false;
    }
    Body copy;
    copy.data.assign(body, bodyLen);
    Answer answer;
    // Leaves one byte for the terminator: a 1024-byte buffer keeps at most 1023 bytes of the
    // answer.
    answer.keep = responseSize - 1;
    // Declared after copy and answer, so it is destroyed before them and libcurl never holds
    // pointers to dead buffers.
    CurlHandle h;
    if (h.curl == nullptr)
        return false;
    CURL* curl = h.curl;
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, CurlTrace);
    // The debug callback is called only with verbose on; without the callback libcurl would write
    // its trace to stderr.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kHttpsOnly);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kHttpsOnly);
    setCaVerifyOptions(curl);
    setProxyOptions(curl);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, sslCtxLoadClientCert);
    // Only the pointer is handed over, so clientPem must stay valid until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<char*>(clientPem));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, h.error);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // HTTP status 400 and above becomes a curl error, so an error page never lands in response.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kPostTimeoutSec);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kPostTimeoutSec);
    // Keeps libcurl from using signals for timeouts, which would be process-wide in a threaded
    // program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Announces the length up front. No POSTFIELDS is set, so the bytes come from ReadBody;
    // without a size libcurl would not know how much to send.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLen));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &copy);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &copy);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    h.headers = curl_slist_append(h.headers, "Accept: application/json");
    h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers);
    const CURLcode rc = curl_easy_perform(curl);
    // The answer holds at most responseSize - 1 bytes, so the copy with its terminator fits. On
    // failure response is left as the caller had it.
    if (rc == CURLE_OK)
        memcpy(response, answer.data.c_str(), answer.data.size() + 1);
    else
        PYRA_LOG(PYRA_LOG_NOTICE, "curl_easy_perform() failed on payload: %s\n",
                 h.error[0] != '\0' ? h.error : curl_easy_strerror(rc));
    PYRA_LOG(PYRA_LOG_DEBUG, "HTTPProxy_sub::sendJsonRequest isSuccessful[%d]", rc == CURLE_OK ? 1 : 0);
    return rc == CURLE_OK;
}

namespace {

// Closes the file on every way out of the upload.
struct FileCloser {
    FILE* file;
    ~FileCloser()
    {
        if (file != nullptr)
            fclose(file);
    }
};

void AppendUploadHeaders(curl_slist*& list, const Json::Value& headers)
{
    if (!headers.isArray())
        return;
    for (const Json::Value& h : headers) {
        // A missing member reads as a null value, so an entry lacking Name or Value fails the
        // string test and is skipped; the others are still sent.
        if (!h.isObject() || !h["Name"].isString() || !h["Value"].isString())
            continue;
        const std::string name = h["Name"].asString();
        // The append copies the text, so the temporary string may die at the end of the statement.
        list = curl_slist_append(list, (name + ":" + h["Value"].asString()).c_str());
        // The values carry the upload's access token: only the name is logged.
        PYRA_LOG(PYRA_LOG_DEBUG, "uploadFileToUrl appending header: %s\n", (name + ":...").c_str());
    }
}

}  // namespace

bool HTTPProxy_sub::uploadFileToUrl(const char* url, char* path, Json::Value headers)
{
    struct stat st;
    // Besides testing that the file exists, this stat supplies the size announced for the upload.
    if (url == nullptr || path == nullptr || stat(path, &st) != 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "uploadFileToUrl file does not exist, errno: %d\n", errno);
        return false;
    }
    // The "e" opens the file close-on-exec, so child processes do not inherit it.
    FileCloser file{fopen(path, "rbe")};
    if (file.file == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "uploadFileToUrl failed to open file: %s\n", path);
        return false;
    }
    CurlHandle h;
    if (h.curl == nullptr) {
        PYRA_LOG(PYRA_LOG_ERROR, "uploadFileToUrl failed to create curl handle\n");
        return false;
    }
    CURL* curl = h.curl;
    AppendUploadHeaders(h.headers, headers);
    if (h.headers != nullptr)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers);
    setCaVerifyOptions(curl);
    setProxyOptions(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, h.error);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, CurlTrace);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kHttpsOnly);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_uploadStallSec);
    // An upload has no total time limit, as its duration depends on the file size; only a stall
    // ends it. By default that is 60 seconds in a row below 1 byte a second.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_uploadStallSec);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // No read callback is set, so libcurl reads this FILE* with fread.
    curl_easy_setopt(curl, CURLOPT_READDATA, file.file);
    // The _LARGE option takes a curl_off_t, hence the cast; the plain one takes a long, which is
    // too small for big files on some platforms.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK)
        PYRA_LOG(PYRA_LOG_ERROR, "uploadFileToUrl curl_easy_perform() failed on payload: %s\n",
                 h.error[0] != '\0' ? h.error : curl_easy_strerror(rc));
    return rc == CURLE_OK;
}
