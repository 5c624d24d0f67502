// Network values as the display settings protocol and GetNetworkSettings
// read them (app/NetHelpers.cpp): the tests an address text must pass and
// the first look-up of the gateway and the DNS servers.
#pragma once
#include <string>

#include "base/MyString.h"

// Not empty, longer than 6 characters and holding a '.'.
bool PlainAddress(const CMyString& text);
// Longer than 6 characters and four decimal fields 0 to 255.
bool StrictAddress(const CMyString& text);
// network.lan.proto holds "static" or is empty.
bool StaticMode(const CMyString& proto);
// What ShellGetOutput returns for command ("" when unreadable).
CMyString ShellOutput(const std::string& command);
// The Ethernet carrier as the kernel shows it ("0" while the link is down).
CMyString CarrierState();
// The default gateway: uci's in static mode ("0.0.0.0" when it is no
// address), else the DHCP route's, else /etc/router.txt.
CMyString LanGateway(bool staticMode);
// DNS server 1 or 2: uci's dns1/dns2 in static mode ("0.0.0.0" when no
// address); otherwise as the DNS mode flag and the carrier say.
CMyString LanDns(int which, bool staticMode);
// br-lan's address: up to 100 looks 250 ms apart until it has one other than
// 127.0.0.1; after 23 looks, gives up when the carrier is down. "" when none.
CMyString WaitBrLanAddress();
// br-lan's netmask: up to 100 looks 40 ms apart. "" when none.
CMyString WaitBrLanMask();
