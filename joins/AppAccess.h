// What the join layer reads and writes of the application core: the
// display's identity texts, the network settings and the shell. All of it
// lives in AppAccess.cpp alone, so a test program may define these functions
// itself in place of the application.
#pragma once
#include <string>

class CCommT418;

struct JoinsDisplayIdentity {
    std::string model;
    std::string serialNo;
    std::string version;
    std::string mac;
    std::string controlAddress;
    int ipid = 0;
    int controlPort = 0;
};

struct JoinsNetworkSettings {
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
    int dhcp = 0;
};

// The display model name as the application holds it ("" before it is known).
std::string JoinsDisplayModel();
// A copy of the identity texts and numbers, each read under the
// application's lock.
JoinsDisplayIdentity JoinsReadDisplayIdentity();
// Replaces the display's version / model text when it is still empty.
void JoinsSetDisplayVersionIfEmpty(const std::string& version);
void JoinsSetDisplayModelIfEmpty(const std::string& model);
void JoinsGetNetworkSettings(CCommT418* port, JoinsNetworkSettings& out);
// The output of a fixed command; false when it could not be read back.
bool JoinsShellOutput(const char* command, std::string& out);
// The link SDK's version text.
const char* JoinsSdkVersion();
