// The program's binding to wintun.dll, against a stand-in for it (fake_wintun.cpp) that sits beside
// this test as the real one sits beside ostrelld.exe: loading, the functions' types, the errors
// they report through GetLastError, and the wait on the driver's read event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "src/tun/tun_device.hpp"
#include "tests/tun/fake_wintun.hpp"

namespace ostrelld::tun {
namespace {

using corbel::types::Error;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t kOffset = 80;

// The stand-in's own functions, from the copy the program loaded.
struct fakeWintun {
  fakeWintun() {
    RemoveTUNDriver();  // which loads the library
    const HMODULE dll = GetModuleHandleW(L"wintun.dll");
    EXPECT_NE(dll, nullptr) << "wintun.dll beside the test was not loaded";
    find(dll, "FakeWintunHostSends", hostSends);
    find(dll, "FakeWintunTakeSent", takeSent);
    find(dll, "FakeWintunSetSendRoom", setSendRoom);
    find(dll, "FakeWintunFailCreate", failCreate);
    find(dll, "FakeWintunGetState", getState);
  }
  template <typename F>
  static void find(HMODULE dll, const char* name, F& fn) {
    const FARPROC found = GetProcAddress(dll, name);
    ASSERT_NE(found, nullptr) << name;
    fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
  }
  FakeWintunState state() const {
    FakeWintunState s{};
    getState(&s);
    return s;
  }

  FakeWintunHostSendsFn hostSends = nullptr;
  FakeWintunTakeSentFn takeSent = nullptr;
  FakeWintunSetSendRoomFn setSendRoom = nullptr;
  FakeWintunFailCreateFn failCreate = nullptr;
  FakeWintunGetStateFn getState = nullptr;
};

TEST(WintunDllTest, TheDeviceRunsOnTheDriversRingsUntilClosed) {
  fakeWintun wintun;
  ASSERT_NE(wintun.getState, nullptr);
  EXPECT_EQ(wintun.state().driverDeletions, 1);

  auto created = CreateTUN("ostrell0", 1500);
  ASSERT_TRUE(created) << created.error().message();
  Device& dev = **created;
  const FakeWintunState asked = wintun.state();
  EXPECT_EQ(std::wstring(asked.name), L"ostrell0");
  EXPECT_EQ(std::wstring(asked.tunnelType), L"ostrelld");
  const GUID expected = {
      0xcb8599da, 0x2f1e, 0x4bc2, {0xb5, 0x5a, 0x12, 0x65, 0x36, 0x63, 0x19, 0x16}};
  EXPECT_TRUE(IsEqualGUID(asked.requestedGUID, expected));
  EXPECT_EQ(asked.ringCapacity, 8u << 20);
  EXPECT_EQ(asked.adaptersOpen, 1);
  EXPECT_EQ(asked.sessionsOpen, 1);
  EXPECT_EQ(dev.Name().value(), "ostrell0");
  EXPECT_EQ(dev.MTU().value(), 1500u);

  // A read waits on the driver's event until the host sends.
  std::vector<Bytes> storage(4, Bytes(2000));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(buffers.size());
  const auto read = [&] {
    return std::async(std::launch::async, [&] { return dev.Read(buffers, sizes, kOffset); });
  };
  auto first = read();
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  const Bytes fromHost = {0x60, 1, 2, 3, 4, 5};
  wintun.hostSends(fromHost.data(), static_cast<DWORD>(fromHost.size()));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  const auto got = first.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(Bytes(storage[0].begin() + kOffset, storage[0].begin() + kOffset + sizes[0]), fromHost);

  // Writes go to the host; a full ring drops what does not fit.
  Bytes toHost(kOffset, 0);
  for (std::uint8_t b : {0x60, 9, 8, 7}) toHost.push_back(b);
  const std::span<std::uint8_t> out[] = {toHost, toHost};
  wintun.setSendRoom(1);
  const auto sent = dev.Write(out, kOffset);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 1u);
  Bytes taken(100);
  ASSERT_EQ(wintun.takeSent(taken.data(), static_cast<DWORD>(taken.size())), 4u);
  EXPECT_EQ(Bytes(taken.begin(), taken.begin() + 4), Bytes(toHost.begin() + kOffset, toHost.end()));
  EXPECT_EQ(wintun.takeSent(taken.data(), static_cast<DWORD>(taken.size())), 0u);

  // Close releases a blocked read, ends the session and removes the adapter.
  auto blocked = read();
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(dev.Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().error().is(Error::ErrClosed));
  EXPECT_EQ(wintun.state().sessionsOpen, 0);
  EXPECT_EQ(wintun.state().adaptersOpen, 0);
}

TEST(WintunDllTest, AFailedCreationSaysWhy) {
  fakeWintun wintun;
  ASSERT_NE(wintun.failCreate, nullptr);
  wintun.failCreate(ERROR_ACCESS_DENIED);
  const auto created = CreateTUN("ostrell0", 1500);
  wintun.failCreate(0);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message().rfind("creating TUN interface ostrell0: ", 0), 0u)
      << created.error().message();
  EXPECT_TRUE(created.error().is(std::error_code(ERROR_ACCESS_DENIED, std::system_category())));
  EXPECT_EQ(wintun.state().adaptersOpen, 0);
}

}  // namespace
}  // namespace ostrelld::tun
