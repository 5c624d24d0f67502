// The settings channel: the device's settings script sends one section of the
// configuration as one SettingsMessage to 127.0.0.1:3333; the daemon applies
// it and never answers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/AppServices.h"
#include "app/SettingsChannelMessage.h"

constexpr int kSettingsPort = 3333;

// Opens the channel's listening socket (binding is retried every 100 ms until
// it works or g_bQuit is set). Start-up calls it before the link stack starts,
// so the sections the settings script sends at start wait in the backlog
// instead of being lost. Returns the socket; -1 when g_bQuit ended the wait
// or no socket could be had (socket() or listen() failed).
int SettingsListen();

// Closes the socket SettingsListen made (nothing when there is none); the
// next SettingsListen makes a new one.
void SettingsUnlisten();

// The channel's loop, for the life of the process (until g_bQuit): accepts one
// client at a time on the socket SettingsListen made (making it when that has
// not happened yet) and applies every message the client sends. Returns only
// when g_bQuit is set: a socket that cannot be had is tried again every 100 ms
// with a log line.
void SettingsServer(int unused);

// Serves one accepted client until it closes: each message it sends is
// handed whole to the sink, in order, however many reads it took; a message
// ends where a key it holds appears again, or at the client's close or 2 s
// of silence (SettingsReader). A message above kSettingsMessageMax bytes is
// dropped with a log line. Returns when the client closed (the socket is
// closed).
void ServeSettingsClient(int fd, const SettingsSink& sink);

// Applies one whole SettingsMessage (its bytes and length);
// ApplySettings(text) is the same for a zero-terminated text.
void ApplySettings(const char* msg, size_t len);

// What has been applied, for start-up: every applied message counts under its
// mode. SettingsAppliedMark is a point in that history; WaitSettingsApplied
// waits until each named mode was applied after the mark (true), or until
// timeoutMs ran out (false).
void NoteSettingsApplied(const std::string& mode);
uint64_t SettingsAppliedMark();
bool WaitSettingsApplied(uint64_t mark, const char* const* modes, size_t count, int timeoutMs);

// Replaces the destination host of the UDP debug output (g_strDebugHost)
// under the lock DebugPrint reads it with.
void SetDebugHost(const char* host);
