// Recording HTTP server for the SOAP tests, on GNU libmicrohttpd.
#include "qzf_recorder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace vqxtest {

const char kRecorderBody[] = "<reply>hello\r\nworld</reply>";
const char kRecorderFault[] = "<Fault><faultstring>broken</faultstring></Fault>";

// The daemon's thread appends each finished request, and the test's thread copies them out; mutex
// guards requests between them.
struct RecordingServer::State {
  MHD_Daemon* daemon = nullptr;
  std::mutex mutex;
  std::vector<RecordedRequest> requests;
};

namespace {

// A request on its way in; its target as sent comes before the parsed path.
struct Pending {
  // One Pending per request, made in onUri and held as the connection's context until onCompleted
  // deletes it.
  RecordedRequest request;
  // False until onRequest's first call has recorded the method and headers.
  bool started = false;
};

// Logger that drops every libmicrohttpd message.
void quiet(void*, const char*, va_list) {}

std::string loopbackUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Runs before the request is parsed. The raw URI, query included, becomes the recorded path, and
// the returned Pending becomes the request's context.
void* onUri(void*, const char* uri, MHD_Connection*) {
  Pending* p = new Pending;
  p->request.path = uri;
  return p;
}

// The multimap keeps a name sent twice as two entries. A null value is stored as "".
MHD_Result addHeader(void* cls, MHD_ValueKind, const char* name, const char* value) {
  static_cast<RecordedRequest*>(cls)->headers.emplace(name, value ? value : "");
  return MHD_YES;
}

struct Reply {
  unsigned status;
  std::string body;
  const char* type;
  const char* location;
};

Reply replyFor(const std::string& path) {
  // Matches by prefix, so "/body?x=1" and "/bodyless" both get the /body reply.
  auto starts = [&](const char* prefix) { return path.compare(0, strlen(prefix), prefix) == 0; };
  if (starts("/body")) return {200, kRecorderBody, "text/xml", nullptr};
  if (starts("/empty")) return {200, "", nullptr, nullptr};
  if (starts("/fault")) return {500, kRecorderFault, "text/xml", nullptr};
  if (starts("/redirect")) return {302, "moved", "text/plain", "/body"};
  return {404, "", nullptr, nullptr};
}

// Called several times per request: first to record method and headers, then once per upload
// piece, and last with no upload left. That last call stores the request and queues its reply.
MHD_Result onRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** context) {
  auto* state = static_cast<RecordingServer::State*>(cls);
  Pending* p = static_cast<Pending*>(*context);
  // With no Pending from onUri, returning MHD_NO ends the connection.
  if (!p) return MHD_NO;
  if (!p->started) {
    p->started = true;
    p->request.method = method;
    MHD_get_connection_values(c, MHD_HEADER_KIND, addHeader, &p->request);
    // Returning without a reply makes libmicrohttpd call again with the body, if any.
    return MHD_YES;
  }
  if (*uploadSize) {
    p->request.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The request is stored before its reply is queued, so once a client has its answer,
    // requests() shows it.
    state->requests.push_back(p->request);
  }
  Reply reply = replyFor(p->request.path);
  MHD_Response* r =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  if (reply.type) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type);
  if (reply.location) MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, reply.location);
  MHD_Result queued = MHD_queue_response(c, reply.status, r);
  MHD_destroy_response(r);
  return queued;
}

// Runs when a request ends for any reason and frees the Pending made in onUri.
void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*context);
  *context = nullptr;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string("<absent>") : it->second;
}

// SOCK_ADDR binds the server to the loopback address only. With port 0, the kernel picks the port,
// which is then read back through BIND_PORT.
RecordingServer::RecordingServer(int port) : state_(new State) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  state_->daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, static_cast<uint16_t>(port),
                                    nullptr, nullptr, onRequest, state_.get(), MHD_OPTION_EXTERNAL_LOGGER, quiet,
                                    nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&a),
                                    MHD_OPTION_URI_LOG_CALLBACK, onUri, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
                                    onCompleted, nullptr, MHD_OPTION_END);
  const MHD_DaemonInfo* info =
      state_->daemon ? MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
  if (info && info->port) {
    port_ = info->port;
  } else {
    ADD_FAILURE() << "recording server: cannot listen on 127.0.0.1:" << port;
  }
}

RecordingServer::~RecordingServer() {
  if (state_->daemon) MHD_stop_daemon(state_->daemon);
}

std::string RecordingServer::url(const std::string& path) const { return loopbackUrl(port_, path); }

// Returns a copy taken under the lock, so the caller can use it while new requests arrive.
std::vector<RecordedRequest> RecordingServer::requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads which one. No listen
// follows, so connections are refused.
RefusedPort::RefusedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
  else
    ADD_FAILURE() << "refused port: cannot bind a socket on 127.0.0.1: " << strerror(errno);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) close(fd_);
}

std::string RefusedPort::url(const std::string& path) const { return loopbackUrl(port_, path); }

}  // namespace vqxtest
