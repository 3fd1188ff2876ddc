// Link, the hub's real edge link (the Hub of hub.h): at most one control session of a
// paired Tarvel Edge agent, the requests waiting for the agent's results, the dials
// waiting for their reverse streams and the link's last error.
//
// A control session starts when an agent connects (ServeControl, on the request's own
// thread for its whole life, beside a keep-alive thread that pings every 20 s and ends
// the session when a pong takes longer than 10 s). A newer connection of any agent
// replaces the current session (the older one is closed with 1008). Messages from the
// agent are JSON objects of at most 32768 bytes: "hello" (its state), "result" (of a
// request, by "rid") and "open_failed" (a reverse stream it could not open). A request
// waits for its result across sessions: the session that carries the result need not be
// the one that carried the request.
//
// Thread-safe. One lock guards the session, both maps, the stream count and the last
// error; it is never held while writing to a connection or calling OnChange.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "edge/hub.h"

namespace tarvel::edge {

// The largest message an agent may send on the control channel.
inline constexpr std::size_t kControlReadLimit = 32768;

class Link final : public Hub {
 public:
  explicit Link(base::Logger log);
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  edge::Status Status() const override;
  base::Result<std::string> Request(const base::Context& ctx, std::string_view kind, std::string_view arg) override;
  base::Status Send(const base::Context& ctx, std::string_view json) override;
  void Disconnect(std::string_view clientID) override;
  void ServeControl(base::ResponseWriter& w, base::Request& req, const std::string& clientID,
                    const std::string& name, const std::string& remoteAddr) override;
  void ServeStream(base::ResponseWriter& w, base::Request& req, const std::string& clientID) override;

  // Opens a connection to address (on network, "tcp") through the agent: asks it over
  // the control channel ({"type":"open","id","network","address"}) to open the reverse
  // stream of a fresh id and waits for that stream, for the agent's "open_failed"
  // (its error) or for ctx to end. Errors: kNoAgent, the write error, the agent's
  // error, ctx's error.
  base::Result<base::NetConnPtr> Dial(const base::Context& ctx, std::string_view network, std::string_view address);

  // Told of every connect, hello and disconnect, on a thread of its own. Set before the
  // first session.
  std::function<void(const edge::Status&)> OnChange;

  struct Session;
  struct Handover;

 private:
  void changed();
  void dispatch(const std::shared_ptr<Session>& s, std::string_view data);
  void forget(const std::string& id);

  base::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> cur_;                               // guarded by mu_
  std::map<std::string, std::shared_ptr<Handover>> pending_;   // guarded by mu_
  std::map<std::string, std::shared_ptr<Handover>> requests_;  // guarded by mu_: one result each
  int streams_ = 0;                                            // guarded by mu_
  std::string lastErr_;                                        // guarded by mu_
};

// The local fallback's addresses a hello reports, as kept: "http://HOST:PORT" of each
// http address (any letter case) with a port whose host is a private IP address
// (10/8, 172.16/12, 192.168/16, fc00::/7), at most 4, in order.
std::vector<std::string> localAddresses(const std::vector<std::string>& reported);

}  // namespace tarvel::edge
