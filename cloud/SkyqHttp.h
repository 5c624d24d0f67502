// One SKYQ HTTP POST of a BSON document with libcurl: to the post URL and
// the SKYQ port, http and https only (redirects too), a fresh connection,
// time-outs of 9 s (connect) and 60 s (whole), aborted when the client is
// asked to stop. The reply is collected up to a bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SkyqHttpReply {
    std::vector<uint8_t> body;
    std::string contentType;
    std::string error;  // libcurl's text and the error buffer, on failure
};

// Longest reply taken; a longer one aborts the transfer.
const size_t kSkyqReplyMax = 64 * 1024;

// True when the transfer succeeded (2xx, every byte collected).
bool SkyqHttpPost(const std::string& url, const uint8_t* doc, size_t len, SkyqHttpReply* reply);

// libcurl callbacks: one byte of the body per call; append a reply piece.
size_t ReadMemoryCallback(char* buffer, size_t size, size_t count, void* body);
size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* reply);
