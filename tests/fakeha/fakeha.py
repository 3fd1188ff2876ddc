#!/usr/bin/python3
"""A fake Home Assistant for the hub's tests: its WebSocket API and REST API on one port.

    fakeha.py [--home HOME.json] [--token TOKEN] [--version VERSION]

It listens on 127.0.0.1 with a port chosen by the system and prints "PORT <n>" on the
first line of standard output once it accepts connections. It stops when its standard
input closes, so a test that dies never leaves it behind.

HOME.json holds "config", "areas", "devices", "entities" and "states" as Home Assistant
answers the matching WebSocket commands, and optionally "forecasts": weather entity ids to
lists of hourly forecast entries, the answer of "weather.get_forecasts"; "services": the
answer of "get_services" (domain -> service -> description); "zones": the zone
collection (objects with "id", "name", "latitude", ...) that zone/list, zone/create,
zone/update and zone/delete keep; "calendars": calendar entity ids to lists of events
(Home Assistant's REST form, each with a "uid"), read by GET /api/calendars/<id> whatever
the window and changed by calendar/event/delete; "todos": todo entity ids to lists of
items, the answer of todo/item/list; "energy": the energy
preferences, the answer of energy/get_prefs (refused with not_found without it);
"statistics": the answer of every recorder/statistics_during_period; "logbook": logbook rows (Home Assistant's REST form,
with "when" and the "context_*" fields), answered by GET /api/logbook/<start>?end_time=<end>
with the rows whose "when" lies in [start, end); "configs": {"automation"|"scene"|"script":
{id: configuration}}, kept by /api/config/KIND/config/ID (GET answers it or 404, POST
stores the body, DELETE removes it); and "replies":
answers by command type or REST request, which come before the fake's own:

    "TYPE": {"result": VALUE}               the command answers VALUE
    "TYPE": {"error": {"code", "message"}}  the command is refused with that error
    "TYPE": [{"when": {MEMBER: VALUE}, "result" or "error"}, ...]
                                            the first case whose "when" members all
                                            equal the command's answers (a case
                                            without "when" answers any); none: as if
                                            no reply were set
    "METHOD /api/PATH": {"status": N, "body": VALUE}
                                            the REST request (query left out) answers N
                                            with VALUE as JSON (a text as it is); no token
                                            is asked for a path under /api/webhook/
    "METHOD /api/PREFIX*": ...              as above, for every path that begins with
                                            PREFIX and has no reply of its own (the
                                            longest such prefix wins)
    "METHOD /api/PATH": {"stream": {"bytes", "chunk", "delay_ms"}}
                                            answers 200 with that many bytes of the
                                            repeated line "tarvel fake backup stream",
                                            sent in pieces of chunk bytes delay_ms apart
    "METHOD /api/PATH": {"mjpeg": {"every_ms", "parts"}}
                                            a camera's MJPEG stream: 200 with
                                            multipart/x-mixed-replace;boundary=frame,
                                            one small JPEG part every every_ms (100 by
                                            default), parts of them (endless when 0 or
                                            absent); each part's header X-Sent-At holds
                                            the Unix time it was written
A reply with a text body may name its "content_type" (text/plain by default); one with
"body_base64" instead of "body" sends those bytes with its "content_type".

WebSocket (/api/websocket): "auth_required" with "ha_version", then "auth" with
"access_token" answered by "auth_ok" or "auth_invalid". Commands carry increasing ids and
are answered with "result" frames; each command runs as its own task, so slow commands
are answered after quick ones. A binary message after the sign-in is sent back as it is
(and logged as {"ws_binary": its length}). Besides Home Assistant's own commands
("get_config", the three registry lists, "get_states", "subscribe_events", "ping",
"call_service": turn_on and turn_off, open_cover and close_cover change the targets'
states; with "return_response", weather.get_forecasts answers "response" with
{entity_id: {"forecast": [...]}} for each target that has forecasts, and any service named
needs_response is refused without it) the fake knows test commands:

    fake/echo {value, delay_ms}     answers {"value": value} after delay_ms
    fake/fail                       success false with {"code", "message"}
    fake/fail_bare                  success false without an error object
    fake/no_success                 a result frame without "success"
    fake/silent                     never answers
    fake/drop                       closes the connection without a reply
    fake/set_state {entity_id, state, attributes}
                                    changes a state and sends "state_changed" events

backups: backup/agents/info answers the home's "backup_agents" (by default one agent,
"backup.local"), backup/generate adds {"backup_id": "fake_backup_N", "name", "date"} to the
home's "backups" (N counting from 1), and backup/info answers {"backups", "state": "idle",
"last_action_event": {}}; call_service update.install installs each target update entity:
it turns "off" with its "installed_version" set to its "latest_version" and every entity
named in its "fake_breaks" attribute becomes "unavailable", or, when the entity's
"fake_install" attribute is "in_progress", it stays "on" with "in_progress" true;
with "restart_drops": true in HOME.json, homeassistant.restart is answered and then every
WebSocket connection is closed;
and the collections above: zone/create gives the new zone the id "zone_N" (N counting from
1), zone/update and zone/delete refuse an unknown zone_id with "not_found", and
calendar/event/delete refuses an unknown uid the same way.

REST: GET /manifest.json (status settable), GET /api/ ({"message": "API running."}),
GET /api/states, GET /api/states/<id>, POST /api/services/<domain>/<service>,
GET /api/history/period/<start> (the home's "history" rows of filter_entity_id up to
end_time, honouring minimal_response and no_attributes), GET /api/calendars/<id> (404 {"message"} for a calendar the home does not hold),
POST /api/config/core/check_config ({"result": "valid", "errors": null, "warnings": null});
any other /api/ path answers 404 with a padded text body; "/api/empty" answers 204.
Everything under /api/ needs the bearer token, except webhooks (/api/webhook/<id>), which
answer 200 {} to anyone, as Home Assistant's do.

Control (no token): POST /fake/config {manifest_status, api_status}, POST /fake/drop
closes every WebSocket connection, POST /fake/version {version} makes the fake report that
version from now on and closes every WebSocket connection (a Core update), POST
/fake/set_state as the command above,
POST /fake/forecasts {entity_id: [entries]} replaces the forecasts, POST /fake/replies
{KEY: reply} adds to (or replaces) the replies above, POST /fake/fault {type, mode} makes
the next command of that type ("call_service", or "DOMAIN.SERVICE" for one service) fail
("fail": refused with code "fake_fault"), close the connection ("drop") or never be
answered ("hang"), each fault used once; with "nth": N the N-th such command from now is
the one (1, the next, by default), and GET /fake/log gives the commands ({"ws":
command}) and REST requests ({"rest": "METHOD /path", "target": path and query as sent,
"auth", "content_type", "body", "headers": {name: value}}) received so far; GET /fake/streams
gives {"open": N, "ended": N}, the MJPEG streams being sent and those whose client went
away or that ran out of parts.

The voice side (assist pipelines, agents and engines, exposed entities and a scripted
Ollama integration with its flows) is fakevoice.py; see its header.
"""

import argparse
import asyncio
import base64
import datetime
import json
import sys
import time
import urllib.parse

from aiohttp import WSMsgType, web

from fakevoice import Voice

STREAM_PATTERN = b"tarvel fake backup stream\n"


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


class Fake:
    def __init__(self, home, token, version):
        self.token = token
        self.version = version
        self.config = home.get("config", {
            "location_name": "Fake Home", "version": version, "time_zone": "UTC",
            "language": "en", "country": None, "latitude": 0.0, "longitude": 0.0,
            "state": "RUNNING", "unit_system": {"temperature": "°C"}})
        self.config.setdefault("version", version)
        self.areas = home.get("areas", [])
        self.devices = home.get("devices", [])
        self.entities = home.get("entities", [])
        self.states = {s["entity_id"]: s for s in home.get("states", [])}
        self.forecasts = home.get("forecasts", {})
        self.persons = home.get("persons", [])  # the person integration's stored people
        self.services = home.get("services", {})
        self.zones = home.get("zones", [])
        self.zones_made = 0
        self.calendars = home.get("calendars", {})
        self.todos = home.get("todos", {})
        self.logbook = home.get("logbook", [])
        self.configs = home.get("configs", {})
        self.history = home.get("history", {})  # entity_id -> [{state, last_changed}], oldest first
        self.energy = home.get("energy")  # the energy preferences; None: energy/get_prefs is refused
        self.statistics = home.get("statistics", {})
        self.replies = dict(home.get("replies", {}))
        self.backup_agents = home.get("backup_agents", [{"agent_id": "backup.local", "name": "local"}])
        self.backups = home.get("backups", [])
        self.restart_drops = home.get("restart_drops", False)
        self.faults = []  # [type, mode, commands left until it applies] in the order set; each used once
        self.manifest_status = 200
        self.api_status = 200
        self.sockets = set()
        self.subscriptions = {}  # socket -> list of (id, event_type or None)
        self.log = []
        self.streams = {"open": 0, "ended": 0}
        self.voice = Voice(home)  # pipelines and the Ollama integration (fakevoice.py)

    # --- state changes -------------------------------------------------------------
    async def set_state(self, entity_id, state, attributes=None):
        old = self.states.get(entity_id)
        stamp = now_text()
        new = {
            "entity_id": entity_id, "state": state,
            "attributes": attributes if attributes is not None else (old or {}).get("attributes", {}),
            "last_changed": stamp, "last_updated": stamp, "last_reported": stamp,
            "context": {"id": "fake-%d" % len(self.log), "parent_id": None, "user_id": None},
        }
        self.states[entity_id] = new
        await self.fire("state_changed", {"entity_id": entity_id, "old_state": old, "new_state": new})
        return new

    async def fire(self, event_type, data):
        event = {"event_type": event_type, "data": data, "origin": "LOCAL", "time_fired": now_text(),
                 "context": {"id": "fake", "parent_id": None, "user_id": None}}
        for ws, subs in list(self.subscriptions.items()):
            for sub_id, wanted in subs:
                if wanted is None or wanted == event_type:
                    try:
                        await ws.send_json({"id": sub_id, "type": "event", "event": event})
                    except Exception:
                        pass

    # --- WebSocket -------------------------------------------------------------------
    async def websocket(self, request):
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        await ws.send_json({"type": "auth_required", "ha_version": self.version})
        msg = await ws.receive()
        if msg.type != WSMsgType.TEXT:
            return ws
        auth = json.loads(msg.data)
        if auth.get("type") != "auth" or auth.get("access_token") != self.token:
            await ws.send_json({"type": "auth_invalid", "message": "Invalid access token or password"})
            await ws.close()
            return ws
        await ws.send_json({"type": "auth_ok", "ha_version": self.version})
        self.sockets.add(ws)
        self.subscriptions[ws] = []
        tasks = set()
        try:
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    self.log.append({"ws_binary": len(msg.data)})
                    await ws.send_bytes(msg.data)
                    continue
                if msg.type != WSMsgType.TEXT:
                    continue
                cmd = json.loads(msg.data)
                self.log.append({"ws": cmd})
                task = asyncio.ensure_future(self.command(ws, cmd))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
        finally:
            for t in tasks:
                t.cancel()
            self.sockets.discard(ws)
            self.subscriptions.pop(ws, None)
        return ws

    async def result(self, ws, cid, result=None):
        await ws.send_json({"id": cid, "type": "result", "success": True, "result": result})

    def take_fault(self, cmd):
        kind = cmd.get("type")
        names = {kind}
        if kind == "call_service":
            names.add("%s.%s" % (cmd.get("domain"), cmd.get("service")))
        for i, (wanted, mode, left) in enumerate(self.faults):
            if wanted in names:
                if left > 1:
                    self.faults[i][2] = left - 1
                    return None, None
                del self.faults[i]
                return wanted, mode
        return None, None

    async def command(self, ws, cmd):
        cid = cmd.get("id")
        kind = cmd.get("type")
        wanted, fault = self.take_fault(cmd)
        if fault == "fail":
            await ws.send_json({"id": cid, "type": "result", "success": False,
                                "error": {"code": "fake_fault", "message": "fault set for " + wanted}})
            return
        if fault == "drop":
            await ws.close()
            return
        if fault == "hang":
            return
        reply = self.replies.get(kind)
        if isinstance(reply, list):
            reply = next((c for c in reply
                          if all(cmd.get(k) == v for k, v in c.get("when", {}).items())), None)
        if reply is not None:
            if "error" in reply:
                await ws.send_json({"id": cid, "type": "result", "success": False, "error": reply["error"]})
            else:
                await self.result(ws, cid, reply.get("result"))
            return
        known = self.voice.command(kind, cmd)
        if known is not None:
            if known[0]:
                await self.result(ws, cid, known[1])
            else:
                await self.refuse(ws, cid, *known[1])
            return
        if kind == "get_config":
            await self.result(ws, cid, self.config)
        elif kind == "config/area_registry/list":
            await self.result(ws, cid, self.areas)
        elif kind == "config/device_registry/list":
            await self.result(ws, cid, self.devices)
        elif kind == "config/entity_registry/list":
            await self.result(ws, cid, self.entities + self.voice.registry())
        elif kind == "get_states":
            await self.result(ws, cid, list(self.states.values()))
        elif kind == "get_services":
            await self.result(ws, cid, self.services)
        elif kind.startswith("zone/"):
            await self.zone_command(ws, cid, kind, cmd)
        elif kind == "calendar/event/delete":
            events = self.calendars.get(cmd.get("entity_id"), [])
            kept = [e for e in events if e.get("uid") != cmd.get("uid")]
            if len(kept) == len(events):
                await self.refuse(ws, cid, "not_found", "Event not found")
            else:
                self.calendars[cmd.get("entity_id")] = kept
                await self.result(ws, cid)
        elif kind == "todo/item/list":
            await self.result(ws, cid, {"items": self.todos.get(cmd.get("entity_id"), [])})
        elif kind == "backup/agents/info":
            await self.result(ws, cid, {"agents": self.backup_agents})
        elif kind == "backup/generate":
            self.backups.append({"backup_id": "fake_backup_%d" % (len(self.backups) + 1),
                                 "name": cmd.get("name"), "date": now_text()})
            await self.result(ws, cid, {"backup_job_id": "fake_job"})
        elif kind == "backup/info":
            await self.result(ws, cid, {"backups": self.backups, "state": "idle", "last_action_event": {}})
        elif kind == "get_panels":
            await self.result(ws, cid, {})
        elif kind == "energy/get_prefs":
            if self.energy is None:
                await self.refuse(ws, cid, "not_found", "No prefs")
            else:
                await self.result(ws, cid, self.energy)
        elif kind == "recorder/statistics_during_period":
            await self.result(ws, cid, self.statistics)
        elif kind == "subscribe_events":
            self.subscriptions.setdefault(ws, []).append((cid, cmd.get("event_type")))
            await self.result(ws, cid)
        elif kind == "subscribe_entities":
            await self.result(ws, cid)
        elif kind == "unsubscribe_events":
            subs = self.subscriptions.get(ws, [])
            self.subscriptions[ws] = [s for s in subs if s[0] != cmd.get("subscription")]
            await self.result(ws, cid)
        elif kind == "ping":
            await ws.send_json({"id": cid, "type": "pong"})
        elif kind == "call_service":
            await self.call_service(ws, cid, cmd)
        elif kind == "person/list":
            await self.result(ws, cid, {"storage": self.persons, "config": []})
        elif kind == "person/delete":
            kept = [p for p in self.persons if p.get("id") != cmd.get("person_id")]
            if len(kept) == len(self.persons):
                await ws.send_json({"id": cid, "type": "result", "success": False,
                                    "error": {"code": "not_found", "message": "Person not found"}})
            else:
                self.persons = kept
                await self.result(ws, cid)
        elif kind == "fake/echo":
            await asyncio.sleep(cmd.get("delay_ms", 0) / 1000)
            await self.result(ws, cid, {"value": cmd.get("value")})
        elif kind == "fake/fail":
            await ws.send_json({"id": cid, "type": "result", "success": False,
                                "error": {"code": "not_found", "message": "Entity not found"}})
        elif kind == "fake/fail_bare":
            await ws.send_json({"id": cid, "type": "result", "success": False})
        elif kind == "fake/no_success":
            await ws.send_json({"id": cid, "type": "result", "result": {"ok": 1}})
        elif kind == "fake/silent":
            pass
        elif kind == "fake/drop":
            await ws.close()
        elif kind == "fake/set_state":
            new = await self.set_state(cmd["entity_id"], cmd["state"], cmd.get("attributes"))
            await self.result(ws, cid, new)
        else:
            await ws.send_json({"id": cid, "type": "result", "success": False,
                                "error": {"code": "unknown_command", "message": "Unknown command."}})

    async def refuse(self, ws, cid, code, message):
        await ws.send_json({"id": cid, "type": "result", "success": False,
                            "error": {"code": code, "message": message}})

    async def zone_command(self, ws, cid, kind, cmd):
        fields = {k: v for k, v in cmd.items() if k not in ("id", "type", "zone_id")}
        if kind == "zone/list":
            await self.result(ws, cid, self.zones)
        elif kind == "zone/create":
            self.zones_made += 1
            zone = dict(fields, id="zone_%d" % self.zones_made)
            self.zones.append(zone)
            await self.result(ws, cid, zone)
        elif kind in ("zone/update", "zone/delete"):
            found = [z for z in self.zones if z.get("id") == cmd.get("zone_id")]
            if not found:
                await self.refuse(ws, cid, "not_found", "Unable to find zone_id " + str(cmd.get("zone_id")))
            elif kind == "zone/update":
                found[0].update(fields)
                await self.result(ws, cid, found[0])
            else:
                self.zones.remove(found[0])
                await self.result(ws, cid)
        else:
            await self.refuse(ws, cid, "unknown_command", "Unknown command.")

    async def call_service(self, ws, cid, cmd):
        domain, service = cmd.get("domain"), cmd.get("service")
        targets = (cmd.get("target") or {}).get("entity_id") or []
        if isinstance(targets, str):
            targets = [targets]
        for eid in targets:
            if eid not in self.states:
                continue
            if service == "turn_on":
                await self.set_state(eid, "on")
            elif service == "turn_off":
                await self.set_state(eid, "off")
            elif service == "open_cover":
                await self.set_state(eid, "open")
            elif service == "close_cover":
                await self.set_state(eid, "closed")
            elif domain == "update" and service == "install":
                await self.install(eid)
        if service == "needs_response" and not cmd.get("return_response"):
            await ws.send_json({"id": cid, "type": "result", "success": False,
                                "error": {"code": "service_validation_error",
                                          "message": "Service call requires responses but caller did not ask for responses"}})
            return
        result = {"context": {"id": "svc", "parent_id": None, "user_id": None}}
        if domain == "homeassistant" and service == "restart" and self.restart_drops:
            await self.result(ws, cid, result)
            await self.close_all()
            return
        if cmd.get("return_response"):
            response = {}
            if domain == "weather" and service == "get_forecasts":
                response = {eid: {"forecast": self.forecasts[eid]} for eid in targets if eid in self.forecasts}
            result["response"] = response
        await self.result(ws, cid, result)

    async def install(self, eid):
        attrs = dict(self.states[eid].get("attributes", {}))
        if attrs.get("fake_install") == "in_progress":
            attrs["in_progress"] = True
            await self.set_state(eid, "on", attrs)
            return
        attrs["installed_version"] = attrs.get("latest_version")
        await self.set_state(eid, "off", attrs)
        for broken in attrs.get("fake_breaks", []):
            await self.set_state(broken, "unavailable")

    async def close_all(self):
        for ws in list(self.sockets):
            await ws.close()

    # --- REST ------------------------------------------------------------------------
    def authorised(self, request):
        return request.headers.get("Authorization") == "Bearer " + self.token

    async def manifest(self, request):
        self.log.append({"rest": "GET /manifest.json", "auth": request.headers.get("Authorization", "")})
        if self.manifest_status != 200:
            return web.Response(status=self.manifest_status, text="no manifest")
        return web.json_response({"name": "Home Assistant", "short_name": "Assistant"})

    async def api(self, request):
        path = request.match_info.get("tail", "")
        key = request.method + " /api/" + path
        self.log.append({"rest": key,
                         "target": request.raw_path,
                         "auth": request.headers.get("Authorization", ""),
                         "content_type": request.headers.get("Content-Type", ""),
                         "body": await request.text(),
                         "headers": dict(request.headers)})
        webhook = path.startswith("webhook/")
        if not webhook and not self.authorised(request):
            return web.Response(status=401, text="401: Unauthorized")
        reply = self.replies.get(key)
        if reply is None:
            prefixes = [k for k in self.replies if k.endswith("*") and key.startswith(k[:-1])]
            if prefixes:
                reply = self.replies[max(prefixes, key=len)]
        if reply is not None and "stream" in reply:
            return await self.stream(request, reply["stream"])
        if reply is not None and "mjpeg" in reply:
            return await self.mjpeg(request, reply["mjpeg"])
        if reply is not None and "body_base64" in reply:
            return web.Response(status=reply.get("status", 200), body=base64.b64decode(reply["body_base64"]),
                                content_type=reply.get("content_type", "application/octet-stream"))
        if reply is not None:
            body = reply.get("body")
            if isinstance(body, str):
                return web.Response(status=reply.get("status", 200), text=body,
                                    content_type=reply.get("content_type", "text/plain"))
            return web.json_response(body, status=reply.get("status", 200))
        if webhook:
            return web.json_response({})
        known = self.voice.rest(request.method, path, await request.text())
        if known is not None:
            return known
        if path == "config/core/check_config" and request.method == "POST":
            return web.json_response({"result": "valid", "errors": None, "warnings": None})
        if path == "":
            if self.api_status != 200:
                return web.Response(status=self.api_status, text="api down")
            return web.json_response({"message": "API running."})
        if path == "empty":
            return web.Response(status=204)
        if path == "states" and request.method == "GET":
            return web.json_response(list(self.states.values()))
        if path.startswith("states/") and request.method == "GET":
            state = self.states.get(path[len("states/"):])
            if state is None:
                return web.json_response({"message": "Entity not found."}, status=404)
            return web.json_response(state)
        if path.startswith("calendars/") and request.method == "GET":
            events = self.calendars.get(path[len("calendars/"):])
            if events is None:
                return web.json_response({"message": "Calendar not found."}, status=404)
            return web.json_response(events)
        if path.startswith("logbook/") and request.method == "GET":
            start = parse_time(urllib.parse.unquote(path[len("logbook/"):]))
            end = parse_time(request.query.get("end_time", "9999-12-31T00:00:00Z"))
            return web.json_response([r for r in self.logbook if start <= parse_time(r["when"]) < end])
        if path.startswith("history/period/") and request.method == "GET":
            return web.json_response(self.history_rows(request, path[len("history/period/"):]))
        if path.startswith("config/") and path.count("/") == 3 and path.split("/")[2] == "config":
            _, kind, _, key = path.split("/")
            stored = self.configs.setdefault(kind, {})
            key = urllib.parse.unquote(key)
            if request.method == "GET":
                if key not in stored:
                    return web.json_response({"message": "Resource not found"}, status=404)
                return web.json_response(stored[key])
            if request.method == "POST":
                stored[key] = json.loads(await request.text() or "null")
                return web.json_response({"result": "ok"})
            if request.method == "DELETE":
                if stored.pop(key, None) is None:
                    return web.json_response({"message": "Resource not found"}, status=404)
                return web.json_response({"result": "ok"})
        if path.startswith("services/") and request.method == "POST":
            return web.json_response([])
        if path == "echo" and request.method == "POST":
            return web.Response(status=200, text=await request.text(), content_type="application/json")
        return web.Response(status=404, text="  \n404: Not Found\t \n")

    async def stream(self, request, spec):
        # "bytes" of STREAM_PATTERN repeated, with their Content-Length, in pieces of
        # "chunk" bytes "delay_ms" apart.
        total, chunk = int(spec["bytes"]), int(spec.get("chunk", 1 << 20))
        response = web.StreamResponse(status=200, headers={"Content-Length": str(total),
                                                           "Content-Type": "application/x-tar"})
        await response.prepare(request)
        piece = (STREAM_PATTERN * (chunk // len(STREAM_PATTERN) + 1))[:chunk]
        sent = 0
        while sent < total:
            n = min(chunk, total - sent)
            await response.write(piece[:n])
            sent += n
            await asyncio.sleep(spec.get("delay_ms", 0) / 1000)
        await response.write_eof()
        return response

    async def mjpeg(self, request, spec):
        every, parts = spec.get("every_ms", 100) / 1000, int(spec.get("parts", 0))
        response = web.StreamResponse(status=200, headers={
            "Content-Type": "multipart/x-mixed-replace;boundary=frame"})
        await response.prepare(request)
        self.streams["open"] += 1
        n = 0
        try:
            while parts == 0 or n < parts:
                n += 1
                jpeg = b"\xff\xd8\xff\xe0fake frame %d\xff\xd9" % n
                head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\nX-Sent-At: %.6f\r\n\r\n" % (
                    len(jpeg), time.time())
                await response.write(head.encode() + jpeg + b"\r\n")
                await asyncio.sleep(every)
            await response.write_eof()
        except ConnectionError:
            pass
        finally:
            self.streams["open"] -= 1
            self.streams["ended"] += 1
        return response

    # --- control ---------------------------------------------------------------------
    async def control_streams(self, request):
        return web.json_response(self.streams)

    async def control_config(self, request):
        body = await request.json()
        self.manifest_status = body.get("manifest_status", self.manifest_status)
        self.api_status = body.get("api_status", self.api_status)
        return web.json_response({})

    async def control_drop(self, request):
        for ws in list(self.sockets):
            await ws.close()
        return web.json_response({"dropped": True})

    async def control_version(self, request):
        self.version = (await request.json())["version"]
        self.config["version"] = self.version
        await self.close_all()
        return web.json_response({})

    async def control_set_state(self, request):
        body = await request.json()
        new = await self.set_state(body["entity_id"], body["state"], body.get("attributes"))
        return web.json_response(new)

    async def control_forecasts(self, request):
        self.forecasts = await request.json()
        return web.json_response({})

    async def control_replies(self, request):
        self.replies.update(await request.json())
        return web.json_response({})

    async def control_fault(self, request):
        body = await request.json()
        if body.get("mode") not in ("fail", "drop", "hang") or not body.get("type"):
            return web.json_response({"error": "give type and mode fail, drop or hang"}, status=400)
        self.faults.append([body["type"], body["mode"], int(body.get("nth", 1))])
        return web.json_response({})

    async def control_log(self, request):
        return web.json_response(self.log)

    def history_rows(self, request, start_text):
        """The recorder's history: one list per entity of filter_entity_id that has records,
        the state at the start first (its time moved to the start), then the changes up to
        end_time; with minimal_response only the first row carries entity_id."""
        start = parse_time(urllib.parse.unquote(start_text))
        end = parse_time(request.query.get("end_time", "9999-12-31T00:00:00Z"))
        minimal = "minimal_response" in request.query
        out = []
        for entity in [e for e in request.query.get("filter_entity_id", "").split(",") if e]:
            rows = []
            before = None
            for r in self.history.get(entity, []):
                t = parse_time(r["last_changed"])
                if t < start:
                    before = r
                elif t <= end:
                    rows.append(dict(r))
            if before is not None:
                rows.insert(0, {"state": before["state"], "last_changed": start.isoformat()})
            if not rows:
                continue
            for i, r in enumerate(rows):
                if i == 0 or not minimal:
                    r["entity_id"] = entity
                    r.setdefault("last_updated", r["last_changed"])
                    if "no_attributes" not in request.query:
                        r["attributes"] = {}
            out.append(rows)
        return out


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home")
    parser.add_argument("--token", default="test-token")
    parser.add_argument("--version", default="2024.5.1")
    args = parser.parse_args()
    home = {}
    if args.home:
        with open(args.home, encoding="utf-8") as f:
            home = json.load(f)
    fake = Fake(home, args.token, args.version)

    app = web.Application()
    app.router.add_get("/api/websocket", fake.websocket)
    app.router.add_get("/manifest.json", fake.manifest)
    app.router.add_post("/fake/config", fake.control_config)
    app.router.add_post("/fake/drop", fake.control_drop)
    app.router.add_post("/fake/set_state", fake.control_set_state)
    app.router.add_post("/fake/version", fake.control_version)
    app.router.add_post("/fake/forecasts", fake.control_forecasts)
    app.router.add_post("/fake/replies", fake.control_replies)
    app.router.add_post("/fake/fault", fake.control_fault)
    app.router.add_get("/fake/log", fake.control_log)
    app.router.add_get("/fake/streams", fake.control_streams)
    app.router.add_get("/fake/voice", fake.voice.control_state)
    app.router.add_post("/fake/ollama_chat", fake.voice.control_chat)
    app.router.add_route("*", "/api/{tail:.*}", fake.api)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    # Stop once standard input closes (the test ended or died).
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
