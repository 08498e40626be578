// The TUN device on Windows comes with the Wintun driver, whose library wintun.dll is loaded at run
// time from beside the program (or from System32), so that the program starts without it; its few
// functions are declared here from Wintun's published API. The device's logic is in
// wintun_device.cpp.
#include <windows.h>
#include <winsock2.h>
// (kept apart, so that sorting leaves the order)
#include <ifdef.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "src/tun/tun_device.hpp"
#include "src/tun/wintun_device.hpp"

namespace ostrelld::tun {
namespace {

using corbel::types::Failure;
using corbel::types::Result;

// Fixed, so that Windows keeps knowing the interface (its network profile and firewall settings)
// from one run to the next.
constexpr GUID kRequestedGUID = {
    0xcb8599da, 0x2f1e, 0x4bc2, {0xb5, 0x5a, 0x12, 0x65, 0x36, 0x63, 0x19, 0x16}};
// What the adapter shows as its kind of tunnel.
constexpr const wchar_t* kTunnelType = L"ostrelld";
// Each of the two rings: room for a burst of large packets; a power of two from 128 KiB to 64 MiB.
constexpr DWORD kRingCapacity = 8 << 20;
// IPv6 leaves an interface whose MTU is below this.
constexpr std::uint32_t kMinIPv6MTU = 1280;

// The functions of wintun.dll the device uses.
struct wintunLibrary {
  using adapterHandle = void*;
  using sessionHandle = void*;
  adapterHandle(WINAPI* createAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                       const GUID* requested) = nullptr;
  void(WINAPI* closeAdapter)(adapterHandle adapter) = nullptr;
  BOOL(WINAPI* deleteDriver)() = nullptr;
  void(WINAPI* getAdapterLUID)(adapterHandle adapter, NET_LUID* luid) = nullptr;
  sessionHandle(WINAPI* startSession)(adapterHandle adapter, DWORD capacity) = nullptr;
  void(WINAPI* endSession)(sessionHandle session) = nullptr;
  HANDLE(WINAPI* getReadWaitEvent)(sessionHandle session) = nullptr;
  BYTE*(WINAPI* receivePacket)(sessionHandle session, DWORD* size) = nullptr;
  void(WINAPI* releaseReceivePacket)(sessionHandle session, const BYTE* packet) = nullptr;
  BYTE*(WINAPI* allocateSendPacket)(sessionHandle session, DWORD size) = nullptr;
  void(WINAPI* sendPacket)(sessionHandle session, const BYTE* packet) = nullptr;
};

// Sets `fn` to the library's function `name`; false when it has none.
template <typename F>
bool resolve(HMODULE dll, const char* name, F& fn) {
  const FARPROC found = GetProcAddress(dll, name);
  // Through the generic function type, which every function type may be cast to and from.
  fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
  return found != nullptr;
}

Result<wintunLibrary> loadLibrary() {
  // Not from the current directory or PATH, where anyone may put a library of that name.
  const HMODULE dll = LoadLibraryExW(
      L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    return SystemError(
        "unable to load wintun.dll (from https://www.wintun.net, put beside ostrelld.exe)",
        GetLastError());
  }
  wintunLibrary lib;
  const std::pair<const char*, bool> functions[] = {
      {"WintunCreateAdapter", resolve(dll, "WintunCreateAdapter", lib.createAdapter)},
      {"WintunCloseAdapter", resolve(dll, "WintunCloseAdapter", lib.closeAdapter)},
      {"WintunDeleteDriver", resolve(dll, "WintunDeleteDriver", lib.deleteDriver)},
      {"WintunGetAdapterLUID", resolve(dll, "WintunGetAdapterLUID", lib.getAdapterLUID)},
      {"WintunStartSession", resolve(dll, "WintunStartSession", lib.startSession)},
      {"WintunEndSession", resolve(dll, "WintunEndSession", lib.endSession)},
      {"WintunGetReadWaitEvent", resolve(dll, "WintunGetReadWaitEvent", lib.getReadWaitEvent)},
      {"WintunReceivePacket", resolve(dll, "WintunReceivePacket", lib.receivePacket)},
      {"WintunReleaseReceivePacket",
       resolve(dll, "WintunReleaseReceivePacket", lib.releaseReceivePacket)},
      {"WintunAllocateSendPacket",
       resolve(dll, "WintunAllocateSendPacket", lib.allocateSendPacket)},
      {"WintunSendPacket", resolve(dll, "WintunSendPacket", lib.sendPacket)},
  };
  for (const auto& [name, found] : functions) {
    if (!found) {
      FreeLibrary(dll);
      return Failure::text(std::string("wintun.dll lacks ") + name);
    }
  }
  return lib;
}

// Loaded on first use and kept for the process's life, as are the driver's adapters.
const Result<wintunLibrary>& library() {
  static const Result<wintunLibrary> lib = loadLibrary();
  return lib;
}

std::wstring wide(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class dllSession final : public WintunSession {
 public:
  dllSession(const wintunLibrary& lib, void* adapter, void* session, HANDLE wake)
      : lib_(lib),
        adapter_(adapter),
        session_(session),
        readable_(lib.getReadWaitEvent(session)),
        wake_(wake) {}
  ~dllSession() override {
    lib_.endSession(session_);
    lib_.closeAdapter(adapter_);  // which removes it
    CloseHandle(wake_);
  }
  dllSession(const dllSession&) = delete;
  dllSession& operator=(const dllSession&) = delete;

  std::uint64_t LUID() const override {
    NET_LUID luid{};
    lib_.getAdapterLUID(adapter_, &luid);
    return luid.Value;
  }

  std::span<const std::uint8_t> Receive(int& error) override {
    DWORD size = 0;
    const BYTE* packet = lib_.receivePacket(session_, &size);
    if (packet == nullptr) {
      error = static_cast<int>(GetLastError());
      return {};
    }
    return {packet, size};
  }

  void Release(std::span<const std::uint8_t> packet) override {
    lib_.releaseReceivePacket(session_, packet.data());
  }

  std::span<std::uint8_t> Allocate(std::size_t size, int& error) override {
    BYTE* packet = lib_.allocateSendPacket(session_, static_cast<DWORD>(size));
    if (packet == nullptr) {
      error = static_cast<int>(GetLastError());
      return {};
    }
    return {packet, size};
  }

  void Send(std::span<std::uint8_t> packet) override { lib_.sendPacket(session_, packet.data()); }

  // The wake event first: it wins when both are set, so that a busy ring cannot hold off Close.
  // A wait that fails (with handles that stay valid until the session ends, it does not) ends the
  // reading as Close would.
  bool Wait() override {
    const HANDLE events[] = {wake_, readable_};
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  }

  void Wake() override { SetEvent(wake_); }

 private:
  const wintunLibrary& lib_;
  void* const adapter_;
  void* const session_;
  const HANDLE readable_;  // the session's own
  const HANDLE wake_;      // manual reset: once set, every later wait returns at once
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, std::uint32_t mtu) {
  const auto& lib = library();
  if (!lib) return lib.error();
  const std::string what = "creating TUN interface " + name;
  void* adapter = lib->createAdapter(wide(name).c_str(), kTunnelType, &kRequestedGUID);
  if (adapter == nullptr) return SystemError(what, GetLastError());
  void* session = lib->startSession(adapter, kRingCapacity);
  if (session == nullptr) {
    const DWORD err = GetLastError();
    lib->closeAdapter(adapter);
    return SystemError(what, err);
  }
  const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    const DWORD err = GetLastError();
    lib->endSession(session);
    lib->closeAdapter(adapter);
    return SystemError(what, err);
  }
  return NewWintunDevice(name, std::max(mtu, kMinIPv6MTU),
                         std::make_unique<dllSession>(*lib, adapter, session, wake), NewIpHelper(),
                         StandardErrorLog());
}

// Fails while any adapter of the driver is in use; the next creation then finds it as it was.
void RemoveTUNDriver() {
  if (const auto& lib = library()) (void)lib->deleteDriver();
}

}  // namespace ostrelld::tun
