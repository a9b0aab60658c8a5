// Test clients for the SOAP server: libcurl and raw sockets.
#include "qzf_probe.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vqxtest {

namespace {

// libcurl write callback: appends each piece of the body to the std::string given as WRITEDATA.
// Returning the full byte count tells libcurl that everything was taken.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, including the status line and the closing blank line,
// and those two have no colon so they are skipped. "Content-Type: text/xml\r\n" is stored as
// "content-type" with value "text/xml". A repeated name keeps only its last value.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * count;
}

}  // namespace

const char kPost[] = "POST /svc HTTP/1.1\r\nHost: 127.0.0.1\r\n";

std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string("<absent>") : it->second;
}

HttpReply httpCall(const std::string& url, const HttpCall& call, int seconds) {
  static std::once_flag once;
  // curl_global_init must run once before any easy handle is made. call_once keeps it to one run
  // even when tests call from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = CURLE_FAILED_INIT;
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore proxy settings from the environment, so requests go
  // straight to the given URL.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which matters when several threads call at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
  // The connection is closed after the transfer rather than kept for reuse, so each call starts on
  // a fresh connection.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (call.hasBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  // With POSTFIELDS set, libcurl already sends POST. Any other method, or a POST without a body,
  // is named explicitly, so a bodiless POST goes out with no Content-Length.
  if (call.method != "POST" || !call.hasBody) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD answer never carries.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // The status is read even when perform failed. RESPONSE_CODE stays 0 when no status line
  // arrived.
  reply.error = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  reply.status = static_cast<int>(code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

int connectLocal(int port, int seconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Stops once the headers and as many body bytes as Content-Length names are in; without that
// header it reads until close or time-out. Example: blank line at offset 40 and "Content-Length:
// 11" means it stops once 40 + 4 + 11 = 55 bytes are held.
std::string readAnswer(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = got.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      // The leading "\r\n" makes only a header at the start of a line match. 17 is the length of
      // this search text, and stoul skips the spaces after the colon.
      size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos && got.size() >= end + 4 + std::stoul(head.substr(at + 17))) break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends only once; if less than the whole request goes out, no answer is read and the result is
// empty, as it is when connecting fails.
std::string sendRaw(int port, const std::string& request, bool halfClose) {
  int fd = connectLocal(port);
  if (fd < 0) return std::string();
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Shutting the write side lets the server see end of input while the socket stays open for the
    // answer.
    if (halfClose) shutdown(fd, SHUT_WR);
    answer = readAnswer(fd);
  }
  close(fd);
  return answer;
}

int statusOf(const std::string& answer) {
  int status = 0;
  // "HTTP/1.1 404 Not Found" gives 404; the version numbers are skipped. Anything not starting
  // with "HTTP/" gives 0.
  if (answer.compare(0, 5, "HTTP/") != 0 || sscanf(answer.c_str(), "HTTP/%*d.%*d %d", &status) != 1) return 0;
  return status;
}

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A partial send drops the sent bytes from piece and sends the rest next; an empty piece is
// refilled with unit. The check runs before each send, so sent can pass total by up to one piece.
Flood flood(int port, const std::string& head, const std::string& unit, size_t total) {
  Flood f;
  int fd = connectLocal(port);
  if (fd < 0) return f;
  std::string piece = head;
  while (f.sent < total) {
    ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // A send returning 0 is counted as EPIPE, so closedEarly treats it as a closed connection.
      f.sendError = n < 0 ? errno : EPIPE;
      break;
    }
    f.sent += static_cast<size_t>(n);
    piece.erase(0, static_cast<size_t>(n));
    if (piece.empty()) piece = unit;
  }
  // The answer is read even after a failed send, so a server that replied and then closed still
  // has its reply kept.
  f.answer = readAnswer(fd);
  close(fd);
  return f;
}

namespace {

void sendAll(int fd, const std::string& data) {
  if (fd >= 0) send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

}  // namespace

HostileClients::HostileClients(int port) {
  int idle = connectLocal(port);
  int kept = connectLocal(port);
  sendAll(kept, withLength(kPost, "<Envelope/>"));
  // Reading the whole answer leaves this connection idle between requests.
  if (kept >= 0) readAnswer(kept);
  int partial = connectLocal(port);
  // Declares 100 body bytes but sends only the 10 of "<Envelope>", leaving 90 outstanding.
  sendAll(partial, std::string(kPost) + "Content-Length: 100\r\n\r\n<Envelope>");
  int deaf = connectLocal(port);
  // The body is "<Envelope>" plus 1048566 '<' bytes, 1 MiB in all. The answer to it is never read.
  sendAll(deaf, withLength(kPost, "<Envelope>" + std::string(1024 * 1024 - 10, '<')));
  int slow = connectLocal(port);
  // The order here must match names in allClosed.
  fds_ = {idle, kept, partial, deaf, slow};
  // Sends kPost one byte every 100 ms and never the blank line. It checks stop_ before each byte
  // so the destructor can end it.
  trickler_ = std::thread([this, slow] {
    for (const char* p = kPost; *p && !stop_; ++p) {
      send(slow, p, 1, MSG_NOSIGNAL);
      usleep(100000);
    }
  });
  usleep(300000);
}

HostileClients::~HostileClients() {
  // Setting stop_ first lets the trickler leave within about one 100 ms sleep instead of finishing
  // kPost.
  stop_ = true;
  trickler_.join();
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

// Each socket gets a 2 s receive time-out and is drained. Only end of file or ECONNRESET counts as
// closed, so a time-out leaves the name in open. With all five open, this takes about 10 s.
bool HostileClients::allClosed(std::string* open) {
  const char* names[] = {"idle", "keep-alive", "partial body", "not reading", "trickling"};
  open->clear();
  for (size_t i = 0; i < fds_.size(); ++i) {
    timeval tv = {2, 0};
    setsockopt(fds_[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n;
    while ((n = recv(fds_[i], buf, sizeof buf, 0)) > 0) {
    }
    if (fds_[i] < 0 || !(n == 0 || errno == ECONNRESET)) *open += std::string(names[i]) + " ";
  }
  return open->empty();
}

bool Flood::closedEarly() const { return sendError == EPIPE || sendError == ECONNRESET; }

// Only &, < and > are replaced: "<a&b>" becomes "&lt;a&amp;b&gt;".
std::string echoOf(const std::string& request) {
  std::string escaped;
  for (char c : request) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<EchoResponse><request>" +
         escaped + "</request></EchoResponse></soapenv:Body></soapenv:Envelope>\n";
}

// A 70000-byte body gives "10000\r\n" with 65536 bytes, then "1170\r\n" with 4464 bytes, then
// "0\r\n\r\n". An empty body gives only the last chunk.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, body.size() - at);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace vqxtest
