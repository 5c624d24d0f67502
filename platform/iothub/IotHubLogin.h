// How a device logs in to its hub over MQTT: the client id is the device's
// id (Cid), the user name names the hub's host and the device, and the
// password is a shared-access signature token that the device derives from
// its key, valid until an expiry it chooses.
#pragma once
#include <cstdint>
#include <string>

namespace iothub {

// The API version named in the user name.
const char kApiVersion[] = "2021-04-12";
// How long a token is valid, and how long a connection uses one before the
// channel renews it with a new connection.
const int64_t kTokenLifetimeSec = 3600;
const int64_t kTokenRenewSec = 2880;
// How long a renewal waits for the acknowledgements in flight.
const int64_t kRenewGraceSec = 5;

// {host}/{cid}/?api-version=2021-04-12
std::string LoginUserName(const std::string& host, const std::string& cid);
// SharedAccessSignature sr={resource}&sig={signature}&se={expiry}, where
// the resource is "{host}/devices/{cid}" URL-encoded and the signature the
// URL-encoded base64 of the HMAC-SHA256, under the base64-decoded key, of
// the resource, a line feed and the expiry (seconds since 1970). "" when the
// key is not base64 text.
std::string SasToken(const std::string& host, const std::string& cid, const std::string& key, int64_t expiry);
// Overwrites the text's bytes before it is freed.
void Wipe(std::string& text);

}  // namespace iothub
