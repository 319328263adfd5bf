// SPDX-License-Identifier: Apache-2.0
#include "devservice/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "crypto/ossl.h"
#include "devservice/collateral.h"
#include "env/fs.h"
#include "json/json.h"

namespace tavrik::devservice {
namespace {

using base::Error;
using base::Result;

// Serves the attest service, and optionally a broker and a collateral source, over HTTP or HTTPS,
// with admin endpoints that register releases, adopt and inject faults. Start binds the port, then
// runs the accept loop on its own thread; each request goes through Serve, which converts it, has
// Route pick the handler, logs the outcome and carries out the reply's delivery, including cutting
// the connection on purpose. The JSON helpers turn admin bodies into typed values before any state
// is touched. Handlers wait on the shared lifetime_ context, which Stop cancels before it ends the
// loop.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // No real port equals -1, so a socket of another family, such as a Unix one, never matches in
  // ShutdownConnection.
  return -1;
}

// Shuts down, without closing, the server's end of the connection from
// `remote_port` to `local_port`, so that the client sees the connection
// close before any answer. cpp-httplib does not hand the socket to a
// handler; it is found among the process's descriptors by its two ports.
// The descriptor stays valid meanwhile: its worker thread is the caller.
void ShutdownConnection(int local_port, int remote_port) {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not descriptor numbers.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof(local);
    socklen_t peer_size = sizeof(peer);
    // Fails for descriptors that are not sockets, such as open files, which are passed over.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (PortOf(local) != local_port) continue;
    // The listening socket has the same local port but no peer, so it fails here and is left
    // alone. A client in the same process has the two ports the other way round and does not match
    // either.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (PortOf(peer) != remote_port) continue;
    // Shuts down rather than closes: httplib still owns the descriptor and closes it later, and
    // closing it here could let its number be reused in between.
    shutdown(static_cast<int>(fd), SHUT_RDWR);
    return;
  }
}

// Reads the first certificate in the text; any that follow it are ignored.
Result<base::X509Ptr> ParseCertificate(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return base::OpenSslError("BIO_new_mem_buf");
  base::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) return base::OpenSslError("PEM_read_bio_X509");
  return certificate;
}

Result<base::PkeyPtr> ParsePrivateKey(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return base::OpenSslError("BIO_new_mem_buf");
  base::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) return base::OpenSslError("PEM_read_bio_PrivateKey");
  return key;
}

Request FromWire(const httplib::Request& in) {
  Request request;
  request.method = in.method;
  request.target = in.target;
  // Repeated headers stay separate entries instead of being joined.
  for (const auto& [name, value] : in.headers) request.headers.emplace_back(name, value);
  request.body = in.body;
  return request;
}

// Reads the text member `key` into `field` when the object has it.
Error Override(const base::JsonReader& object, std::string_view key, std::string& field) {
  if (object.Find(key) == nullptr) return {};
  TAVRIK_ASSIGN_OR_RETURN(field, object.String(key));
  return {};
}

Result<Release> ReleaseFromJson(const std::string& body) {
  TAVRIK_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(body));
  TAVRIK_ASSIGN_OR_RETURN(base::JsonReader object, base::JsonReader::Read(json, "release"));
  Release release;
  TAVRIK_ASSIGN_OR_RETURN(release.id, object.String("id"));
  TAVRIK_ASSIGN_OR_RETURN(release.nonce, object.String("nonce"));
  TAVRIK_ASSIGN_OR_RETURN(int64_t seconds, object.Int("renewalPeriodSeconds"));
  TAVRIK_ASSIGN_OR_RETURN(release.renewal_id, object.String("renewalId"));
  if (release.id.empty()) return Error::New("id is required");
  // Checked before the multiplication below, so that converting seconds to a duration cannot
  // overflow. Zero is accepted.
  if (seconds < 0 || seconds > base::kMaxDuration / base::kSecond) {
    return Error::New("renewalPeriodSeconds is out of range");
  }
  release.renewal_period = seconds * base::kSecond;
  return release;
}

// The endpoint and fault of a POST /admin/faults body:
//   {"endpoint": "release" | "challenge" | "renewal" | "bootstrap",
//    "kind": "status" | "drop" | "dropMidBody" | "oversized" | "tamperSignature" | "delay",
//    "status": 503, "retryAfter": "30", "body": "...", "delayMs": 250,
//    "persistent": false, "clear": false}
struct FaultRequest {
  // Taken as given here; Admin matches it against the known names, since "bootstrap" also depends
  // on a broker being served.
  std::string endpoint;
  std::optional<Fault> fault;  // absent with "clear"
  bool persistent = false;
};

Result<FaultRequest> FaultFromJson(const std::string& body) {
  TAVRIK_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(body));
  TAVRIK_ASSIGN_OR_RETURN(base::JsonReader object, base::JsonReader::Read(json, "fault"));
  FaultRequest request;
  TAVRIK_ASSIGN_OR_RETURN(request.endpoint, object.String("endpoint"));
  TAVRIK_ASSIGN_OR_RETURN(request.persistent, object.Bool("persistent"));
  TAVRIK_ASSIGN_OR_RETURN(bool clear, object.Bool("clear"));
  // Returns before kind is looked at, so a clearing request needs no valid kind; the empty fault
  // is what tells Admin to clear.
  if (clear) return request;
  TAVRIK_ASSIGN_OR_RETURN(std::string kind, object.String("kind"));
  TAVRIK_ASSIGN_OR_RETURN(int64_t status, object.Int("status"));
  TAVRIK_ASSIGN_OR_RETURN(std::string retry_after, object.String("retryAfter"));
  TAVRIK_ASSIGN_OR_RETURN(std::string reply_body, object.String("body"));
  TAVRIK_ASSIGN_OR_RETURN(int64_t delay_ms, object.Int("delayMs"));
  if (delay_ms < 0 || delay_ms > 3'600'000) return Error::New("delayMs must be between 0 and 3600000");
  Fault fault;
  if (kind == "status") {
    // The range matters only for this kind; the others ignore the status member.
    if (status < 100 || status > 599) return Error::New("status must be between 100 and 599");
    fault = Fault::Status(static_cast<int>(status), reply_body,
                          retry_after.empty() ? std::nullopt : std::optional<std::string>(retry_after));
  } else if (kind == "drop") {
    fault = Fault::Drop();
  } else if (kind == "dropMidBody") {
    fault = Fault::DropMidBody();
  } else if (kind == "oversized") {
    fault = Fault::OversizedBody();
  } else if (kind == "tamperSignature") {
    fault = Fault::TamperedSignature();
  } else if (kind == "delay") {
    // The zero is a placeholder: the real delay is set below for whichever kind was chosen.
    fault = Fault::Delay(base::Duration::zero());
  } else {
    return Error::New("kind must be status, drop, dropMidBody, oversized, tamperSignature or delay");
  }
  // Applies to every kind, so {"kind": "status", "status": 503, "delayMs": 250} yields a 503 fault
  // that also carries a 250 ms delay.
  fault.delay = delay_ms * base::kMillisecond;
  request.fault = std::move(fault);
  return request;
}

// The adoption passed in supplies the defaults; members present in the body replace them, and an
// empty body counts as {} and keeps them all.
Result<Adoption> AdoptionFromJson(const std::string& body, Adoption adoption) {
  TAVRIK_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(body.empty() ? "{}" : body));
  TAVRIK_ASSIGN_OR_RETURN(base::JsonReader object, base::JsonReader::Read(json, "adoption"));
  TAVRIK_RETURN_IF_ERROR(Override(object, "namespace", adoption.namespace_name));
  TAVRIK_RETURN_IF_ERROR(Override(object, "session", adoption.session));
  TAVRIK_RETURN_IF_ERROR(Override(object, "agent", adoption.agent));
  TAVRIK_RETURN_IF_ERROR(Override(object, "token", adoption.token));
  TAVRIK_RETURN_IF_ERROR(Override(object, "spiffeId", adoption.spiffe_id));
  TAVRIK_RETURN_IF_ERROR(Override(object, "jti", adoption.jti));
  // Tested for presence first, so that a missing member keeps the default rather than overwriting
  // it.
  if (object.Find("attested") != nullptr) {
    TAVRIK_ASSIGN_OR_RETURN(adoption.attested, object.Bool("attested"));
  }
  if (object.Find("expiresAt") != nullptr) {
    TAVRIK_ASSIGN_OR_RETURN(adoption.expires_at, object.Instant("expiresAt"));
  }
  TAVRIK_ASSIGN_OR_RETURN(auto env, object.StringMap("env"));
  // Merges instead of replacing: a variable named in the body overrides the default of that name,
  // and the other defaults stay.
  for (auto& [name, value] : env) adoption.env.insert_or_assign(name, std::move(value));
  return adoption;
}

}  // namespace

// The broker may be null; then the broker path gets no special routing, /admin/adopt answers 404
// and "bootstrap" faults are refused.
DevServer::DevServer(base::Env& env, AttestService& service, Broker* broker, DevServerOptions options)
    : service_(service), broker_(broker), env_(env), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the loop is
// stopped and joined first.
DevServer::~DevServer() { Stop(); }

// Uses the port actually bound, so with a configured port of 0 the result is meaningful only after
// Start has succeeded.
std::string DevServer::url() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

// Sets up everything that can fail, binds, and only then creates the thread, so an error return
// leaves no thread running. A joinable thread_ is the mark of a started server; once Stop has
// joined it, Start may be called again.
Error DevServer::Start() {
  if (thread_.joinable()) return Error::New("devservice: server already started");
  if (options_.tls) {
    TAVRIK_ASSIGN_OR_RETURN(base::X509Ptr certificate, ParseCertificate(options_.tls->certificate_pem));
    TAVRIK_ASSIGN_OR_RETURN(base::PkeyPtr key, ParsePrivateKey(options_.tls->key_pem));
    // The server's TLS context takes its own references.
    server_ = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!options_.request_log.empty()) {
    // Append mode keeps earlier lines and makes each write land at the end of the file, which
    // LogRequest depends on.
    request_log_ = base::UniqueFd(::open(options_.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!request_log_.valid()) return base::Error::Prefix("--request-log", base::PathError("open", options_.request_log, errno));
  }
  if (!server_->is_valid()) {
    server_.reset();
    return Error::New("devservice: cannot set up the server (TLS credentials?)");
  }

  // Zero or a negative count becomes one worker, since a pool without workers would never answer.
  int threads = options_.threads > 0 ? options_.threads : 1;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  auto serve = [this](const httplib::Request& in, httplib::Response& out) { Serve(in, out); };
  // "[\s\S]*" and not ".*": a decoded path may hold a line break.
  const std::string any = "[\\s\\S]*";
  // One handler takes every path, so that Route alone decides and unknown paths get this service's
  // own replies rather than httplib's.
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  // One request per connection, so cutting a connection for a fault affects no other exchange.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // 4 << 20 is 4194304 bytes, 4 MiB; httplib refuses larger request bodies itself, before Serve
  // sees them.
  server_->set_payload_max_length(4 << 20);

  // SO_REUSEADDR alone, where httplib would set SO_REUSEPORT: with that, a
  // second server on the same port shares it silently and takes every
  // other connection.
  server_->set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that a value left by an earlier call is not mistaken for the reason the bind
  // failed.
  errno = 0;
  // Port 0 lets the system choose a free port, and port_ records which one; a fixed port is either
  // bound as asked or turned into -1.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    const int code = errno;
    server_.reset();
    port_ = 0;
    std::string message = "devservice: cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    if (code == EADDRINUSE) message += ": address in use";
    return Error::New(message);
  }

  // Must exist before the thread starts, because Route dereferences it for each request it passes
  // to the broker or the service.
  lifetime_ = std::make_unique<base::Context>(env_);
  // Needs the bound port, so it comes after the bind, and before the thread so that the broker
  // knows the address by its first request.
  if (broker_ != nullptr) broker_->SetAttestUrl(url());
  thread_ = std::thread([this] {
    // Inherited by the worker threads, which this thread creates.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Without this, writing to a connection the client has already closed could raise SIGPIPE,
    // whose default action ends the process; blocked, the write just fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_->listen_after_bind();
  });
  // Stop only takes effect once the accept loop runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond for at most 10 seconds; the lifetime context serves as the sleep.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    lifetime_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
  return {};
}

// Does nothing when the server is not running, so the destructor may follow an explicit call. The
// order matters: cancelling first lets handlers that wait on lifetime_ give up, and server_ is
// released only after the join because the thread is still using it until then.
void DevServer::Stop() {
  if (!thread_.joinable()) return;
  lifetime_->Cancel();
  server_->stop();
  thread_.join();
  server_.reset();
}

void DevServer::LogRequest(base::Time received, const Request& request, int status,
                           base::Duration handling) const {
  if (!request_log_.valid()) return;
  char stamp[32];
  // Seconds and a six-digit microsecond fraction: 1700000000123456789 ns leaves 123456789 after
  // the remainder, then 123456 after the division, giving "1700000000.123456".
  std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(received.UnixSeconds()),
                static_cast<long long>(received.UnixNanos() % 1'000'000'000 / 1000));
  std::string line = std::string(stamp) + " " + request.method + " " + request.target + " " +
                     std::to_string(status) + " " + std::to_string(handling.count() / 1000) + "\n";
  // One write to a file opened for appending: lines of concurrent exchanges
  // never interleave.
  base::WriteAll(request_log_.get(), line);
}

// Runs on an httplib worker thread, possibly several at once. The log line is written once the
// reply is decided but before httplib sends it, so the logged time covers the handling and not the
// transfer.
void DevServer::Serve(const httplib::Request& in, httplib::Response& out) {
  const base::Time received = base::SystemClock().Now();
  // The duration is taken from the monotonic clock, so a change of the wall clock cannot distort
  // it.
  const base::MonoTime started = base::SystemClock().Monotonic();
  Request request = FromWire(in);
  Reply reply = Route(request);
  // Status 0 in the log marks an exchange cut off without an answer.
  LogRequest(received, request, reply.delivery == Delivery::kCloseWithoutAnswer ? 0 : reply.status,
             base::SystemClock().Monotonic() - started);
  if (reply.delivery == Delivery::kCloseWithoutAnswer) {
    ShutdownConnection(port_, in.remote_port);
    out.status = 500;  // never reaches the client
    return;
  }
  out.status = reply.status;
  for (auto& [name, value] : reply.headers) out.set_header(name, value);
  // An empty body has no middle to stop at, so it falls through and is sent normally.
  if (reply.delivery == Delivery::kCloseMidBody && !reply.body.empty()) {
    // Shared with the provider below, which httplib calls after this method has returned and its
    // locals are gone.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The full size is announced but only half is written: for a 101-byte body the client is told
    // 101, receives 50 and then sees the connection close.
    out.set_content_provider(body->size(), reply.content_type,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // ends the exchange: the connection is closed
                             });
    return;
  }
  out.set_content(reply.body, reply.content_type);
}

// The order sets the precedence: collateral may claim any path first, then the broker's exact
// path, then the /admin/ prefix, and the attest service gets whatever is left, including "/admin"
// without the slash.
Reply DevServer::Route(const Request& request) {
  std::string_view path = request.Path();
  if (options_.collateral != nullptr) {
    if (std::optional<Reply> answer = options_.collateral->Answer(request)) return std::move(*answer);
  }
  if (broker_ != nullptr && path == options_.broker_path) return broker_->Handle(*lifetime_, request);
  if (path.starts_with("/admin/")) return Admin(request);
  return service_.Handle(*lifetime_, request);
}

Reply DevServer::Admin(const Request& request) {
  std::string_view path = request.Path();
  // Gives nothing when the method matches, otherwise a finished 405 reply with the Allow header,
  // which each branch returns at once.
  auto require = [&](std::string_view method) -> std::optional<Reply> {
    if (request.method == method) return std::nullopt;
    Reply reply = ErrorReply(405, reason::kMethodNotAllowed, "method not allowed");
    reply.headers.emplace_back("Allow", std::string(method));
    return reply;
  };

  if (path == "/admin/releases") {
    if (auto refused = require("POST")) return *refused;
    Result<Release> release = ReleaseFromJson(request.body);
    if (!release.ok()) return ErrorReply(400, reason::kBadRequest, release.error().message());
    base::Json answer = base::Json::object();
    // Copied before the release is moved into the service on the next line.
    answer["id"] = release->id;
    service_.RegisterRelease(std::move(release).value());
    return JsonReply(200, answer);
  }
  if (path == "/admin/adopt") {
    if (auto refused = require("POST")) return *refused;
    if (broker_ == nullptr) return ErrorReply(404, reason::kNotFound, "no broker is served");
    Result<Adoption> adoption = AdoptionFromJson(request.body, broker_->DefaultAdoption());
    if (!adoption.ok()) return ErrorReply(400, reason::kBadRequest, adoption.error().message());
    return JsonReply(200, ToJson(broker_->Adopt(std::move(adoption).value())));
  }
  if (path == "/admin/faults") {
    if (auto refused = require("POST")) return *refused;
    Result<FaultRequest> fault = FaultFromJson(request.body);
    if (!fault.ok()) return ErrorReply(400, reason::kBadRequest, fault.error().message());
    FaultQueue* queue = nullptr;
    if (fault->endpoint == "release") {
      queue = &service_.faults(Endpoint::kRelease);
    } else if (fault->endpoint == "challenge") {
      queue = &service_.faults(Endpoint::kChallenge);
    } else if (fault->endpoint == "renewal") {
      // Without a broker there is no bootstrap queue, so that name then ends in the same 400 as an
      // unknown one.
      queue = &service_.faults(Endpoint::kRenewal);
    } else if (fault->endpoint == "bootstrap" && broker_ != nullptr) {
      queue = &broker_->faults();
    } else {
      return ErrorReply(400, reason::kBadRequest, "endpoint must be release, challenge, renewal or bootstrap");
    }
    // An absent fault means "clear" was set, which takes precedence over "persistent"; otherwise
    // the fault either becomes the persistent one or joins the queue.
    if (!fault->fault) {
      queue->Clear();
    } else if (fault->persistent) {
      queue->SetPersistent(std::move(fault->fault));
    } else {
      queue->Push(std::move(*fault->fault));
    }
    // The pending count is read after the change, so the caller sees the queue's new state.
    return JsonReply(200, base::Json{{"endpoint", fault->endpoint}, {"pending", queue->pending()}});
  }
  if (path == "/admin/token-public-key") {
    if (auto refused = require("GET")) return *refused;
    Reply reply;
    reply.content_type = "application/x-pem-file";
    reply.body = service_.TokenPublicKeyPem();
    return reply;
  }
  // Unknown /admin/ paths end here and are not passed on to the attest service.
  return ErrorReply(404, reason::kNotFound, "no such endpoint");
}

}  // namespace tavrik::devservice
