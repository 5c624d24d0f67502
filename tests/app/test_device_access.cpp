// The application's answers about the device (app/DeviceAccess.cpp), read
// through the table it registers: each text from its own place, a replacement
// only where the text lives in the project (and only while it is empty, when
// asked), the identity read together, and nothing known without a project.
#include <gtest/gtest.h>

#include <string>

#include "app/AppHooks.h"
#include "app/AppServices.h"
#include "app/Project.h"
#include "link/LnpAppBridge.h"
#include "tests/support/AppTestRoot.h"
#include "tests/app/FakeLower.h"
#include "tests/support/MyStringText.h"

namespace {

class DeviceAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        RegisterDeviceAccess();
        ASSERT_NE(g_fakeDeviceHooks, nullptr);
        project = new CProject();
        g_pProject = project;
    }
    void TearDown() override
    {
        g_pProject = nullptr;
        delete project;
    }
    const DeviceHooks& Device() const { return *g_fakeDeviceHooks; }

    AppTestRoot root;
    CProject* project = nullptr;
};

struct ProjectText {
    DeviceText which;
    CMyString CProject::*member;
    const char* value;
};
const ProjectText kProjectTexts[] = {
    {DeviceText::HostName, &CProject::m_strMyHostName, "lobby"},
    {DeviceText::DisplayModel, &CProject::m_strDispModel, "K410"},
    {DeviceText::DisplaySerialNo, &CProject::m_strDispSerialNo, "SN77"},
    {DeviceText::DisplayVersion, &CProject::m_strDispVersion, "v2.3"},
    {DeviceText::SignalSource, &CProject::m_strSignalSource, "HDMI2"},
};

}  // namespace

TEST_F(DeviceAccess, EachTextComesFromItsOwnPlace)
{
    for (const auto& t : kProjectTexts)
        project->SetText(t.member, t.value);
    for (const auto& t : kProjectTexts)
        EXPECT_EQ(Device().text(t.which), t.value) << t.value;

    root.Fixture("ifconfig", BusyBoxListing("192.168.0.10"));
    EXPECT_EQ(Device().text(DeviceText::MacText), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(Device().text(DeviceText::BrLanAddress), "192.168.0.10");
    UciSetLan("proto", "dhcp");
    EXPECT_EQ(Device().text(DeviceText::LanProto), "dhcp");
}

TEST_F(DeviceAccess, ReplacesProjectTextsOnlyAndOnlyIfEmptyWhenAsked)
{
    for (const auto& t : kProjectTexts) {
        SCOPED_TRACE(t.value);
        Device().setText(t.which, t.value, true);
        EXPECT_EQ(MyStringText(project->GetText(t.member)), t.value);
        Device().setText(t.which, "other", true);
        EXPECT_EQ(MyStringText(project->GetText(t.member)), t.value);
        Device().setText(t.which, "other", false);
        EXPECT_EQ(MyStringText(project->GetText(t.member)), "other");
    }
    // Texts the project does not hold are not written anywhere.
    Device().setText(DeviceText::MacText, "x", false);
    Device().setText(DeviceText::LanProto, "x", false);
    for (const auto& t : kProjectTexts) {
        EXPECT_EQ(MyStringText(project->GetText(t.member)), "other");
    }
}

TEST_F(DeviceAccess, IdentityIsReadTogether)
{
    project->SetText(&CProject::m_strDispModel, "K410");
    project->SetText(&CProject::m_strDispSerialNo, "SN77");
    project->SetText(&CProject::m_strDispVersion, "v2.3");
    project->SetText(&CProject::m_strMac, "00:1A:2B:3C:4D:5E");
    project->SetText(&CProject::m_strControlAddress, "10.0.0.9");
    project->m_nMyIP_ID = 3;
    project->m_nControlPort = 41794;
    const DeviceIdentity id = Device().readIdentity();
    EXPECT_EQ(id.model, "K410");
    EXPECT_EQ(id.serialNo, "SN77");
    EXPECT_EQ(id.version, "v2.3");
    EXPECT_EQ(id.mac, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(id.controlAddress, "10.0.0.9");
    EXPECT_EQ(id.ipid, 3);
    EXPECT_EQ(id.controlPort, 41794);
}

TEST_F(DeviceAccess, WithoutAProjectNothingIsKnown)
{
    project->SetText(&CProject::m_strDispModel, "K410");
    project->m_bDisplayStandby = 1;
    g_pProject = nullptr;
    EXPECT_EQ(Device().text(DeviceText::DisplayModel), "");
    Device().setText(DeviceText::DisplayModel, "K999", false);
    EXPECT_EQ(Device().readIdentity().model, "");
    EXPECT_EQ(Device().displayStandby(), 0);
    Device().hostNameNotice();
    DeviceNetworkSettings net;
    net.address = "kept";
    Device().networkSettings(nullptr, net);
    EXPECT_EQ(net.address, "kept");
    g_pProject = project;
    EXPECT_EQ(Device().displayStandby(), 1);
    EXPECT_EQ(MyStringText(project->GetText(&CProject::m_strDispModel)), "K410");
}
