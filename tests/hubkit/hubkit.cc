/*
 * Drives the hub under test from outside, through the curl command-line tool. Curl builds a
 * command line, run starts it through the shell and collects everything it prints, and parse
 * splits the raw answer into a status, a header block and a body. Send writes each JSON body to
 * its own file in the hub's directory and posts that file; Login builds the sign-in body on top of
 * Send. CookieHeader reads back the jar file that curl keeps for each caller name. The Hub
 * constructor writes the option files, copies the options into a HubSpec that points at the
 * fixtures' fake client and manual clock, and then starts the core.
 */
#include "hubkit.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace tarvel::hubkit {

namespace {

// Reads the command's standard output in 8 KiB chunks until end of file, and returns "" when popen
// fails. The exit status from pclose is dropped, so a failed curl shows only through the text it
// printed.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[8192];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "HTTP/1.1 200 OK\r\n...\r\n\r\nBODY"; a 100 Continue block before it is skipped.
Reply parse(const std::string& raw) {
  Reply r;
  std::string rest = raw;
  // Each interim 100 block is dropped in turn. For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200
  // OK\r\nA: b\r\n\r\n{}", the first pass reads status 100 and rest becomes the second block; the
  // second pass reads 200 and returns with body "{}".
  for (;;) {
    std::size_t end = rest.find("\r\n\r\n");
    // Output that is not a response head, such as curl's own error text folded in by 2>&1 or a
    // head with no blank line after it, becomes the whole body with status 0.
    if (rest.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
      r.body = rest;
      return r;
    }
    r.headers = rest.substr(0, end);
    r.body = rest.substr(end + 4);
    std::size_t sp = r.headers.find(' ');
    // The status is the number after the first space of the status line. atoi gives 0 when no
    // digits follow.
    r.status = sp == std::string::npos ? 0 : std::atoi(r.headers.c_str() + sp + 1);
    if (r.status != 100) return r;
    rest = r.body;
  }
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  // The name is searched after a newline, so the status line never matches. The +3 below skips
  // that newline, the colon and the space. If no line end follows, end is npos and substr takes
  // the rest of the block.
  std::size_t at = headers.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  std::size_t end = headers.find_first_of("\r\n", at);
  return headers.substr(at, end - at);
}

std::string ShellQuote(const std::string& s) {
  // Each single quote becomes '\'': close the quote, add an escaped quote, then reopen. For
  // example, it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The temporary directory exists before Hub's constructor runs, which writes files into it. The
// manual clock starts at the current wall time.
HubFixtures::HubFixtures() : dir(*base::TempDir::Make("hubkit-")), clock(std::chrono::system_clock::now()) {}

Hub::Hub(HubOptions o) {
  for (const auto& [name, bytes] : o.files) {
    base::Status st = base::WriteFileAtomic(dir.Join(name), bytes);
    EXPECT_TRUE(st.ok()) << name;
  }
  HubSpec spec;
  spec.dir = dir.path();
  spec.hashIterations = o.hashIterations;
  spec.ha = &ha;
  spec.clock = &clock;
  spec.load = o.load;
  spec.start = o.start;
  spec.home = o.home;
  spec.steps = o.steps;
  spec.http = o.http;
  spec.liveClock = o.liveClock;
  if (o.setup) {
    // Wraps the test's setup so the core can call it with no arguments and always get Ok. It
    // captures this, so it may only run while the Hub is alive.
    spec.setup = [this, setup = o.setup] {
      setup(*this);
      return base::Ok();
    };
  }
  base::Status st = Start(std::move(spec));
  // A failed start is reported as a gtest failure and the constructor still returns.
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
}

Reply Hub::Curl(const std::string& args, const std::string& who) {
  // -i puts the response head into the output that parse reads. The same jar file is passed to
  // both -b (read) and -c (write), so cookies set by one call are sent by the next call under the
  // same who.
  std::string cmd = "curl -s -i --max-time 30 ";
  if (!who.empty()) {
    std::string jar = dir.Join("jar-" + who);
    cmd += "-b " + ShellQuote(jar) + " -c " + ShellQuote(jar) + " ";
  }
  return parse(run(cmd + args + " 2>&1"));
}

Reply Hub::Send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& who) {
  // The counter is static and atomic, so it is shared by every Hub in the process; each body file
  // gets a distinct name.
  static std::atomic<int> seq{0};
  std::string file = dir.Join("body-" + std::to_string(seq++));
  EXPECT_TRUE(base::WriteFileAtomic(file, body).ok());
  return Curl("-X " + method + " -H 'Content-Type: application/json' --data-binary @" + ShellQuote(file) + " " +
                  ShellQuote(url + path),
              who);
}

Reply Hub::Login(const std::string& name, const std::string& password, const std::string& who) {
  base::Json b = base::Json::Object();
  b.Set("username", base::Json(name));
  b.Set("password", base::Json(password));
  std::string body = *base::ToJson(b);
  return Send("POST", "/api/v1/auth/login", body, who.empty() ? name : who);
}

std::string Hub::CookieHeader(const std::string& who) {
  // The jar is in curl's tab-separated cookie-file format and is read only up to 1 MiB; "" when it
  // cannot be read.
  auto jar = base::ReadFileLimited(dir.Join("jar-" + who), 1 << 20);
  if (!jar.ok()) return "";
  std::string header;
  std::size_t pos = 0;
  while (pos < jar->size()) {
    std::size_t end = jar->find('\n', pos);
    if (end == std::string::npos) end = jar->size();
    std::string line = jar->substr(pos, end - pos);
    pos = end + 1;
    // The 10-character "#HttpOnly_" prefix is stripped so these cookies are not skipped as
    // comments.
    if (line.rfind("#HttpOnly_", 0) == 0) line = line.substr(10);
    if (line.empty() || line[0] == '#') continue;
    // domain, subdomains, path, secure, expiry, name, value
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() < 7) continue;
    if (!header.empty()) header += "; ";
    header += f[5] + "=" + f[6];
  }
  return header;
}

std::string FirstDeviceOfType(store::Store& s, const std::string& type) {
  // The empty first argument is passed through as is. The result is "" on error or when nothing
  // matches, and otherwise the first device in the order Devices returns.
  auto d = s.Devices("", type);
  if (!d.ok() || d->empty()) return "";
  return d->front().ID;
}

}  // namespace tarvel::hubkit
