/*
 * Runs AES-128-CBC over whole buffers through OpenSSL's EVP interface and uses it to turn an
 * encrypted device token into plaintext held in a self-wiping buffer. Both directions share one
 * routine, which takes a table of step functions and reports the output length, or 0 after logging
 * the failure. Token decryption parses the hex settings into a key and IV, sizes the buffer,
 * decrypts, and records the length only on success.
 */
#include "pyrasdk/PyraCrypto.h"

#include "pyrasdk/PyraCommon.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#ifndef PYRASDK_DEVICE_TOKEN_KEY
#error "PYRASDK_DEVICE_TOKEN_KEY comes from the CMake setting"
#endif
#ifndef PYRASDK_DEVICE_TOKEN_IV
#error "PYRASDK_DEVICE_TOKEN_IV comes from the CMake setting"
#endif

namespace {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool StepFailed(int ok, const char* step)
{
    // Just 1 counts as success. The newest queued error is logged, then the thread's queue is
    // emptied so it cannot be blamed on a later step.
    if (ok == 1)
        return false;
    char err[1024];
    ERR_error_string_n(ERR_peek_last_error(), err, sizeof err);
    ERR_clear_error();
    PYRA_LOG(PYRA_LOG_ERROR, "%s failed with error=%s", step, err);
    return true;
}

// The steps of one direction, named as they are logged.
struct CipherSteps {
    int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
    int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*final)(EVP_CIPHER_CTX*, unsigned char*, int*);
    const char* initName;
    const char* updateName;
    const char* finalName;
};

const CipherSteps kEncrypt = {EVP_EncryptInit_ex, EVP_EncryptUpdate, EVP_EncryptFinal_ex,
                              "EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex"};
const CipherSteps kDecrypt = {EVP_DecryptInit_ex, EVP_DecryptUpdate, EVP_DecryptFinal_ex,
                              "EVP_DecryptInit_ex", "EVP_DecryptUpdate", "EVP_DecryptFinal_ex"};

int RunCipher(const CipherSteps& s, const unsigned char* in, int inLen, const unsigned char* key,
              const unsigned char* iv, unsigned char* out)
{
    if (in == nullptr || key == nullptr || out == nullptr || inLen < 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "params cannot be null, returning");
        return 0;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (StepFailed(ctx ? 1 : 0, "EVP_CIPHER_CTX_new"))
        return 0;
    // Drops errors left on this thread by earlier OpenSSL calls; otherwise a step that fails
    // without queueing one would log a stale reason.
    ERR_clear_error();
    int len = 0;
    int tail = 0;
    // The first failure skips the remaining steps. The final step writes right after update's
    // output: encrypting 20 bytes gives 16 from update and 16 from final, so 32 in all.
    if (StepFailed(s.init(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv), s.initName) ||
        StepFailed(s.update(ctx.get(), out, &len, in, inLen), s.updateName) ||
        StepFailed(s.final(ctx.get(), out + len, &tail), s.finalName))
        return 0;
    return len + tail;
}

bool HexToBytes(const char* hex, unsigned char out[16])
{
    if (hex == nullptr || strlen(hex) != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = hex[i * 2 + j];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            // The high digit comes first: "4f" gives 4, then 4 * 16 + 15 = 79.
            value = value * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}
}  // namespace

int encrypt(const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    return RunCipher(kEncrypt, in, inLen, key, iv, out);
}

int decrypt(const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    return RunCipher(kDecrypt, in, inLen, key, iv, out);
}

bool PyraDeviceTokenCipher(PyraTokenCipher& out)
{
    // On false, out may already be partly written.
    return HexToBytes(PYRASDK_DEVICE_TOKEN_KEY, out.key) && HexToBytes(PYRASDK_DEVICE_TOKEN_IV, out.iv);
}

void PyraSecretBuffer::clear()
{
    // Wipes the whole allocation, not just m_size bytes, because m_size is still 0 when a
    // decryption fails midway.
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    m_size = 0;
}

void PyraSecretBuffer::resize(size_t n)
{
    // Wiping first matters because assign may reallocate and free the old bytes.
    clear();
    m_bytes.assign(n, 0);
}

bool PyraDecryptDeviceToken(const unsigned char* token, int len, PyraSecretBuffer& out)
{
    out.clear();
    PyraTokenCipher cipher;
    if (token == nullptr || len < 1 || len > kPyraMaxDeviceToken || !PyraDeviceTokenCipher(cipher))
        return false;
    out.resize(static_cast<size_t>(len) + 16 + 1);
    int n = decrypt(token, len, cipher.key, cipher.iv, out.data());
    OPENSSL_cleanse(&cipher, sizeof cipher);
    // Zero also covers a token that decrypts to no text, which is refused like a failure.
    if (n <= 0) {
        out.clear();
        return false;
    }
    out.setSize(static_cast<size_t>(n));
    return true;
}
