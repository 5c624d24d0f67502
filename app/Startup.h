// Start-up of the daemon: builds the one CProject and starts every service in
// a fixed order; the settings channel then runs in the calling thread.
#pragma once

// The whole daemon; returns only when g_bQuit ends the settings channel.
int BridgedMain();

// Starts fn(nullptr) on a detached thread named name (at most 15 characters).
// False when the thread could not be created (start-up goes on without it).
bool StartNamedThread(const char* name, void* (*fn)(void*), void* arg = nullptr);
