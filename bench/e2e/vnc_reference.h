// The reference in the same run: an established VNC server (x11vnc as
// Debian ships it, with its own defaults) on the PC's display, and
// TigerVNC's viewer (its defaults: Tight encoding, chosen by the line's
// speed) on the administrator's display, connected through a loopback
// proxy that counts the bytes both ways. Both programs end by their own
// process id when this object goes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_process.h"
#include "support/proc_cpu.h"

extern char** environ;

namespace quendo::e2e {

class VncReference {
 public:
  static constexpr const char* kServer = "/usr/bin/x11vnc";
  static constexpr const char* kViewer = "/usr/bin/xtigervncviewer";

  static bool Installed() {
    return std::filesystem::exists(kServer) && std::filesystem::exists(kViewer);
  }

  // Bytes through the proxy: `to_viewer` from the server, `from_viewer`
  // the other way.
  VncReference(const std::string& pc_display, const std::string& admin_display,
               std::atomic<std::uint64_t>& to_viewer, std::atomic<std::uint64_t>& from_viewer) {
    const int server_port = FreePort();
    server_ = Spawn({kServer, "-display", pc_display, "-rfbport", std::to_string(server_port),
                     "-localhost", "-nopw", "-forever", "-quiet"});
    if (server_ <= 0 || !WaitListening(server_port)) return;
    listener_ = Listen();
    if (listener_ < 0) return;
    proxy_ = std::jthread([this, server_port, &to_viewer, &from_viewer](std::stop_token stop) {
      Relay(stop, server_port, to_viewer, from_viewer);
    });
    viewer_ = Spawn({kViewer, "-display", admin_display, "-SecurityTypes", "None",
                     "127.0.0.1::" + std::to_string(proxy_port_)});
  }

  ~VncReference() {
    for (const pid_t pid : {viewer_, server_}) {
      if (pid > 0) End(pid);
    }
    proxy_.request_stop();
    if (proxy_.joinable()) proxy_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  VncReference(const VncReference&) = delete;
  VncReference& operator=(const VncReference&) = delete;

  bool started() const { return server_ > 0 && viewer_ > 0 && listener_ >= 0; }

  // User and system time of the server process, in seconds.
  double ServerCpuSeconds() const {
    return benchutil::CpuSecondsFromStat("/proc/" + std::to_string(server_) + "/stat");
  }

 private:
  static pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Their chatter stays out of the benchmark's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
  }

  // x11vnc can hang in its clean-up on SIGTERM; after two seconds it is
  // killed.
  static void End(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  int Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    proxy_port_ = ntohs(address.sin_port);
    return fd;
  }

  static int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Carries the viewer's one connection to the server and back; polls in
  // steps of 100 ms so that it notices the stop.
  void Relay(std::stop_token stop, int server_port, std::atomic<std::uint64_t>& to_viewer,
             std::atomic<std::uint64_t>& from_viewer) {
    int viewer = -1;
    while (!stop.stop_requested() && viewer < 0) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) == 1)
        viewer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const int server = viewer < 0 ? -1 : Dial(server_port);
    std::array<char, 1 << 16> buffer{};
    while (!stop.stop_requested() && viewer >= 0 && server >= 0) {
      std::array<pollfd, 2> ends{pollfd{viewer, POLLIN, 0}, pollfd{server, POLLIN, 0}};
      if (::poll(ends.data(), ends.size(), 100) <= 0) continue;
      bool open = true;
      for (std::size_t i = 0; i < ends.size() && open; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
        open = got > 0 && WriteAll(ends[1 - i].fd, buffer.data(), static_cast<std::size_t>(got));
        if (open) (i == 1 ? to_viewer : from_viewer) += static_cast<std::uint64_t>(got);
      }
      if (!open) break;
    }
    if (viewer >= 0) ::close(viewer);
    if (server >= 0) ::close(server);
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t put = ::write(fd, data, size);
      if (put <= 0) return false;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  pid_t server_ = -1, viewer_ = -1;
  int listener_ = -1;
  int proxy_port_ = 0;
  std::jthread proxy_;  // last: stopped and joined before the sockets close
};

}  // namespace quendo::e2e
