// What the join layer reads and writes of the application core: the
// display's identity texts, the network settings and the shell. A hooks
// table the application registers at start-up (JoinsApp_SetHooks); the join
// layer calls the Joins* functions below, each of which goes through the
// table or does its documented default while nothing (or a null entry) is
// registered.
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

struct JoinsAppHooks {
    // The display model name as the application holds it. Default: "".
    std::string (*displayModel)();
    // A copy of the identity texts and numbers, each read under the
    // application's lock. Default: all empty and 0.
    JoinsDisplayIdentity (*readDisplayIdentity)();
    // Replace the display's version / model text when it is still empty.
    // Default: nothing.
    void (*setDisplayVersionIfEmpty)(const std::string& version);
    void (*setDisplayModelIfEmpty)(const std::string& model);
    // Default: out unchanged.
    void (*getNetworkSettings)(CCommT418* port, JoinsNetworkSettings& out);
    // The output of a fixed command; false when it could not be read back.
    // Default: false, out empty.
    bool (*shellOutput)(const char* command, std::string& out);
    // The link SDK's version text. Default: "".
    const char* (*sdkVersion)();
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before any link starts.
void JoinsApp_SetHooks(const JoinsAppHooks* hooks);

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
