// Ancillary and cloud-owned devices without a hub: what the cloud side reads
// from the cloud's answers, what it builds, the heartbeat timing of device
// channels, the transport's pending list and a channel object's own state.
#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraDevices.h"
#include "pyrasdk/PyraHostAgent.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraHeldObjects.h"
#include "pyrasdk/PyraTransport.h"
#include "pyrasdk/include/PyraChannel.h"

#include "pyrasdk/LogCapture.h"
#include "JsonText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Concrete channel for the tests: it keeps the payloads handed to it, in order, so a test can
// compare exactly what reached the host's handler.
class TestChannel : public PyraChannel {
public:
    using PyraChannel::PyraChannel;
    void handlePayload(const std::string& payload) override { payloads.push_back(payload); }
    std::vector<std::string> payloads;
};

// Records what the host's disposer gets; the objects are the test's own.
struct Disposed {
    // The list is one static shared by the tests that use it, so a test clears it before it counts
    // what the disposer got.
    static std::vector<PyraChannel*>& List()
    {
        static std::vector<PyraChannel*> list;
        return list;
    }
    // Matches the library's remove callback. It only notes the pointer and must not delete it,
    // because the channels given back here live on a test's stack.
    static int Disposer(PyraChannel* c)
    {
        List().push_back(c);
        return 0;
    }
};

// extractRegisterInfofromJson rewrites its argument in place. A group absent from the input stays
// absent, but a group that is there gets its full set of members, with null for those it lacks:
// ParentInfo with just ProgramLocation gains a null ParentCid and Version. A DeviceInfo that is a
// string still counts as present, RegistrationId is kept whole whatever its type, and an array in
// place of the device ends as {}.
TEST(PyraDevices, RegistrationEntryKeepsTheNamedMembersOfEachGroupPresent)
{
    struct Row {
        const char* device;
        const char* entry;
    };
    const Row rows[] = {
        {R"({"DeviceInfo":{"Category":"Cam","Manufacturer":"M","Model":"X1","Name":"n","Version":"2","Extra":1},
             "RegistrationId":"r1","Other":{}})",
         R"({"DeviceInfo":{"Category":"Cam","Manufacturer":"M","Model":"X1","Name":"n","Version":"2"},"RegistrationId":"r1"})"},
        {R"({"ParentInfo":{"ProgramLocation":"p"},"BasicDriverInformation":{}})",
         R"({"BasicDriverInformation":{"Description":null,"DriverVersionDate":null,"Version":null},)"
         R"("ParentInfo":{"ParentCid":null,"ProgramLocation":"p","Version":null}})"},
        {R"({"RegistrationId":{"deep":[1]}})", R"({"RegistrationId":{"deep":[1]}})"},
        {R"({})", R"({})"},
        {R"([1,2])", R"({})"},
        {R"({"DeviceInfo":"not an object"})",
         R"({"DeviceInfo":{"Category":null,"Manufacturer":null,"Model":null,"Name":null,"Version":null}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        Json::Value device = Parse(row.device);
        extractRegisterInfofromJson(device);
        // Both sides are parsed values, so member order and spacing in the row's text don't
        // matter.
        EXPECT_EQ(Parse(row.entry), device);
    }
}

// When the parsed request holds the named member, just that member's value is taken and its
// siblings are dropped: "x":2 disappears in the first row. When it doesn't, the whole parsed value
// goes under the member's name, even a bare number such as 7. The Action block is the same in both
// cases, with Results present as null.
TEST(PyraDevices, DeviceRequestTakesTheNamedMemberOrTheWholeRequest)
{
    struct Row {
        const char* member;
        const char* parsed;
        const char* expected;
    };
    const Row rows[] = {
        {"Devices", R"({"Devices":[{"a":1}],"x":2})",
         R"({"Devices":[{"a":1}],"Action":{"Operations":[{"TargetObject":"T","Operation":"Op","Results":null}]}})"},
        {"Devices", R"({"x":2})",
         R"({"Devices":{"x":2},"Action":{"Operations":[{"TargetObject":"T","Operation":"Op","Results":null}]}})"},
        {"Device", R"({"Device":{"Power":"On"}})",
         R"({"Device":{"Power":"On"},"Action":{"Operations":[{"TargetObject":"T","Operation":"Op","Results":null}]}})"},
        {"Device", R"(7)",
         R"({"Device":7,"Action":{"Operations":[{"TargetObject":"T","Operation":"Op","Results":null}]}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.parsed);
        Json::Value request(Json::objectValue);
        PyraFillDeviceRequest(request, row.member, Parse(row.parsed), "T", "Op");
        EXPECT_EQ(Parse(row.expected), request);
    }
}

// The cloud gives heartbeat intervals in minutes; device channels count in
// seconds, so a missing interval of a cloud-owned device is 5 minutes, not
// 300000 of them.
TEST(PyraDevices, HeartbeatIntervalsAreSecondsFromMinutes)
{
    // The fallback is already in seconds and is returned unconverted for a missing, negative or
    // non-numeric interval and for a holder that isn't an object. Zero is a real value, so it
    // gives 0 and not the fallback. Large values saturate: 35791394 minutes are 2147483640
    // seconds, 7 below INT_MAX, and one minute more would overflow an int, so the result is
    // INT_MAX.
    struct Row {
        const char* holder;
        int fallback;
        int seconds;
    };
    const Row rows[] = {
        {R"({"IoTHeartbeatInterval":5})", 300, 300},
        {R"({"IoTHeartbeatInterval":1})", 0, 60},
        {R"({"IoTHeartbeatInterval":0})", 300, 0},
        {R"({})", 300, 300},
        {R"({})", 0, 0},
        {R"({"IoTHeartbeatInterval":-1})", 300, 300},
        {R"({"IoTHeartbeatInterval":"5"})", 300, 300},
        {R"({"IoTHeartbeatInterval":35791394})", 0, 35791394 * 60},
        {R"({"IoTHeartbeatInterval":35791395})", 0, INT_MAX},
        {R"({"IoTHeartbeatInterval":18446744073709551615})", 0, INT_MAX},
        {R"("text")", 300, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.holder);
        EXPECT_EQ(row.seconds, PyraHeartbeatIntervalSec(Parse(row.holder), row.fallback));
    }
    // A registration with no interval of its own shows which fallback the reader passes for
    // cloud-owned devices.
    PyraCloudOwnedDevice device;
    ASSERT_EQ(PyraCloudOwnedRead::kOk,
              PyraReadCloudOwnedDevice(Parse(R"({"DeviceRegistration":{"Cid":"c","Key":"k","Uri":"u"}})"), device));
    EXPECT_EQ(300, device.heartbeatIntervalSec);
}

// A Cid, Key or Uri that is missing or not a string makes the element kSkip with a log line; a Key
// or Uri that is there but empty makes it kUnusable. The model is the Category, or the Model when
// the Category is empty. DeviceInfo without a Category is skipped, while an element with no
// DeviceInfo at all is still read, with an empty model.
TEST(PyraDevices, CloudOwnedListElementsAreReadOrSkipped)
{
    struct Row {
        const char* element;
        PyraCloudOwnedRead read;
        const char* model;
        // Null means the row makes no claim about the log.
        const char* log;
    };
    // The rows below keep c_str() pointers into the strings built from this, so those strings are
    // named locals that outlive the loop; a temporary would leave the rows dangling.
    const char* reg = R"("DeviceRegistration":{"Cid":"c1","Key":"k1","Uri":"hub:1","IoTHeartbeatInterval":2})";
    const std::string withCategory = std::string(R"({"DeviceInfo":{"Model":"M","Category":"Cat"},)") + reg + "}";
    const std::string emptyCategory = std::string(R"({"DeviceInfo":{"Model":"M","Category":""},)") + reg + "}";
    const std::string noCategory = std::string(R"({"DeviceInfo":{"Model":"M"},)") + reg + "}";
    const std::string noInfo = std::string("{") + reg + "}";
    const Row rows[] = {
        {withCategory.c_str(), PyraCloudOwnedRead::kOk, "Cat", nullptr},
        {emptyCategory.c_str(), PyraCloudOwnedRead::kOk, "M", nullptr},
        {noCategory.c_str(), PyraCloudOwnedRead::kSkip, "", "processCloudOwnedDeviceSyncResponse 'Model' not found"},
        {noInfo.c_str(), PyraCloudOwnedRead::kOk, "", nullptr},
        {R"({"DeviceInfo":{"Model":"M","Category":"C"}})", PyraCloudOwnedRead::kSkip, "C", nullptr},
        {R"({"DeviceRegistration":{"Key":"k","Uri":"u"}})", PyraCloudOwnedRead::kSkip, "",
         "processCloudOwnedDeviceSyncResponse 'Cid' not found"},
        {R"({"DeviceRegistration":{"Cid":"c","Key":5,"Uri":"u"}})", PyraCloudOwnedRead::kSkip, "",
         "processCloudOwnedDeviceSyncResponse 'Key' not found"},
        {R"({"DeviceRegistration":{"Cid":"c","Key":"k"}})", PyraCloudOwnedRead::kSkip, "",
         "processCloudOwnedDeviceSyncResponse 'Uri' not found"},
        {R"({"DeviceRegistration":{"Cid":"c","Key":"","Uri":"u"}})", PyraCloudOwnedRead::kUnusable, "", nullptr},
        {R"({"DeviceRegistration":{"Cid":"c","Key":"k","Uri":""}})", PyraCloudOwnedRead::kUnusable, "", nullptr},
        {R"("c1")", PyraCloudOwnedRead::kSkip, "", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.element);
        // A new capture for each row, so a line logged for an earlier element can't satisfy this
        // one's check.
        LogCapture log;
        PyraCloudOwnedDevice device;
        EXPECT_EQ(row.read, PyraReadCloudOwnedDevice(Parse(row.element), device));
        // Compared for refused elements too: the row without DeviceRegistration still yields "C",
        // so the model is filled in before the registration is looked at.
        EXPECT_EQ(row.model, device.model);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.Contains(row.log));
        }
        // The kOk rows all share the registration text above, hence one set of expected values;
        // its interval of 2 minutes becomes 120 seconds.
        if (row.read == PyraCloudOwnedRead::kOk) {
            EXPECT_EQ("c1", device.cid);
            EXPECT_EQ("k1", device.key);
            EXPECT_EQ("hub:1", device.uri);
            EXPECT_EQ(120, device.heartbeatIntervalSec);
        }
    }
}

// Status 0 opens the channel only with a Cid and a non-empty Key; otherwise the device is dropped.
// Statuses 1, 2 and 4 wait, and so does an answer whose Status is absent or is the string "0",
// since nothing has been decided then. 11 is pending, and the refusals tried here, 3 and -1, drop
// the device.
TEST(PyraDevices, RegistrationAnswersDecideTheDevicesNextStep)
{
    struct Row {
        const char* fcs;
        PyraRegistrationStep step;
    };
    const Row rows[] = {
        {R"({"Status":0,"Cid":"c","Key":"k"})", PyraRegistrationStep::kOpen},
        {R"({"Status":0,"Cid":"c","Key":""})", PyraRegistrationStep::kDrop},
        {R"({"Status":0,"Key":"k"})", PyraRegistrationStep::kDrop},
        {R"({"Status":1})", PyraRegistrationStep::kAwait},
        {R"({"Status":2})", PyraRegistrationStep::kAwait},
        {R"({"Status":4})", PyraRegistrationStep::kAwait},
        {R"({})", PyraRegistrationStep::kAwait},
        {R"({"Status":"0","Cid":"c","Key":"k"})", PyraRegistrationStep::kAwait},
        {R"({"Status":11})", PyraRegistrationStep::kPending},
        {R"({"Status":3,"Reason":"no"})", PyraRegistrationStep::kDrop},
        {R"({"Status":-1})", PyraRegistrationStep::kDrop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fcs);
        // The channel id is the ProgramLocation, a dot and the RegistrationId, here Room1.dev7. It
        // must come out the same whatever the status, because it ties the answer to the pending
        // channel.
        Json::Value element = Parse(R"({"RegistrationId":"dev7","ParentInfo":{"ProgramLocation":"Room1"}})");
        element["FcsResponse"] = Parse(row.fcs);
        PyraRegistrationAnswer answer;
        ASSERT_TRUE(PyraReadRegistrationAnswer(element, answer));
        EXPECT_EQ(row.step, PyraRegistrationStepFor(answer));
        EXPECT_EQ("Room1.dev7", answer.channelId());
    }
    PyraRegistrationAnswer answer;
    // An FcsResponse that isn't an object makes the read fail. A missing ParentInfo doesn't, as
    // the next element shows.
    EXPECT_FALSE(PyraReadRegistrationAnswer(Parse(R"({"RegistrationId":"r","FcsResponse":"x"})"), answer));
    ASSERT_TRUE(PyraReadRegistrationAnswer(
        Parse(R"({"RegistrationId":"r","FcsResponse":{"Status":0,"IoTHeartbeatInterval":3}})"), answer));
    EXPECT_EQ(180, answer.heartbeatIntervalSec);
}

// A device channel waits its own interval (seconds) between heartbeats,
// however many of them went unanswered; its first one is due at once, also
// in the first minutes after the device booted.
TEST(PyraDevices, DeviceHeartbeatIsDueOnceItsIntervalPassed)
{
    struct Row {
        // Needed beside the last time: a last of 0 may mean that no heartbeat went out yet or that
        // one went out in second 0, and only the first case is due at once.
        bool sent;
        int now;
        int last;
        int interval;
        bool due;
    };
    // The limit is inclusive: 1299 - 1000 = 299 is too early for an interval of 300, and 1300 is
    // due. The INT_MAX rows guard the subtraction: INT_MAX - (-2) doesn't fit an int, so a plain
    // int difference would overflow where the heartbeat is due.
    const Row rows[] = {
        {true, 1002, 1000, 300, false},  // two seconds after a heartbeat, one unanswered
        {true, 1299, 1000, 300, false},
        {true, 1300, 1000, 300, true},
        {true, 5000, 1000, 300, true},
        {true, 1000, 1000, 0, true},
        {true, 10, 0, 60, false},  // sent in the device's first second
        {false, 10, 0, 60, true},  // none sent yet, ten seconds after boot
        {false, 0, 0, 300, true},
        {true, INT_MAX, -2, INT_MAX, true},
        {true, INT_MAX - 1, 0, INT_MAX, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.sent << " " << row.now << " " << row.last << " " << row.interval);
        EXPECT_EQ(row.due, PyraDeviceHeartbeatDue(row.sent, row.now, row.last, row.interval));
    }
}

// The limit applies to the sum of the two counts: 990 + 7 = 997 still leaves room, 998 is full,
// however it is divided between pending and registered.
TEST(PyraDevices, ChannelLimitCountsPendingAndRegisteredTogether)
{
    EXPECT_FALSE(PyraDeviceChannelsFull(0, 0));
    EXPECT_FALSE(PyraDeviceChannelsFull(990, 7));
    EXPECT_TRUE(PyraDeviceChannelsFull(990, 8));
    EXPECT_TRUE(PyraDeviceChannelsFull(0, 998));
    // An id splits at its first dot, so later dots stay in the name. An id without a dot, as
    // cloud-owned channels have here, is reported as not splittable.
    std::string group;
    std::string name;
    EXPECT_TRUE(PyraSplitChannelId("Room.1.dev", group, name));
    EXPECT_EQ("Room", group);
    EXPECT_EQ("1.dev", name);
    EXPECT_FALSE(PyraSplitChannelId("c1", group, name));
}

TEST(PyraChannelObject, NewChannelStateAndCallbacks)
{
    TestChannel c("Room.dev");
    EXPECT_EQ(1, c.getChannelState());
    EXPECT_FALSE(c.isCloudOwned());
    EXPECT_EQ("", c.getCID());
    EXPECT_EQ("", c.getModel());
    EXPECT_EQ("Room.dev", c.getChannelID());
    c.setCID("cid");
    c.setModel("m");
    c.setCloudOwned(true);
    EXPECT_EQ("cid", c.getCID());
    EXPECT_EQ("m", c.getModel());
    EXPECT_TRUE(c.isCloudOwned());

    // Only the stored pointers are compared here. The lambda captures nothing, which lets it
    // convert to the plain function pointer the setter takes.
    PyraChannel_Set_AddCallback([](const std::string& cid) -> PyraChannel* { return new TestChannel(cid); });
    PyraChannel_Set_RemoveCallback(&Disposed::Disposer);
    EXPECT_NE(nullptr, AddChannelCallback.load());
    EXPECT_EQ(&Disposed::Disposer, RemoveChannelCallback.load());
    // The callbacks are process-wide, so they are set back to null; otherwise later tests would
    // start with this factory and disposer in place.
    PyraChannel_Set_AddCallback(nullptr);
    PyraChannel_Set_RemoveCallback(nullptr);
    EXPECT_EQ(nullptr, AddChannelCallback.load());
    EXPECT_EQ(nullptr, RemoveChannelCallback.load());
}

// Every event the library queues to the project while the tap is set.
struct ProjectEvents {
    // Static because the tap is a plain function without a context argument, so it has no object
    // to record into.
    static std::vector<int>& Events()
    {
        static std::vector<int> events;
        return events;
    }
    static void Tap(int evnt, const char*, int) { Events().push_back(evnt); }
    // Clears first and installs the tap second, so events of an earlier test aren't counted.
    ProjectEvents()
    {
        Events().clear();
        QllnStMachProSetEventTap(&Tap);
    }
    // Removing the tap in the destructor also covers a test that leaves early through a failed
    // ASSERT.
    ~ProjectEvents() { QllnStMachProSetEventTap(nullptr); }
};

TEST(PyraChannelObject, WithoutTheLibraryEveryOperationFails)
{
    // Precondition of the whole test: with a manager left in this global, the results below would
    // say nothing about the library being absent.
    ASSERT_EQ(nullptr, g_pQlnMgr);
    ProjectEvents tap;
    TestChannel c("Room.dev");
    EXPECT_EQ(nullptr, getTransportHandle());
    EXPECT_EQ(3, c.SendPayloadAsync("{}"));
    EXPECT_FALSE(c.sendGetFullPayloadRequest());
    // Valid and malformed JSON give the same 3 without the library, so this code alone doesn't
    // tell a caller that the text was bad.
    EXPECT_EQ(3, c.OpenChannelAsync(R"({"Device":{}})"));
    EXPECT_EQ(3, c.OpenChannelAsync("not json"));
    EXPECT_FALSE(PyraChannel::ChannelExists("Room.dev"));
    // Closing must also be harmless without the library: it may not queue an event to the project,
    // which the empty tap confirms.
    c.CloseChannel();
    EXPECT_TRUE(tap.Events().empty());
}

// A transport without a hub: its session cannot be made from an empty URI.
struct HublessTransport {
    // Declared before the transport, which takes its address: members are built in this order and
    // destroyed in reverse, so the manager outlives the transport.
    QuillonMgr mgr{"/nonexistent/certs", nullptr, nullptr};
    LumaflowTransport transport{"", &mgr, PyraWallNow()};
};

// The pending list is keyed by channel id. a2 has the id of a and is ignored, as is the null
// pointer, so four adds leave two entries. Removing hands the stored pointer back to the caller
// and doesn't delete it; removing again gives null.
TEST(PyraTransportChannels, PendingListKeepsTheFirstObjectOfAnId)
{
    LogCapture log;
    HublessTransport h;
    LumaflowTransport& t = h.transport;
    TestChannel a("Room.a");
    TestChannel a2("Room.a");
    TestChannel b("b-cid");
    t.AddPendingChannel(&a);
    t.AddPendingChannel(&a2);
    t.AddPendingChannel(&b);
    t.AddPendingChannel(nullptr);
    EXPECT_EQ(2, t.PendingChannelCount());
    EXPECT_EQ(0, t.RegisteredChannelCount());
    EXPECT_TRUE(log.Contains("AddPendingChannel: Added channel Room.a to pending list"));
    EXPECT_TRUE(t.PendingChannelExists("Room.a"));
    EXPECT_EQ(&a, t.RemovePendingChannel("Room.a"));
    EXPECT_TRUE(log.Contains("AddPendingChannel: Removed channel Room.a from pending list"));
    EXPECT_EQ(nullptr, t.RemovePendingChannel("Room.a"));
    EXPECT_FALSE(t.PendingChannelExists("Room.a"));
    // Taking out the last entry also matters for lifetime: the channels are declared after the
    // transport and die before it, so it must not keep pointers to them.
    EXPECT_EQ(&b, t.RemovePendingChannel("b-cid"));
    EXPECT_EQ(0, t.PendingChannelCount());
}

TEST(PyraTransportChannels, ChannelThatCannotOpenGoesBackToItsOwner)
{
    LogCapture log;
    HublessTransport h;
    LumaflowTransport& t = h.transport;
    // An id that was not put on the pending list first is refused before any connection is tried.
    EXPECT_EQ(nullptr, t.AddAncillaryChannel("Room.x", "cid", "key", 60));
    EXPECT_TRUE(log.Contains("AddAncillaryChannel: Unexpected ID Room.x"));

    Disposed::List().clear();
    PyraChannel_Set_RemoveCallback(&Disposed::Disposer);
    TestChannel ancillary("Room.dev");
    TestChannel owned("c-owned");
    owned.setCloudOwned(true);
    t.AddPendingChannel(&ancillary);
    t.AddPendingChannel(&owned);
    // Both ids are pending, so these calls get as far as making a session, which fails for the
    // empty URI. What happens to each object then depends on its cloud-owned flag.
    EXPECT_EQ(nullptr, t.AddAncillaryChannel("Room.dev", "cid1", "key", 60));
    EXPECT_EQ(nullptr, t.AddAncillaryChannel("c-owned", "c-owned", "key", 60));
    PyraChannel_Set_RemoveCallback(nullptr);
    // The host's own device waits for its next registration; the cloud's is
    // given back to the host.
    EXPECT_TRUE(t.PendingChannelExists("Room.dev"));
    EXPECT_FALSE(t.PendingChannelExists("c-owned"));
    EXPECT_EQ(std::vector<PyraChannel*>{&owned}, Disposed::List());
    EXPECT_EQ(0, t.RegisteredChannelCount());
    // The host's channel is still listed, so it is taken out before the stack object ends.
    t.RemovePendingChannel("Room.dev");
}

// With no descriptor left for one more hub connection a device channel is
// refused with a log line that says so, before anything is opened.
TEST(PyraTransportChannels, NoDescriptorsLeftRefusesTheChannelClearly)
{
    LogCapture log;
    HublessTransport h;
    LumaflowTransport& t = h.transport;
    TestChannel ancillary("Room.dev");
    t.AddPendingChannel(&ancillary);
    // The tight limit below holds for the whole process: the manager's
    // project thread is stopped first, so nothing else runs short of
    // descriptors meanwhile (a sanitizer's own checks open a pipe).
    QllnStMachProDeInit();
    ASSERT_FALSE(QllnStMachProRunning());

    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int why = 0;
    // The check must pass under the normal limit, or the refusal below would prove nothing about
    // the tightened one.
    ASSERT_TRUE(PyraDescriptorsForDeviceChannel(why));
    // The lowest descriptor free now: a limit just above it leaves fewer than
    // one hub connection needs.
    int probe = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(probe, 0);
    struct rlimit tight = saved;
    // Descriptor numbers must stay below the soft limit, so probe + 2 leaves just two: with a
    // probe of 9 the limit is 11, and only 9 and 10 can still be opened. The hard limit is
    // untouched, which allows raising the soft one again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(probe) + 2;
    close(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    // Results are only stored while the limit is tight. An assertion here could leave the test
    // with the limit still lowered for the whole process.
    const bool left = PyraDescriptorsForDeviceChannel(why);
    CHANNEL_HANDLE handle = t.AddAncillaryChannel("Room.dev", "cid1", "key", 60);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    EXPECT_FALSE(left);
    EXPECT_EQ(EMFILE, why);
    EXPECT_EQ(nullptr, handle);
    EXPECT_TRUE(log.Contains("AddAncillaryChannel: channelID[Room.dev] not opened: no descriptors left for a hub "
                             "connection"));
    // The refusal leaves the host's channel pending, so a later registration answer can still open
    // it.
    EXPECT_TRUE(t.PendingChannelExists("Room.dev"));
    t.RemovePendingChannel("Room.dev");
}

// The check counts the free descriptors under the limit (it never takes them,
// which would fail another thread's open meanwhile): a hub connection's
// descriptors and the spares fit, or the channel is refused with EMFILE.
TEST(PyraTransportChannels, DescriptorCheckCountsTheFreeOnesUnderTheLimit)
{
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // The limit at which exactly `freeSlots` descriptors are free.
    auto limitWithFree = [](int freeSlots) {
        int fd = 0;
        for (int free = 0;; ++fd)
            if (fcntl(fd, F_GETFD) < 0 && ++free == freeSlots)
                return static_cast<rlim_t>(fd) + 1;
    };
    // The boundary is 12 free descriptors: 11 are one too few.
    const struct {
        int freeSlots;
        bool fits;
    } rows[] = {{12, true}, {11, false}, {1, false}, {40, true}};
    for (const auto& row : rows) {
        struct rlimit tight = saved;
        tight.rlim_cur = limitWithFree(row.freeSlots);
        // The test may only lower the limit. If this fails, the process started with too little
        // room for the row.
        ASSERT_LE(tight.rlim_cur, saved.rlim_cur);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
        // Starts at a value that is neither 0 nor EMFILE, so the last check shows that the
        // function sets it on success as well.
        int why = -1;
        const bool fits = PyraDescriptorsForDeviceChannel(why);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
        EXPECT_EQ(row.fits, fits) << row.freeSlots;
        EXPECT_EQ(row.fits ? 0 : EMFILE, why) << row.freeSlots;
    }
}

// A call on a device's channel: a heartbeat answer clears the device's
// unanswered count, anything else goes to the host's handler; the answer is
// always "{}".
TEST(PyraTransportChannels, DeviceMethodTable)
{
    struct Row {
        const char* payload;
        bool toHandler;
    };
    // Only an object whose Stype is the string HeartBeatResponse counts as a heartbeat answer;
    // other members, even a foreign Cid, don't change that. A numeric Stype, an array, text that
    // isn't JSON and an empty payload all reach the handler unchanged.
    const Row rows[] = {
        {R"({"Stype":"HeartBeatResponse"})", false},
        {R"({"Stype":"HeartBeatResponse","Type":"Put","Cid":"other"})", false},
        {R"({"Stype":"Command","Power":"On"})", true},
        {R"({"Stype":7})", true},
        {R"(["Stype","HeartBeatResponse"])", true},
        {R"(not json)", true},
        {"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        TestChannel c("Room.dev");
        // The library holds c (a life in its table) while a connection of
        // it takes calls.
        PyraHeldObjects& table = PyraHeldObjects::Get();
        PyraHeldObjects::Life life = 0;
        {
            // The table's Locked calls need its lock held. The block ends before the device method
            // is called, so that call finds the table unlocked.
            std::lock_guard<std::mutex> hold(table.lock());
            life = table.holdLocked(&c, c.getChannelID(), true);
        }
        LumaflowTransport::DeviceConnection connection(nullptr, &c, life, c.getChannelID());  // the hub callbacks' context
        // Starts above zero, so a cleared count can be told from one left alone.
        c.unansweredHeartbeats.store(2);
        unsigned char* answer = nullptr;
        size_t answerSize = 0;
        const std::string payload = row.payload;
        // The payload goes in with its length. The answer buffer comes back through the pointer
        // and belongs to the caller, who releases it with free().
        EXPECT_EQ(200, LumaflowTransport::Wrapper_AncillaryDeviceMethod(
                           "cloud", reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), &answer,
                           &answerSize, &connection));
        ASSERT_EQ(2u, answerSize);
        EXPECT_EQ("{}", std::string(reinterpret_cast<char*>(answer), answerSize));
        free(answer);
        EXPECT_EQ(row.toHandler ? 2 : 0, c.unansweredHeartbeats.load());
        EXPECT_EQ(row.toHandler ? std::vector<std::string>{payload} : std::vector<std::string>{}, c.payloads);
        // The life is forgotten before c ends, or the table would keep a pointer to a dead stack
        // object. The guard is the last local declared, so the lock is released before the
        // connection and the channel are destroyed.
        std::lock_guard<std::mutex> hold(table.lock());
        table.livesLocked().forget(life);
    }
    LogCapture log;
    unsigned char* answer = nullptr;
    size_t answerSize = 0;
    // Without a context there is no device to serve, and the call answers 400. The buffer starts
    // as null, so the free below is valid whether or not one was given.
    EXPECT_EQ(400, LumaflowTransport::Wrapper_AncillaryDeviceMethod("cloud", nullptr, 0, &answer, &answerSize,
                                                                     nullptr));
    free(answer);
    EXPECT_TRUE(log.Contains("Wrapper_AncillaryDeviceMethod channel NULL"));
}

TEST(PyraCloudMgrDevices, WithoutTransportNothingIsSentOrOpened)
{
    LogCapture log;
    ProjectEvents tap;
    QuillonMgr mgr("/nonexistent/certs", nullptr, nullptr);
    EXPECT_EQ(-1, mgr.createADFCSRegisterRequest(R"({"Device":{}})", "", "SetPartial"));
    EXPECT_TRUE(log.Contains("lumaFlowTransport null"));
    EXPECT_EQ(-1, mgr.issueADFCSRegisterRequest(nullptr, "", "x", true));
    EXPECT_TRUE(log.Contains("issueADFCSRegisterRequest json[0x0]"));
    EXPECT_EQ(-1, mgr.issueADFCSRegisterRequest("{", "", "x", true));
    EXPECT_TRUE(log.Contains("issueADFCSRegisterRequest jsonReader.parse failed"));
    // A null fourth argument gives -1. With an empty string there, a body that doesn't parse is
    // logged and the result is 0.
    EXPECT_EQ(-1, mgr.issueQuillonAncillaryTelemetry("a", "b", "{}", nullptr, "x"));
    EXPECT_EQ(0, mgr.issueQuillonAncillaryTelemetry("a", "b", "{", "", "x"));
    EXPECT_TRUE(log.Contains("issueQuillonAncillaryTelemetry jsonReader.parse failed"));
    EXPECT_EQ(-1, mgr.issueCloudOwnedDeviceGetFullPayload("a", "b"));

    // Without a factory no channel object is made; without a transport none
    // is opened.
    static int made = 0;
    made = 0;
    PyraChannel_Set_AddCallback(nullptr);
    const char* list = R"({"CloudOwnedDevices":{"ConnectedDevices":[
        {"DeviceRegistration":{"Cid":"c1","Key":"k","Uri":"u"}},
        {"DeviceRegistration":{"Cid":"c2","Key":"k","Uri":"u"}}]}})";
    // Both elements are well formed, so the count of 2 is logged and the failure to add comes from
    // the absent factory, not from the list.
    mgr.processCloudOwnedDeviceRequest(Parse(list), false);
    EXPECT_TRUE(log.Contains("processCloudOwnedDeviceSyncResponse: CloudOwnedDevices Count: 2"));
    EXPECT_TRUE(log.Contains("processCloudOwnedDeviceSyncResponse:Failed to add channel"));
    PyraChannel_Set_AddCallback([](const std::string& cid) -> PyraChannel* {
        ++made;
        return new TestChannel(cid);
    });
    // The same list with a factory in place: made stays 0, so the transport is checked before an
    // object is created that nobody could open.
    mgr.processCloudOwnedDeviceRequest(Parse(list), false);
    PyraChannel_Set_AddCallback(nullptr);
    EXPECT_EQ(0, made);

    // Earlier lines are dropped so that the checks below see only what the following calls log.
    log.Clear();
    // ConnectedDevices must be an array; an object is reported like text that can't be parsed. The
    // next call lacks the outer member and gets its own message.
    mgr.deleteCloudOwnedDevice(Parse(R"({"CloudOwnedDevices":{"ConnectedDevices":{}}})"));
    EXPECT_TRUE(log.Contains("deleteCloudOwnedDevice: could not parse 'ConnectedDevices'"));
    mgr.deleteCloudOwnedDevice(Parse(R"({})"));
    EXPECT_TRUE(log.Contains("deleteCloudOwnedDevice: could not parse 'CloudOwnedDevices'"));
    mgr.executeTelemetryCallbackMsgAction(1);
    EXPECT_TRUE(log.Contains("executeTelemetryCallbackMsgAction: LumaflowTransport NULL"));
    EXPECT_EQ(0, mgr.issueSyncForCloudOwnedDevices());
    EXPECT_TRUE(log.Contains("issueSyncForCloudOwnedDevices: ENTER"));
}

TEST(PyraCloudMgrDevices, HostIsAskedForAncillaryDeviceData)
{
    LogCapture log;
    QuillonMgr mgr("/nonexistent/certs", nullptr, nullptr);
    // Without an agent the request is logged and dropped; what matters here
    // is the request the host would get.
    mgr.isAncillaryDeviceFeatureSupported.store(false);
    // The disabled case runs first because the capture accumulates: once the enabled call has
    // logged its line, its absence could no longer be checked.
    mgr.processOfflineAncillaryDeviceRegistration();
    EXPECT_FALSE(log.Contains("Offline AD Handling"));
    mgr.isAncillaryDeviceFeatureSupported.store(true);
    mgr.processOfflineAncillaryDeviceRegistration();
    EXPECT_TRUE(log.Contains("Offline AD Handling"));
}

}  // namespace
