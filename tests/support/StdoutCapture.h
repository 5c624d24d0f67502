// What the process writes to standard output, captured while an object of
// StdoutCapture lives (the log lines of the code under test). The test
// framework reports a failure on standard output too: when the test failed
// while the capture ran, what was captured goes on to the terminal as well
// once the capture ends, so the failure stays readable.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Captures what the process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        m_partsBefore = PartCount();
        fflush(stdout);
        char path[] = "/tmp/stdoutcapXXXXXX";
        m_fd = mkstemp(path);
        unlink(path);
        m_saved = dup(1);
        dup2(m_fd, 1);
    }
    ~StdoutCapture() { text(); }
    std::string text()
    {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, 1);
            close(m_saved);
            m_saved = -1;
            lseek(m_fd, 0, SEEK_SET);
            char buf[4096];
            ssize_t n;
            while ((n = read(m_fd, buf, sizeof(buf))) > 0)
                m_text.append(buf, (size_t)n);
            close(m_fd);
            if (FailedSince(m_partsBefore)) {
                fwrite(m_text.data(), 1, m_text.size(), stdout);
                fflush(stdout);
            }
        }
        return m_text;
    }
    // What was written so far, the capture going on.
    std::string sofar() const
    {
        if (m_saved < 0)
            return m_text;
        fflush(stdout);
        std::string t;
        char buf[4096];
        ssize_t n;
        while ((n = pread(m_fd, buf, sizeof(buf), static_cast<off_t>(t.size()))) > 0)
            t.append(buf, (size_t)n);
        return t;
    }

private:
    static const ::testing::TestResult* Result()
    {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        return t ? t->result() : nullptr;
    }
    static int PartCount()
    {
        const ::testing::TestResult* r = Result();
        return r ? r->total_part_count() : 0;
    }
    static bool FailedSince(int part)
    {
        const ::testing::TestResult* r = Result();
        for (int i = part; r && i < r->total_part_count(); ++i)
            if (r->GetTestPartResult(i).failed())
                return true;
        return false;
    }

    int m_partsBefore = 0;
    int m_fd = -1;
    int m_saved = -1;
    std::string m_text;
};
