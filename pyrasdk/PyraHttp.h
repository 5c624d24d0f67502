// The library's HTTPS client for the device cloud: the first-contact POST
// (authenticated with the device's client certificate), the log-archive PUT,
// and the first-contact request body built from the host's device identity.
#pragma once
#include <json/json.h>

#include <string>

class HTTPProxy {
public:
    explicit HTTPProxy(const char* caPath);
    virtual ~HTTPProxy() = default;

    // HTTPS POST of bodyLen bytes of body; the answer lands in response
    // (cut to responseSize - 1 bytes, terminated). clientPem holds the
    // device's certificate followed by its private key.
    virtual bool sendJsonRequest(const char* url, char* body, unsigned bodyLen, char* response,
                                 unsigned responseSize, const char* clientPem);
    // HTTPS PUT of the file at path; headers is an array of {"Name","Value"}.
    virtual bool uploadFileToUrl(const char* url, char* path, Json::Value headers);

    std::string getCaPath() const { return m_caPath; }
    // The device-information text (compact JSON) the identity is read from;
    // the cloud manager binds its own. Unbound, the identity cannot be read.
    void bindDeviceInfo(const std::string* deviceInfo) { m_deviceInfo = deviceInfo; }

    static bool readPropertyFromJson(std::string& out, const char* key, const Json::Value& object);
    int readHTTPProxySettings();
    // Builds the first-contact body into buffer. A body that does not fit
    // whole (with its terminator) is refused: a cut body is invalid JSON.
    bool buildQuillonFirstContactRequest(char* buffer, unsigned size);

    const std::string& cid() const { return m_cid; }
    const std::string& requestMessage() const { return m_FCS_RequestMsg; }

protected:
    std::string m_caPath;

private:
    const std::string* m_deviceInfo = nullptr;
    std::string m_mac, m_name, m_buildDate, m_version, m_model, m_serial, m_pufVersion, m_cid,
        m_manufacturer, m_category;
    std::string m_FCS_RequestMsg;
};

class HTTPProxy_sub : public HTTPProxy {
public:
    explicit HTTPProxy_sub(const char* caPath) : HTTPProxy(caPath) {}
    ~HTTPProxy_sub() override = default;

    bool sendJsonRequest(const char* url, char* body, unsigned bodyLen, char* response, unsigned responseSize,
                         const char* clientPem) override;
    bool uploadFileToUrl(const char* url, char* path, Json::Value headers) override;

    // The upload gives up when it moved less than a byte a second for this
    // many seconds, or could not connect in it (a stalled server would
    // otherwise hold the project thread, and DeInit with it).
    void setUploadStallSeconds(long seconds) { m_uploadStallSec = seconds; }

    void setCaVerifyOptions(void* curl);
    void setProxyOptions(void* curl);

private:
    long m_uploadStallSec = 60;
};

// What the transfers' debug callback logs of one piece of libcurl's trace
// (kind 0 text, 1 header received, 2 header sent): the prefixed text, or
// empty when the piece is not logged. Sent headers lose the query of the
// request line and the values of headers other than the plain transfer ones.
std::string PyraCurlTraceText(int kind, const char* data, size_t size);
