// mingw-w64 emulates thread_local storage and frees a thread's block in the destructor of a
// thread-specific key that it makes on the first access; libstdc++ runs the destructors of
// thread_local objects from a key of its own, made when the first one is registered. The keys'
// destructors run in the order the keys were made, so the objects would be destroyed in freed
// memory. Registering a no-op before anything touches thread_local storage makes libstdc++'s key
// first, and the objects are destroyed while their storage lives.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);
extern "C" char __dso_handle;

namespace {

void nothing(void*) {}

__attribute__((constructor(101))) void orderThreadExit() {
  __cxa_thread_atexit(nothing, nullptr, &__dso_handle);
}

}  // namespace
