// The device's identity as the proxy hands it over, and the first-contact
// request body the cloud gets for it.
#pragma once

const char kDeviceInfo[] =
    R"({"BuildDate":"2026-01-02","Category":"Display","DeviceVersion":"1.2.3","Manufacturer":"Lumaro",)"
    R"("MacAddress":"00:1A:2B:3C:4D:5E","Model":"LX-55","Name":"Lobby","PufVersion":"7","SerialNumber":"S123"})";

const char kExpectedBody[] =
    R"({"BuildDate":"2026-01-02","Cid":"00-1A-2B-3C-4D-5E_-1","MACAddress":"00:1A:2B:3C:4D:5E",)"
    R"("Manufacturer":"Lumaro","Model":"LX-55","Name":"Lobby","PufVersion":"7","SchemaVersion":"2.0",)"
    R"("SerialNumber":"S123","Type":"Display","Version":"1.2.3"})"
    "\n";
