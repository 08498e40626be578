// A stand-in for wintun.dll, with the functions of Wintun's published API that the program uses,
// over one adapter whose rings are queues in memory; the test plays the host through the functions
// of fake_wintun.hpp. Plain Win32 without the C++ library, so that the DLL needs nothing beside it.
#include "tests/tun/fake_wintun.hpp"

#include <ifdef.h>

namespace {

struct packet {
  BYTE* data;
  DWORD size;
};

// A queue of packets whose memory it owns.
class queue {
 public:
  bool push(packet p) {
    if (count_ == kSlots) return false;
    slots_[(head_ + count_++) % kSlots] = p;
    return true;
  }
  bool pop(packet& p) {
    if (count_ == 0) return false;
    p = slots_[head_];
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
  }

 private:
  static constexpr int kSlots = 256;
  packet slots_[kSlots];
  int head_ = 0;
  int count_ = 0;
};

BYTE* allocate(DWORD size) {
  return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size == 0 ? 1 : size));
}

void release(const BYTE* data) {
  HeapFree(GetProcessHeap(), 0, const_cast<BYTE*>(data));
}

CRITICAL_SECTION lock;
HANDLE readEvent;  // auto reset, as the driver's: set when the host sends
queue fromHost;
queue toHost;
// The packets the program took from the ring and allocated on it, not yet released or sent.
queue outstanding;
DWORD sendRoom = 0xffffffff;
DWORD createError = 0;
FakeWintunState state;
int adapter;  // their addresses are the handles
int session;

struct locked {
  locked() { EnterCriticalSection(&lock); }
  ~locked() { LeaveCriticalSection(&lock); }
};

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&lock);
    readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  return readEvent != nullptr;
}

__declspec(dllexport) void* WINAPI
    WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested) {
  locked l;
  if (createError != 0) {
    SetLastError(createError);
    return nullptr;
  }
  lstrcpynW(state.name, name, 64);
  lstrcpynW(state.tunnelType, tunnelType, 64);
  state.requestedGUID = *requested;
  ++state.adaptersOpen;
  return &adapter;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {
  locked l;
  --state.adaptersOpen;
}

__declspec(dllexport) BOOL WINAPI WintunDeleteDriver() {
  locked l;
  ++state.driverDeletions;
  return TRUE;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) {
  luid->Value = 0x6f0000000a0001;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD capacity) {
  locked l;
  state.ringCapacity = capacity;
  ++state.sessionsOpen;
  return &session;
}

__declspec(dllexport) void WINAPI WintunEndSession(void*) {
  locked l;
  --state.sessionsOpen;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) {
  return readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
  locked l;
  packet p;
  if (!fromHost.pop(p)) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  *size = p.size;
  return p.data;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* data) {
  release(data);
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  locked l;
  if (sendRoom == 0) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  --sendRoom;
  BYTE* data = allocate(size);
  outstanding.push({data, size});
  return data;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE* data) {
  locked l;
  // Packets are sent in the order they were allocated, as on the driver's ring.
  packet p;
  if (outstanding.pop(p) && p.data == data) toHost.push(p);
}

__declspec(dllexport) void WINAPI FakeWintunHostSends(const BYTE* data, DWORD size) {
  locked l;
  BYTE* copy = allocate(size);
  CopyMemory(copy, data, size);
  fromHost.push({copy, size});
  SetEvent(readEvent);
}

__declspec(dllexport) DWORD WINAPI FakeWintunTakeSent(BYTE* out, DWORD room) {
  locked l;
  packet p;
  if (!toHost.pop(p)) return 0;
  CopyMemory(out, p.data, p.size < room ? p.size : room);
  release(p.data);
  return p.size;
}

__declspec(dllexport) void WINAPI FakeWintunSetSendRoom(DWORD packets) {
  locked l;
  sendRoom = packets;
}

__declspec(dllexport) void WINAPI FakeWintunFailCreate(DWORD error) {
  locked l;
  createError = error;
}

__declspec(dllexport) void WINAPI FakeWintunGetState(FakeWintunState* out) {
  locked l;
  *out = state;
}

}  // extern "C"
