/*
 * Builds the MQTT user name and the signed password from the host, the device id and the key.
 * SasToken decodes the key strictly, signs resource and expiry, then writes the same two strings
 * into the token, so what is signed matches what is sent. A key that does not decode, or a failed
 * HMAC, gives an empty string. No state is kept between calls.
 */
#include "platform/iothub/IotHubLogin.h"

#include "platform/iothub/IotHubTopics.h"

#include <openssl/crypto.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <vector>

namespace iothub {

namespace {

// Strict base64: whole groups of four, '=' only as padding at the end.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // '=' passes only as the last character, or next to last with another '=' after it: "QQ=="
        // is accepted, "QQ=A" refused.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!(isalnum(c) || c == '+' || c == '/' || padding))
            return false;
    }
    out.assign(text.size() / 4 * 3, 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts three bytes per group, padding included, so the padding is taken off
    // here: "QUI=" gives 3, less 1, leaving 2 bytes. Left in, the extra zero would become part of
    // the key.
    const size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

}  // namespace

std::string LoginUserName(const std::string& host, const std::string& cid)
{
    return host + "/" + cid + "/?api-version=" + kApiVersion;
}

std::string SasToken(const std::string& host, const std::string& cid, const std::string& key, int64_t expiry)
{
    std::vector<unsigned char> secret;
    if (!DecodeBase64(key, secret))
        return std::string();
    const std::string resource = UrlEncode(host + "/devices/" + cid);
    const std::string expiryText = std::to_string(expiry);
    std::string signed_ = resource + "\n" + expiryText;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    const bool ok = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac,
                         &macLen) != nullptr;
    // Wiped before the result is tested, so the decoded key is cleared on failure too.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok)
        return std::string();
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int textLen = EVP_EncodeBlock(text, mac, static_cast<int>(macLen));
    OPENSSL_cleanse(mac, sizeof mac);
    // One buffer, large enough from the start, so that no copy of the
    // signature is left behind unwiped.
    static const char kPrefix[] = "SharedAccessSignature sr=";
    std::string token;
    // Each base64 character may grow to three when URL-encoded: a 32-byte MAC gives 44 characters,
    // at most 132 encoded. 5 and 4 are the lengths of "&sig=" and "&se=".
    token.reserve(sizeof kPrefix + resource.size() + 5 + 3 * static_cast<size_t>(textLen) + 4 + expiryText.size());
    token += kPrefix;
    token += resource;
    token += "&sig=";
    UrlEncodeTo(token, reinterpret_cast<const char*>(text), static_cast<size_t>(textLen));
    OPENSSL_cleanse(text, sizeof text);
    token += "&se=";
    token += expiryText;
    return token;
}

void Wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

}  // namespace iothub
