// The application's answers to the libraries below it: each library that must
// reach the application (or a neighbour above it) declares a hooks table, and
// RegisterAppHooks installs the application's entries in all of them. Called
// first thing at start-up, before any thread runs.
#pragma once

void RegisterAppHooks();

// The device's facts for the libraries below (app/DeviceAccess.cpp); part of
// RegisterAppHooks.
void RegisterDeviceAccess();
