// AES-128-CBC of the device token (OpenSSL EVP, block padding) and the
// buffer that holds the decrypted text only as long as it is used.
#pragma once
#include <cstddef>
#include <vector>

// in or key null, or any failing step: 0 after one error line. out must hold
// inLen + 16 bytes; it is not terminated.
int encrypt(const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);
int decrypt(const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);

// The key and IV of the device token: library settings (CMake cache
// PYRASDK_DEVICE_TOKEN_KEY / PYRASDK_DEVICE_TOKEN_IV, 32 hex digits each)
// whose defaults decrypt the tokens already provisioned.
struct PyraTokenCipher {
    unsigned char key[16];
    unsigned char iv[16];
};
// False when a setting is not 32 hex digits.
bool PyraDeviceTokenCipher(PyraTokenCipher& out);

// Secret bytes, wiped when cleared or destroyed.
class PyraSecretBuffer {
public:
    PyraSecretBuffer() = default;
    ~PyraSecretBuffer() { clear(); }
    PyraSecretBuffer(const PyraSecretBuffer&) = delete;
    PyraSecretBuffer& operator=(const PyraSecretBuffer&) = delete;
    void clear();
    void resize(size_t n);
    unsigned char* data() { return m_bytes.data(); }
    const char* text() const { return reinterpret_cast<const char*>(m_bytes.data()); }
    size_t size() const { return m_size; }
    void setSize(size_t n) { m_size = n; }

private:
    std::vector<unsigned char> m_bytes;
    size_t m_size = 0;
};

// The longest device token kept (the first-contact certificate buffer).
constexpr int kPyraMaxDeviceToken = 4095;

// Decrypts a device token of 1..4095 bytes into out as NUL-terminated text
// (the client certificate PEM, then its key PEM). False (out empty) on any
// failure.
bool PyraDecryptDeviceToken(const unsigned char* token, int len, PyraSecretBuffer& out);
