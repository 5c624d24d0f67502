// A device token for the device-cloud library's tests: a client certificate
// of a test CA and its key, encrypted the way provisioning does it (AES-128-CBC
// under the library's token key and IV, given to the test program as
// PYRASDK_TEST_TOKEN_KEY / PYRASDK_TEST_TOKEN_IV).
#pragma once
#include "base/Shell.h"
#include "tests/support/FakeHostCerts.h"

#include <fstream>
#include <iterator>
#include <string>

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The token of the certificate issued to cn ("" when openssl failed).
inline std::string MakeDeviceToken(TestCa& ca, const std::string& cn)
{
    const std::string base = ca.issue(cn, "DNS:" + cn);
    const std::string out = base + ".token";
    RunShell("openssl enc -aes-128-cbc -K " PYRASDK_TEST_TOKEN_KEY " -iv " PYRASDK_TEST_TOKEN_IV " -in " +
             ShellQuote(base + ".both") + " -out " + ShellQuote(out));
    return ReadWhole(out);
}
