// What a process spawned by the code under test holds open: a shell command
// lists the descriptors of a process (`ls -l /proc/<pid>/fd`) into a file,
// and the test reads the listing back as descriptor -> what it refers to.
#pragma once
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

// A command text that lists the descriptors of the process whose id the
// shell word pidWord names ("$$": the shell that runs the command, "$PPID":
// its parent) into the file at path (a shell word). The shell's output goes
// to the file for good first (a redirection of the listing alone would keep
// the shell's own output open on a descriptor of its own meanwhile), and the
// listing is made by a child of that shell: what it shows is what the shell
// inherited, its output aside.
inline std::string ListDescriptorsCommand(const std::string& pidWord, const std::string& path)
{
    return "exec >" + path + "; ls -l /proc/" + pidWord + "/fd/; :";
}

// Each "<n> -> <target>" line of such a listing, by descriptor number.
inline std::map<int, std::string> ParseDescriptorListing(const std::string& listing)
{
    std::map<int, std::string> held;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        const size_t arrow = line.find(" -> ");
        const size_t name = line.rfind(' ', arrow == std::string::npos ? 0 : arrow - 1);
        if (arrow == std::string::npos || name == std::string::npos)
            continue;
        held[atoi(line.c_str() + name + 1)] = line.substr(arrow + 4);
    }
    return held;
}

// The descriptors of a listing above 2, as "n -> target" lines ("" none).
inline std::string BeyondStandardStreams(const std::map<int, std::string>& held)
{
    std::string out;
    for (const auto& h : held)
        if (h.first > 2)
            out += std::to_string(h.first) + " -> " + h.second + "\n";
    return out;
}

// The "socket:[inode]" names (as a listing shows them) of the TCP sockets
// of this thread's network namespace whose ports match(local, remote), read
// from /proc/thread-self/net/tcp: no descriptor of another thread is touched.
template <class Match>
std::set<std::string> TcpSocketsWhere(Match match)
{
    std::set<std::string> names;
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const int localPort = static_cast<int>(strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
        const int remotePort = static_cast<int>(strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
        if (inode != "0" && match(localPort, remotePort))
            names.insert("socket:[" + inode + "]");
    }
    return names;
}

// The descriptors this process holds open now (the listing's own aside);
// -1 when /proc/self/fd cannot be read.
inline int OpenDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const struct dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n - 1;
}
