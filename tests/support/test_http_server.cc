// SPDX-License-Identifier: Apache-2.0
#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavrik::testsupport {
namespace {

// Ends the reading side of every connection this process accepted on
// 127.0.0.1:port. A cpp-httplib worker holds an idle keep-alive connection
// until the client sends again or the keep-alive timeout (at least 1 s)
// passes, and stopping the server waits for it; an ended reading side lets
// it go at once, while a response being written still goes out.
void EndReadingOfAcceptedConnections(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;  // then the workers wait out their timeout
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat info {};
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof(local);
    socklen_t peer_size = sizeof(peer);
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET) continue;
    // Accepted connections have the server's port on their own side and a
    // peer; the clients' ends have it on the peer's side.
    if (ntohs(local.sin_port) != port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    shutdown(fd, SHUT_RD);
  }
  closedir(fds);
}

}  // namespace

std::string TestHttpServer::Recorded::Header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

TestHttpServer::TestHttpServer(const TlsIdentity& identity)
    : server_(std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get())), tls_(true) {
  Start();
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Start() {
  if (!server_->is_valid()) {
    std::fprintf(stderr, "test HTTP server: invalid set-up\n");
    std::abort();
  }
  handler_ = [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); };
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  // Short limits so that a stuck client never holds the server for long.
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "test HTTP server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestHttpServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  EndReadingOfAcceptedConnections(port_);
  thread_.join();
}

void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string TestHttpServer::url() const { return url_for_host("127.0.0.1"); }

std::string TestHttpServer::url_for_host(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<TestHttpServer::Recorded> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestHttpServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(
        Recorded{request.method, request.target, request.path, request.headers, request.body, request.remote_port});
    handler = handler_;
  }
  handler(request, response);
}

}  // namespace tavrik::testsupport
