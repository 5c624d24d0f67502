// The main of every test program, in place of GoogleTest's own.
//
// A write into a pipe or socket whose other end is gone raises SIGPIPE, and
// by default that ends the process: the test program died of it (status
// 141) in the middle of a run, with no word of which test, the rest of the
// run lost and its temporary directories left behind. The daemon ignores
// the signal at its start (app/Startup.cpp), so its writes fail with EPIPE
// and it goes on; the test programs do the same here, so such a write fails
// (or passes) its test by what the test checks and the run goes on. A test
// that the code under test raises no SIGPIPE itself watches for it
// (SigpipeWatch.h).
//
// The signal is caught by a handler that does nothing rather than ignored:
// a caught signal is set back to its default in a program the tests start
// (the daemon, openssl, a shell), an ignored one would stay ignored there,
// so those programs start as they would on the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace {
void OnSigpipe(int) {}
}  // namespace

int main(int argc, char** argv)
{
    struct sigaction sa {};
    sa.sa_handler = OnSigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
