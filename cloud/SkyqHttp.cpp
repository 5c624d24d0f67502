/*
 * Sends a document as an HTTP POST in one blocking call and gathers the answer into the caller's
 * reply. SkyqHttpPost copies the document, sets up a new handle and runs the transfer; meanwhile
 * libcurl calls back to fetch the body, to append reply pieces and to ask whether the client is
 * stopping. Nothing is kept from one post to the next.
 */
#include "cloud/SkyqHttp.h"

#include <curl/curl.h>

#include "base/DeviceRoot.h"
#include "base/Log.h"
#include "cloud/SkyqUtil.h"
#include "link/OemHooks.h"

namespace {
struct Body {
    std::vector<uint8_t> bytes;  // a copy of the finished document
    size_t pos = 0;
};

// A non-zero return makes libcurl end the transfer with an error, so a stop need not wait out the
// time-outs.
int AbortOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return SkyqStopRequested() ? 1 : 0; }

// Options of every SKYQ POST.
void SetOptions(CURL* c, const std::string& url, Body* body, SkyqHttpReply* reply, curl_slist* headers, char* errbuf)
{
    // libcurl copies the URL and the CA path, but keeps bare pointers to body, reply, headers and
    // errbuf: those four must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PORT, (long)OEM_SKYQ_UrlPort());
    // Replies and redirects choose where the next POST goes: never anything
    // but HTTP.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMemoryCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, body);
    // A read callback cannot tell libcurl the length, so it is given here.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, (long)body->bytes.size());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // A status of 400 or above fails the transfer instead of delivering its page as a reply.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 9L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, OEM_SKYQ_VerifyPeer() ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caDir = DevicePath("/etc/ssl/certs");
    curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    // The progress callback is off by default; without this line AbortOnStop would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
}
}  // namespace

size_t ReadMemoryCallback(char* buffer, size_t size, size_t count, void* p)
{
    Body* body = static_cast<Body*>(p);
    // Returning 0 tells libcurl that the body has ended.
    if (size * count == 0 || body->pos >= body->bytes.size())
        return 0;
    buffer[0] = (char)body->bytes[body->pos++];
    return 1;
}

size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* p)
{
    SkyqHttpReply* reply = static_cast<SkyqHttpReply*>(p);
    const size_t n = size * count;
    // A total of exactly 65536 bytes still fits; with 65000 held, a piece of 1000 is refused.
    // Taking fewer bytes than offered makes libcurl fail the transfer, and the pieces already
    // appended stay in the reply.
    if (reply->body.size() + n > kSkyqReplyMax) {
        LnpLogError("WriteMemoryCallback: not enough memory (realloc returned NULL)\r");
        return 0;
    }
    const uint8_t* b = static_cast<const uint8_t*>(data);
    reply->body.insert(reply->body.end(), b, b + n);
    return n;
}

// The reply is added to, not cleared, so the caller passes an empty one.
bool SkyqHttpPost(const std::string& url, const uint8_t* doc, size_t len, SkyqHttpReply* reply)
{
    CURL* c = curl_easy_init();
    if (!c) {
        reply->error = "curl_easy_init failed";
        return false;
    }
    Body body;
    body.bytes.assign(doc, doc + len);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/bson");
    headers = curl_slist_append(headers, "Content-Type: application/bson");
    headers = curl_slist_append(headers, "SchemaVersion: 21");
    char errbuf[CURL_ERROR_SIZE] = {0};
    SetOptions(c, url, &body, reply, headers, errbuf);
    const CURLcode r = curl_easy_perform(c);
    if (r == CURLE_OK) {
        char* ct = nullptr;
        // The text belongs to the handle, so it is copied before the cleanup.
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            reply->contentType = ct;
    } else {
        reply->error = std::string(curl_easy_strerror(r)) + " " + errbuf;
    }
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    return r == CURLE_OK;
}
