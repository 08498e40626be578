// What the stand-in for wintun.dll (fake_wintun.cpp) offers its test besides Wintun's own
// functions: the test plays the host through these, found with GetProcAddress.
#pragma once

#include <windows.h>

// What the DLL was asked for and what is still open.
struct FakeWintunState {
  wchar_t name[64];
  wchar_t tunnelType[64];
  GUID requestedGUID;
  DWORD ringCapacity;
  LONG adaptersOpen;
  LONG sessionsOpen;
  LONG driverDeletions;
};

// The host sends a packet: it waits on the receive ring.
using FakeWintunHostSendsFn = void(WINAPI*)(const BYTE* packet, DWORD size);
// The oldest packet the program sent to the host, copied into `out`; its size, 0 when none.
using FakeWintunTakeSentFn = DWORD(WINAPI*)(BYTE* out, DWORD room);
// How many more packets the ring to the host takes before it is full.
using FakeWintunSetSendRoomFn = void(WINAPI*)(DWORD packets);
// The Windows error that creating an adapter fails with; 0 to succeed.
using FakeWintunFailCreateFn = void(WINAPI*)(DWORD error);
using FakeWintunGetStateFn = void(WINAPI*)(FakeWintunState* out);
