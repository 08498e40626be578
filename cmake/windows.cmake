# Settings of the Windows build (mingw-w64, cross or native).

# Windows 10 and later: AF_UNIX sockets, the IP Helper calls of the TUN set-up. winsock2.h stays
# ahead of windows.h only when windows.h leaves out its old winsock.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                        # localtime_r and gmtime_r, which mingw-w64 offers only on request.
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# mingw-w64's g++ 12 sees overlapping copies in std::string's operator+ that cannot happen.
add_compile_options(-Wno-restrict)
# A thread's stack as large as on Linux: the main thread's and std::thread's come from the PE
# header, 2 MiB by default.
add_link_options(-Wl,--stack,8388608)

# In every program: thread_local objects destroyed before their storage is freed (see the file).
add_library(ostrelld_thread_exit OBJECT "${CMAKE_SOURCE_DIR}/corbel/types/thread_exit_windows.cpp")
# Asio's sockets and its completion port; the IP Helper for the interfaces.
link_libraries(ostrelld_thread_exit ws2_32 mswsock iphlpapi)

# The parts of the tree that build and pass on Windows so far. Everything else is configured, so
# that the tests' definitions can name it, but stays out of `all` and of the Windows test run.
set(OSTRELLD_WINDOWS_TARGETS
    ostrelld_thread_exit corbel_types corbel_actor corbel_network corbel_encrypted ostrelld_address
    ostrelld_mesh ostrelld_kcp ostrelld_core ostrelld_ipv6rwc ostrelld_tun ostrelld_program ostrelld
    types_test actor_test network_wire_test network_tree_test network_peer_test
    network_pathfinding_test network_packet_conn_test network_routing_test address_test
    encrypted_crypto_test encrypted_packet_conn_test ipv6rwc_test core_test core_handshake_test
    core_quic_test core_kcp_fec_test core_kcp_sealer_test core_kcp_engine_test core_kcp_mux_test
    core_kcp_links_test tun_windows_device_test tun_wintun_dll_test fake_wintun)

# Called by ostrelld_test for a cross build: one test per program, run under the emulator. Listing
# the cases first would start the emulator once more per program, for nothing the run needs.
function(ostrelld_windows_test name)
  if(name IN_LIST OSTRELLD_WINDOWS_TARGETS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS windows)
  endif()
endfunction()

function(ostrelld_windows_exclude dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(NOT target IN_LIST OSTRELLD_WINDOWS_TARGETS)
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ostrelld_windows_exclude("${subdir}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL ostrelld_windows_exclude
               "${CMAKE_SOURCE_DIR}")
