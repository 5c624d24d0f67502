// The hub's front door for devices, in front of the test broker: it speaks
// to each device as a hub does and routes per device. A device connects
// over TLS 1.2 and logs in (client id its Cid, user name
// "{host}/{Cid}/?api-version=...", password a shared-access signature token
// of its key); the gate recomputes the token and refuses a wrong, expired or
// raw one with CONNACK 5 (not authorised). A device logged in gets a broker
// connection of its own, on which the gate maps the hub's method topics
// ($iothub/methods/POST/..., $iothub/methods/res/...) to the broker's topics
// of that one device ($iothub/devices/{Cid, encoded}/methods/...), so a call
// reaches only the device it names; device-to-cloud events on
// devices/{Cid}/messages/events/... pass as they are. Any other topic ends
// the connection, as a hub does, and so does the expiry of the token the
// device logged in with: a device keeps its connection only by logging in
// again with a new token before then.
#pragma once
#include "tests/support/Recorder.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The broker's topics of one device's methods, behind the gate.
std::string DeviceMethodsTopic(const std::string& cid);
// What the hub side subscribes to for every device's method answers.
extern const char kDeviceAnswersSubscription[];

struct HubLogin {
    std::string cid, user, password;
    int code;  // the CONNACK return code the device got
};

// The end of a device's connection that logged in.
struct HubEnd {
    std::string cid;
    bool expired;  // the hub ended it when its token expired
};

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// What of a device's logins must never be seen in a log: each password (the
// token), and the signature in it as sent and decoded.
std::vector<std::string> LoginSecrets(const std::vector<HubLogin>& logins);

class HubGate {
public:
    // devices: Cid -> key (base64); backendPort: the broker's plain listener,
    // where each device logs in with its Cid as user name and its key as
    // password; certBase: the gate's certificate (<certBase>.pem, .key).
    HubGate(const std::string& host, const std::vector<std::pair<std::string, std::string>>& devices,
            int backendPort, const std::string& certBase);
    ~HubGate();
    bool start(int port);  // on 127.0.0.1
    void stop();           // ends every connection
    Recorder<HubLogin>& logins() { return m_logins; }
    // Every end of a connection that logged in, in order. An end is
    // recorded once the connection's thread is joined and its descriptors
    // are closed: a test that waited for it counts what it holds settled.
    Recorder<HubEnd>& ends() { return m_ends; }
    // Sets the hub's clock seconds ahead of the real one (0 at first; logins
    // and expiries are judged by it). Returns once every connection logged in
    // has checked its token against the moved clock: one whose token expired
    // by it has ended, and its end is recorded.
    void setClockShift(int64_t seconds);
    // Waits until a connection of the device has its method calls
    // subscribed (the broker acknowledged it), at most ms times WaitScale().
    // A call made before that is lost, as a hub refuses a call to a device
    // that does not take calls yet.
    bool waitMethodsReady(const std::string& cid, int ms);
    // The same, or until gone() holds: the device's connection will not
    // come (its owner closed it meanwhile). gone() is asked again at each
    // poke(), with the gate's lock held; it must not wait on the gate.
    bool waitMethodsReadyOrGone(const std::string& cid, int ms, const std::function<bool()>& gone);
    // Wakes the waits above to ask again, and the acceptor waiting for
    // descriptors (a test that held them short gave them back).
    void poke();
    // Waits until every device connection has ended and its thread is gone,
    // at most ms times WaitScale(): also one the system completed that the
    // gate has not taken yet (a device that closed it at once).
    bool waitNoDevices(int ms);

    // The CONNACK return code for a login: 0, or 5 when the device is not
    // known, the user name is not the device's, or the password is not a
    // token of the device's key for this hub that expires after now. With 0,
    // *expiry (when given) is the token's expiry.
    static int CheckLogin(const std::string& host, const std::string& cid, const std::string& key,
                          const std::string& user, const std::string& password, int64_t now,
                          int64_t* expiry = nullptr);

private:
    struct Conn;
    void acceptLoop();
    void serve(Conn* conn);
    void reapLoop();
    int64_t now();

    std::string m_host;
    std::vector<std::pair<std::string, std::string>> m_devices;
    int m_backendPort;
    void* m_ctx = nullptr;  // SSL_CTX
    int m_listener = -1;
    std::thread m_acceptor;
    std::thread m_reaper;  // joins and closes each connection as it ends
    std::mutex m_lock;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::condition_variable m_changed;
    std::multiset<std::string> m_ready;  // Cids of the connections taking calls
    int64_t m_clockShift = 0;
    unsigned m_clockMoves = 0;  // setClockShift calls so far
    unsigned m_pokes = 0;       // poke calls so far
    unsigned m_endings = 0;     // connections ended so far: their order
    bool m_reaping = false;     // the reaper joins and closes connections it took off the list
    Recorder<HubLogin> m_logins;
    Recorder<HubEnd> m_ends;
};
