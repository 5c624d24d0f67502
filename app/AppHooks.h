// The application's answers to the libraries below it: each library that must
// reach the application (or a neighbour above it) declares a hooks table, and
// RegisterAppHooks installs the application's entries in all of them. Called
// first thing at start-up, before any thread runs.
#pragma once

void RegisterAppHooks();

// The join layer's application hooks (app/JoinsAppAccess.cpp); part of
// RegisterAppHooks.
void RegisterJoinsAppAccess();
// The LAN settings GetNetworkSettings reads through port, as the hooks of the
// libraries below hand them on (unchanged when port is null).
struct JoinsNetworkSettings;
class CCommT418;
void AppNetworkSettings(CCommT418* port, JoinsNetworkSettings& out);

// The Pyra connector's application hooks (app/PyraAppAccess.cpp); part of
// RegisterAppHooks.
void RegisterPyraAppAccess();
