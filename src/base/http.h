// The transport-neutral face of an HTTP exchange. A Handler gets a Request and a
// ResponseWriter and knows nothing of sockets: the network server (http_server.h) gives
// it a writer over a connection, and in-process callers (the lab's owner requests, the
// assistant's calls of the hub's own routes) give it a ResponseRecorder that keeps the
// reply in memory. The same handler chain therefore runs both ways.
//
// A Request carries typed values (RequestKey) that only code holding the key can set or
// read. No header or byte from the network can produce them, so a value such as "this
// request was issued in process by the lab" is trustworthy exactly because a network
// client has no way to set it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::base {

class WebSocket;
struct WebSocketOptions;

// Header fields in arrival order. Names compare without regard to case; Set replaces
// every field of that name.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when a and b are equal without regard to ASCII case (header names and tokens).
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Service Unavailable"), "" for unknown codes.
std::string_view StatusText(int status);

// A private key of a request value. Define one as a static object in the file that owns
// the value; its address is the identity.
template <typename T>
struct RequestKey {
  const char* name;
};

// Where a request's body comes from. Read fills up to n bytes and returns how many it
// wrote; 0 means the body has ended.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// One HTTP request. Plain data; a handler may copy it (for example to serve another
// path) and the copy shares the body source and the values.
struct Request {
  std::string method = "GET";
  std::string target = "/";    // the raw request target: path and query as sent
  std::string path = "/";      // the decoded path
  std::string raw_path = "/";  // the path as sent, still escaped
  std::string raw_query;       // after "?", without it
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;            // the Host header
  std::string remote_addr;     // "ip:port" of the peer; "" in process
  bool tls = false;            // arrived over TLS
  std::int64_t content_length = -1;  // -1 when unknown
  Context ctx = Context::Background();  // ends when the client goes away or the server stops
  std::shared_ptr<BodySource> body;     // nullptr for no body

  // Wildcard values of the route that matched, set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of the route wildcard {name}, or "".
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, decoded, or "".
  std::string Query(std::string_view name) const;
  // True when the query has the parameter (even with an empty value).
  bool HasQuery(std::string_view name) const;

  // Reads the body up to limit bytes; a longer body is returned cut at the limit and
  // the rest stays unread. A network failure is an error.
  Result<std::string> ReadBody(std::size_t limit);

  template <typename T>
  void SetValue(const RequestKey<T>& key, T value) {
    values_[&key] = std::make_shared<T>(std::move(value));
  }
  // The value stored under key, or nullptr.
  template <typename T>
  const T* Value(const RequestKey<T>& key) const {
    auto it = values_.find(&key);
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::map<const void*, std::shared_ptr<const void>> values_;
};

// Builds a request for in-process use: parses target into path and query.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// The reply side. Headers may change until WriteHeader (or the first Write, which sends
// 200) sends them; later changes are ignored. Write errors mean the client went away;
// most handlers ignore them.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (streaming replies, long polls).
  virtual Status Flush() = 0;
  // The status sent, or 0 while nothing is sent.
  virtual int status() const = 0;
  // Ends a reply that broke off part-way: once anything was sent, the connection closes
  // without the rest of the body (no closing chunk), so the client cannot take what it
  // got for the whole reply. Before anything was sent, and for writers without a
  // connection, it does nothing.
  virtual void Abort() {}
  // Takes over the connection as a WebSocket: checks the upgrade request, answers 101
  // and returns the connection. On a refused upgrade the writer has answered (400 or
  // 426) and an error is returned. Writers that have no connection answer 501.
  virtual Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req,
                                                     const WebSocketOptions& options);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A ResponseWriter that keeps the reply in memory, for in-process calls and tests.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override { return Ok(); }
  int status() const override { return code_; }

  // The status of the reply, 200 when the handler wrote nothing.
  int code() const { return code_ == 0 ? 200 : code_; }
  // Headers as they were when the status was sent (or now, when nothing was sent).
  const Headers& sent_header() const { return sent_ ? snapshot_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  Headers snapshot_;
  bool sent_ = false;
  int code_ = 0;
  std::string body_;
};

}  // namespace tarvel::base
