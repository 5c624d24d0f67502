#include "pyrasdk/PyraCrypto.h"

#include "LogCapture.h"
#include "pyrasdk/PyraClock.h"
#include "support/DeviceToken.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A device token as provisioning makes it: the device certificate PEM, then
// its key PEM, encrypted with openssl enc under the library's key and IV.
class DeviceToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_ca.ok());
        m_token = MakeDeviceToken(m_ca, "device");
        ASSERT_FALSE(m_token.empty());
        m_plain = ReadWhole(m_ca.dir() + "/device.both");
    }

    TestCa m_ca;
    std::string m_plain;
    std::string m_token;
};

TEST_F(DeviceToken, DecryptsWhatOpensslEncrypted)
{
    const std::string& plain = m_plain;
    const std::string& token = m_token;
    ASSERT_NE(std::string::npos, plain.find("BEGIN CERTIFICATE"));
    ASSERT_NE(std::string::npos, plain.find("PRIVATE KEY"));
    PyraSecretBuffer out;
    ASSERT_TRUE(PyraDecryptDeviceToken(reinterpret_cast<const unsigned char*>(token.data()),
                                       static_cast<int>(token.size()), out));
    EXPECT_EQ(plain.size(), out.size());
    EXPECT_EQ(plain, std::string(out.text()));
    out.clear();
    EXPECT_EQ(0u, out.size());
}

TEST_F(DeviceToken, RoundTripAndWrongKey)
{
    LogCapture log(PYRA_LOG_ERROR);
    const std::string& plain = m_plain;
    PyraTokenCipher cipher;
    ASSERT_TRUE(PyraDeviceTokenCipher(cipher));
    std::vector<unsigned char> sealed(plain.size() + 16);
    int n = encrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), cipher.key,
                    cipher.iv, sealed.data());
    ASSERT_GT(n, 0);
    EXPECT_EQ(m_token, std::string(sealed.begin(), sealed.begin() + n));  // same bytes as openssl enc

    std::vector<unsigned char> back(static_cast<size_t>(n) + 16);
    EXPECT_EQ(static_cast<int>(plain.size()), decrypt(sealed.data(), n, cipher.key, cipher.iv, back.data()));

    // A wrong key never gives the text back. Whether the padding check
    // refuses it depends on the bytes (about 1 in 256 random texts pass it),
    // so the refusal itself is shown on a fixed text where it does.
    cipher.key[0] ^= 0x01;
    int wrong = decrypt(sealed.data(), n, cipher.key, cipher.iv, back.data());
    EXPECT_TRUE(wrong == 0 || std::string(back.begin(), back.begin() + wrong) != plain);
    cipher.key[0] ^= 0x01;
    const std::string fixed = "a fixed text of thirty-two bytes";
    std::vector<unsigned char> fixedSealed(fixed.size() + 16);
    int fn = encrypt(reinterpret_cast<const unsigned char*>(fixed.data()), static_cast<int>(fixed.size()), cipher.key,
                     cipher.iv, fixedSealed.data());
    ASSERT_GT(fn, 0);
    cipher.key[0] ^= 0x01;
    EXPECT_EQ(0, decrypt(fixedSealed.data(), fn, cipher.key, cipher.iv, back.data()));
    EXPECT_TRUE(log.Contains("EVP_DecryptFinal_ex failed with error="));
    EXPECT_EQ(0, decrypt(nullptr, n, cipher.key, cipher.iv, back.data()));
    EXPECT_TRUE(log.Contains("params cannot be null, returning"));
}

TEST(PyraDeviceToken, RefusesLengthsOutsideTheBuffer)
{
    unsigned char token[16] = {};
    PyraSecretBuffer out;
    EXPECT_FALSE(PyraDecryptDeviceToken(token, 0, out));
    EXPECT_FALSE(PyraDecryptDeviceToken(token, -5, out));
    EXPECT_FALSE(PyraDecryptDeviceToken(nullptr, 16, out));
    std::vector<unsigned char> big(4096, 0);
    EXPECT_FALSE(PyraDecryptDeviceToken(big.data(), 4096, out));
    EXPECT_EQ(0u, out.size());
}

TEST(PyraFlagFiles, GoThroughTheDeviceRoot)
{
    TempRoot root("pyraflags");
    EXPECT_FALSE(PyraFlagFileExists(kPyraPayloadOptFlag));
    root.touch("/sdcard/ROMDISK/payloadOpt");
    EXPECT_TRUE(PyraFlagFileExists(kPyraPayloadOptFlag));
    EXPECT_FALSE(PyraFlagFileExists(kPyraSdkRetryEnabledFlag));
    root.touch("/sdcard/ROMDISK/sdkRetryEnabled");
    EXPECT_TRUE(PyraFlagFileExists(kPyraSdkRetryEnabledFlag));
}

}  // namespace
