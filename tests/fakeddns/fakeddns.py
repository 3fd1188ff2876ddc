#!/usr/bin/python3
"""The four DNS providers of dynamic DNS, for the hub's tests.

  fakeddns.py providers ADDR PORT CERT KEY DIR
      one HTTPS server that answers by the Host header as Cloudflare (api.cloudflare.com),
      DuckDNS (www.duckdns.org), DNSPod (dnsapi.cn) and Aliyun DNS (alidns.aliyuncs.com)
      for the zone "fake.test" and the credentials below. Every request is appended to
      DIR/requests.log as "PROVIDER METHOD PATH"; the records are kept in DIR/records.json
      ({provider: {"TYPE name": value}}), seeded from DIR/seed.json when it exists; while
      DIR/fail502 exists every request gets a 502 HTML page that echoes the Authorization
      header and the body.
  fakeddns.py slowecho ADDR PORT TEXT SECONDS LOG
      an HTTP address echo that appends "/" to LOG and answers TEXT after SECONDS.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CF_TOKEN = "cf-token-Q1w2E3"
DUCK_TOKEN = "duck-token-R4t5Y6"
DNSPOD_TOKEN = "4242,dnspod-token-U7i8O9"
ALI_KEY_ID = "ali-key id-P0a1S2"
ALI_SECRET = "ali-secret-D3f4G5"
ZONE = "fake.test"
LOCK = threading.Lock()


def ali_escape(s):
    return urllib.parse.quote(s, safe="-_.~")


def ali_signature(params, secret):
    joined = "&".join(ali_escape(k) + "=" + ali_escape(params[k]) for k in sorted(params))
    to_sign = "GET&%2F&" + ali_escape(joined)
    digest = hmac.new((secret + "&").encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def providers(addr, port, cert, key, folder):
    records_file = os.path.join(folder, "records.json")
    seed = os.path.join(folder, "seed.json")
    records = {"cloudflare": {}, "duckdns": {}, "dnspod": {}, "aliyun": {}}
    extra = {}  # "provider TYPE name" -> {"proxied": ..., "line": ...}
    if os.path.exists(seed):
        with open(seed) as f:
            for provider, rows in json.load(f).items():
                for k, v in rows.items():
                    records[provider][k] = v["value"]
                    extra[provider + " " + k] = v

    def save():
        with open(records_file + ".tmp", "w") as f:
            json.dump({"records": records, "extra": extra}, f)
        os.replace(records_file + ".tmp", records_file)

    save()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body, ctype="application/json"):
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self, method):
            host = self.headers.get("Host", "").split(":")[0]
            name = {"api.cloudflare.com": "cloudflare", "www.duckdns.org": "duckdns",
                    "dnsapi.cn": "dnspod", "alidns.aliyuncs.com": "aliyun"}.get(host, "unknown")
            n = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(n).decode() if n else ""
            with open(os.path.join(folder, "requests.log"), "a") as f:
                f.write("%s %s %s\n" % (name, method, self.path.split("?")[0]))
            if os.path.exists(os.path.join(folder, "fail502")):
                # A careless proxy's page that echoes the caller's credentials.
                page = "<html><head><title>502 Bad Gateway</title></head><body>%s %s" % (
                    self.headers.get("Authorization", ""), body) + "x" * 400 + "</body></html>"
                return self.reply(502, page, "text/html")
            url = urllib.parse.urlsplit(self.path)
            with LOCK:
                handler = {"cloudflare": self.cloudflare, "duckdns": self.duck, "dnspod": self.dnspod,
                           "aliyun": self.aliyun}.get(name)
                if handler is None:
                    return self.reply(404, {"error": "unknown host"})
                handler(method, url, body)
                save()

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PUT(self):
            self.handle_any("PUT")

        # Cloudflare: /client/v4/zones?name=, /zones/ID/dns_records?type=&name=, PUT and POST.
        def cloudflare(self, method, url, body):
            recs = records["cloudflare"]
            if self.headers.get("Authorization") != "Bearer " + CF_TOKEN:
                return self.reply(403, {"success": False, "errors": [{"code": 9109, "message": "Invalid access token"}]})
            q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            path = url.path
            ok = lambda result: self.reply(200, {"success": True, "errors": [], "result": result})
            if method == "GET" and path == "/client/v4/zones":
                return ok([{"id": "zone-1", "name": ZONE}] if q.get("name") == ZONE else [])
            m = re.fullmatch(r"/client/v4/zones/zone-1/dns_records(?:/(.+))?", path)
            if not m:
                return self.reply(404, {"success": False, "errors": []})
            if method == "GET":
                k = q.get("type", "") + " " + q.get("name", "")
                if k not in recs:
                    return ok([])
                return ok([{"id": k, "content": recs[k], "proxied": extra.get("cloudflare " + k, {}).get("proxied", False)}])
            rec = json.loads(body)
            if self.headers.get("Content-Type") != "application/json" or rec.get("ttl") != 1:
                return self.reply(400, {"success": False, "errors": [{"message": "bad record body"}]})
            k = rec["type"] + " " + rec["name"]
            if method == "PUT" and urllib.parse.unquote(m.group(1) or "") != k:
                return self.reply(404, {"success": False, "errors": [{"message": "no such record"}]})
            recs[k] = rec["content"]
            extra["cloudflare " + k] = {"value": rec["content"], "proxied": rec["proxied"], "how": method}
            return ok({"id": k})

        # DuckDNS: /update?domains=&token=&verbose=true&ip= or &ipv6=.
        def duck(self, method, url, body):
            recs = records["duckdns"]
            pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            q = dict(pairs)
            keys = [k for k, _ in pairs]
            if url.path != "/update" or q.get("token") != DUCK_TOKEN or keys != sorted(keys) or q.get("verbose") != "true":
                return self.reply(200, "KO", "text/plain")
            name = q.get("domains", "") + ".duckdns.org"
            changed = False
            for param, rtype in (("ip", "A"), ("ipv6", "AAAA")):
                if param in q:
                    k = rtype + " " + name
                    changed |= recs.get(k) != q[param]
                    recs[k] = q[param]
            lines = ["OK", q.get("ip", ""), q.get("ipv6", ""), "UPDATED" if changed else "NOCHANGE"]
            return self.reply(200, "\n".join(lines), "text/plain")

        # DNSPod: POST /Record.List, /Record.Create, /Record.Modify with a form body.
        def dnspod(self, method, url, body):
            recs = records["dnspod"]
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            agent = self.headers.get("User-Agent", "")
            if form.get("login_token") != DNSPOD_TOKEN or form.get("format") != "json":
                return self.reply(200, {"status": {"code": "-1", "message": "Login failed"}})
            if not re.fullmatch(r"Tarvel DDNS/1\.0 \([^@ ]+@[^@ ]+\)", agent) or \
                    self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                return self.reply(200, {"status": {"code": "-99", "message": "bad headers"}})
            if form.get("domain") != ZONE:
                return self.reply(200, {"status": {"code": "6", "message": "Domain id invalid"}})
            sub = form.get("sub_domain", "")
            k = form.get("record_type", "") + " " + (ZONE if sub == "@" else sub + "." + ZONE)
            done = {"status": {"code": "1", "message": "Action completed successful"}}
            if url.path == "/Record.List":
                if k not in recs:
                    return self.reply(200, {"status": {"code": "10", "message": "No records"}})
                row = {"id": k, "value": recs[k]}
                if extra.get("dnspod " + k, {}).get("line"):
                    row["line_id"] = extra["dnspod " + k]["line"]
                return self.reply(200, dict(done, records=[row]))
            if url.path == "/Record.Create" and form.get("record_line") == "默认" and k not in recs:
                recs[k] = form.get("value", "")
                extra["dnspod " + k] = {"value": recs[k], "how": "create"}
                return self.reply(200, done)
            if url.path == "/Record.Modify" and form.get("record_id") == k and form.get("record_line_id"):
                recs[k] = form.get("value", "")
                extra["dnspod " + k] = {"value": recs[k], "how": "modify", "lineSent": form["record_line_id"]}
                return self.reply(200, done)
            return self.reply(200, {"status": {"code": "2", "message": "bad request " + url.path}})

        # Aliyun DNS: GET / with the signed RPC query.
        def aliyun(self, method, url, body):
            recs = records["aliyun"]
            params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            fail = lambda status, code, msg: self.reply(status, {"RequestId": "r", "Code": code, "Message": msg})
            sig = params.pop("Signature", "")
            common = {"Format": "JSON", "Version": "2015-01-09", "SignatureMethod": "HMAC-SHA1",
                      "SignatureVersion": "1.0"}
            if any(params.get(k) != v for k, v in common.items()) or \
                    not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", params.get("Timestamp", "")) or \
                    not re.fullmatch(r"[0-9a-f]{24}", params.get("SignatureNonce", "")):
                return fail(400, "MissingParameter", "a common parameter is missing or wrong")
            if params.get("AccessKeyId") != ALI_KEY_ID:
                return fail(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.")
            if sig != ali_signature(params, ALI_SECRET):
                return fail(400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation.")
            action = params.get("Action")
            if action == "DescribeSubDomainRecords":
                k = params.get("Type", "") + " " + params.get("SubDomain", "")
                rows = [{"RecordId": k, "Value": recs[k]}] if k in recs else []
                return self.reply(200, {"TotalCount": len(rows), "DomainRecords": {"Record": rows}})
            rr = params.get("RR", "")
            k = params.get("Type", "") + " " + (ZONE if rr == "@" else rr + "." + ZONE)
            if action == "AddDomainRecord" and params.get("DomainName") == ZONE and k not in recs:
                recs[k] = params.get("Value", "")
                return self.reply(200, {"RecordId": k})
            if action == "UpdateDomainRecord" and params.get("RecordId") == k:
                recs[k] = params.get("Value", "")
                return self.reply(200, {"RecordId": k})
            return fail(400, "InvalidParameter", "bad " + str(action))

        def log_message(self, *a):
            pass

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in addr else socket.AF_INET

    srv = Server((addr, int(port)), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


def slowecho(addr, port, text, seconds, log):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a") as f:
                f.write("/\n")
            time.sleep(float(seconds))
            data = text.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    srv = ThreadingHTTPServer((addr, int(port)), Handler)
    print("ready %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "providers":
        providers(*sys.argv[2:])
    else:
        slowecho(*sys.argv[2:])
