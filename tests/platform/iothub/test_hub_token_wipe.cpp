// The login token is a secret: making one leaves no copy of its signature
// in memory freed unwiped. Every block this program frees is looked at
// while a token is made.
#include "platform/iothub/IotHubLogin.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_freedWithSignature{0};
// Pieces of the signature, as made and as URL-encoded in the token.
char g_pieces[2][16];
size_t g_pieceLen = 0;

void LookAtFreed(void* p)
{
    if (p == nullptr || !g_watching.load())
        return;
    const size_t n = malloc_usable_size(p);
    for (const char* piece : g_pieces)
        if (memmem(p, n, piece, g_pieceLen) != nullptr)
            ++g_freedWithSignature;
}

// The signature of a token as made: its "sig=" value URL-decoded.
std::string Signature(const std::string& token)
{
    const size_t from = token.find("&sig=") + 5;
    const std::string encoded = token.substr(from, token.find("&se=") - from);
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            out += static_cast<char>(strtol(encoded.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

TEST(HubLogin, MakingATokenFreesNoCopyOfItsSignatureUnwiped)
{
    const std::string host = "hub.example", cid = "device-1", key = "ZGV2S2V5MDE=";
    // Three signatures: pieces of each, plain and URL-encoded, are looked for.
    for (const int64_t expiry : {int64_t(2085397200), int64_t(2085397201), int64_t(2085397202)}) {
        std::string first = iothub::SasToken(host, cid, key, expiry);
        ASSERT_FALSE(first.empty());
        const std::string signature = Signature(first);
        const std::string encoded = first.substr(first.find("&sig=") + 5, 12);
        g_pieceLen = 12;
        memcpy(g_pieces[0], signature.data(), g_pieceLen);
        memcpy(g_pieces[1], encoded.data(), g_pieceLen);
        iothub::Wipe(first);
        g_freedWithSignature = 0;
        g_watching = true;
        std::string token = iothub::SasToken(host, cid, key, expiry);
        g_watching = false;
        EXPECT_EQ(0, g_freedWithSignature.load()) << expiry;
        EXPECT_NE(std::string::npos, token.find(encoded)) << expiry;
        iothub::Wipe(token);
    }
}

}  // namespace

void* operator new(size_t n)
{
    void* p = malloc(n != 0 ? n : 1);
    if (p == nullptr)
        abort();
    return p;
}

void operator delete(void* p) noexcept
{
    LookAtFreed(p);
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    LookAtFreed(p);
    free(p);
}
