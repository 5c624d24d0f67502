// A first-contact HTTPS server for the tests (tests/support/https_peer.py)
// on 127.0.0.1, with a server certificate of the test CA; with requireClient
// it accepts only clients presenting a certificate of that CA.
#pragma once
#include "base/Shell.h"
#include "tests/support/FakeHostCerts.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

class HttpsPeer {
public:
    HttpsPeer(const TestCa& ca, const std::string& serverBase, bool requireClient = true)
        : m_routes(ca.dir() + "/routes-" + std::to_string(++Count())), m_record(m_routes + ".record")
    {
        setRoutes(Json::Value(Json::objectValue));
        std::string cmd = "/usr/bin/python3 " + ShellQuote(BRIDGED_TEST_SUPPORT_DIR "/https_peer.py") +
                          " --cert " + ShellQuote(serverBase + ".pem") + " --key " + ShellQuote(serverBase + ".key") +
                          " --routes " + ShellQuote(m_routes) + " --record " + ShellQuote(m_record);
        if (requireClient)
            cmd += " --ca " + ShellQuote(ca.caCert());
        m_child.reset(new ChildPeer(cmd));
        if (m_child->waitForOutput("listening ", 20000)) {
            const std::string out = m_child->output();
            m_port = std::stoi(out.substr(out.find("listening ") + 10));
        }
    }
    int port() const { return m_port; }
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void setRoutes(const Json::Value& routes)
    {
        std::ofstream(m_routes + ".tmp") << Json::FastWriter().write(routes);
        std::rename((m_routes + ".tmp").c_str(), m_routes.c_str());
    }
    void route(const std::string& path, const Json::Value& answer)
    {
        m_table[path] = answer;
        setRoutes(m_table);
    }
    std::vector<Json::Value> requests() const
    {
        std::vector<Json::Value> out;
        std::ifstream f(m_record);
        std::string line;
        Json::Reader reader;
        while (std::getline(f, line)) {
            Json::Value v;
            if (reader.parse(line, v))
                out.push_back(v);
        }
        return out;
    }

private:
    static int& Count()
    {
        static int n = 0;
        return n;
    }
    std::string m_routes, m_record;
    Json::Value m_table{Json::objectValue};
    std::unique_ptr<ChildPeer> m_child;
    int m_port = -1;
};

// A recorded request's header value, or "<none>".
inline std::string Header(const Json::Value& request, const std::string& name)
{
    for (const Json::Value& h : request["headers"])
        if (h[0].asString() == name)
            return h[1].asString();
    return "<none>";
}

// A recorded request is a JSON POST of body to path by the client cn.
inline void ExpectJsonPost(const Json::Value& request, const std::string& path, const std::string& body,
                           const std::string& cn)
{
    EXPECT_EQ("POST", request["method"].asString());
    EXPECT_EQ(path, request["path"].asString());
    EXPECT_EQ(body, request["body"].asString());
    EXPECT_EQ("application/json", Header(request, "Accept"));
    EXPECT_EQ("application/json", Header(request, "Content-Type"));
    EXPECT_EQ(cn, request["cn"].asString());
}
