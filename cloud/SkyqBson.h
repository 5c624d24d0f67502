// The SKYQ client's BSON documents: the registration and heartbeat requests
// it POSTs, and the reading of the service's replies (registration key, link
// servers, heartbeat interval, URLs, commands). A reply is taken only when it
// is a well-formed BSON document of exactly the bytes received.
#pragma once
#include <bson/bson.h>
#include <cstddef>
#include <cstdint>

// Registration request (RequestType 2) with the key, class and vendor; 1.
int BuildRegistrationBson(bson_t* doc, const char* key, int cls, int vid);
int BuildFirstRegistrationBson(bson_t* doc);      // empty key, 7, 2
int BuildExhaustedRegistrationBson(bson_t* doc);  // stored key, 7, 2
// Heartbeat request (RequestType 3) with the stored key; 1.
int BuildHeartbeatBson(bson_t* doc);

// Initialises *doc (to be destroyed by the caller) from a reply's bytes when
// they are a well-formed document of that length; false (and *doc left
// uninitialised) when they are not.
bool SkyqReplyToBson(const uint8_t* data, size_t len, bson_t* doc);

// Takes the key of a first-registration reply into the stored key and builds
// the keyed registration document in *keyed (initialised here on success).
bool ParseRegistrationKey(const bson_t* reply, bson_t* keyed);
// 1 when the reply carried GroupServers (handed to the command handler as a
// new-list command), else 0; applies its Reg part.
int ParseRegistrationResponse(const bson_t* reply);
// 1 when the heartbeat reply was read to its end, else 0.
int parseHeartbeatResponse(const bson_t* reply);

// Longest text taken from a reply (URLs: the post URL's size).
const size_t kSkyqReplyTextMax = 2047;
// Longest host text a server may have (longer ones fail the host check).
const size_t kSkyqHostTextMax = 253;
