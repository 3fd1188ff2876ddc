#!/usr/bin/python3
"""A fake Home Assistant for the hub's configuration writes: WebSocket and REST on one port.

    fakeconfig.py [--home HOME.json] [--token TOKEN]

It listens on 127.0.0.1 with a port chosen by the system, prints "PORT <n>" once it
accepts connections and stops when its standard input closes.

HOME.json may hold "areas", "devices", "entities" and "states" (as Home Assistant answers
the registry lists and get_states) and "configs": {"automation"|"scene"|"script": {id:
configuration}}, the stored configurations; for the energy features "time_zone" (get_config's,
"UTC" when absent), "energy" (the energy preferences; without it energy/get_prefs is refused
with not_found), "statistics" (the answer of every recorder/statistics_during_period),
"history" (the answer of every REST history request) and "currency" (that of /api/config);
for integration repairs "entries" (config_entries/get, filtered by its domain), "manifests"
(domain -> the answer of manifest/get {integration}; not_found for others), "system_log"
(system_log/list), "issues" (repairs/list_issues answers {"issues": ...}), "check_config"
(the answer of POST /api/config/core/check_config, valid by default) and "rest": {"METHOD
/api/PATH": body} answered as they are (configuration flows, say); for the Xiaomi Home
repair "related" (entity id -> the answer of search/related for it; {} for others),
"lovelace" (the answer of lovelace/config; refused with config_not_found when absent) and
"language" (get_config's, "en" when absent).

WebSocket (/api/websocket): "auth_required", "auth" answered "auth_ok" or "auth_invalid";
get_config, the three registry lists, get_states, get_services, get_panels,
subscribe_events, ping, and the three registry updates (config/area_registry/update with
area_id, config/device_registry/update with device_id, config/entity_registry/update with
entity_id; the other members are set on the entry, new_entity_id renames it unless that id is
taken), energy/get_prefs, energy/save_prefs (its
energy_sources and device_consumption replace the stored preferences') and
recorder/statistics_during_period. An update whose id begins "missing" is refused with
not_found; any other command with unknown_command. Also
config/area_registry/create {name} (the new area's id is "area_N", N counting from 1) and
config/area_registry/delete {area_id} (its devices keep no area), call_service (answered
with a context; todo.add_item appends {uid "item_N", summary, status "needs_action"} to
"todos" of the home, todo.remove_item removes the items named by uid or summary),
get_services (the home's "services"), todo/item/list (the home's "todos" by entity), and
trace/list and trace/get over the home's "traces" (a list of Home Assistant's trace/get
answers, each with "domain", "item_id" and "run_id"): trace/list answers those of the domain
(and of item_id when sent) without "trace" and "config", trace/get the one named, else
not_found.

REST (bearer token): GET /manifest.json, GET /api/, GET /api/config, GET /api/history/period/...,
POST /api/config/core/check_config, POST /api/services/homeassistant/restart (answers []),
and /api/config/KIND/config/ID:
GET answers the stored configuration or 404 {"message": "Resource not found"}, POST
stores the body and answers {"result": "ok"}, DELETE removes it. ID is the percent-decoded
last segment of the raw path.

Control (no token): GET /fake/log, every WebSocket command ({"ws": command}) and REST
request ({"rest": "METHOD RAW_PATH", "body": the JSON body or null}) in arrival order, the
raw path (query included) exactly as it arrived; GET /fake/energy, the stored preferences;
GET /fake/configs, the stored configurations;
GET /fake/areas, the area registry; GET /fake/devices, the device registry; GET
/fake/todos, the to-do items; GET /fake/entities, the entity registry; POST /fake/check
{answer}: the answer of later configuration checks; POST /fake/fail {"type", "nth"}: the nth command of that
type from now (1, the next, by default) is refused with "fake_fault"; POST /fake/refuse {"status", "body"}: every later
configuration POST is answered with that status and JSON body (status 0 stops it); POST
/fake/state {"entity_id", "state", "attributes"}: the entity's new state, stored for
get_states and sent as a state_changed event to every subscription of state_changed.
"""

import argparse
import asyncio
import datetime
import json
import sys
import urllib.parse

from aiohttp import WSMsgType, web

CONFIG_PREFIX = "/api/config/"
UPDATES = {
    "config/area_registry/update": ("areas", "area_id"),
    "config/device_registry/update": ("devices", "id", "device_id"),
    "config/entity_registry/update": ("entities", "entity_id"),
}


class Fake:
    def __init__(self, home, token):
        self.token = token
        self.areas = home.get("areas", [])
        self.devices = home.get("devices", [])
        self.entities = home.get("entities", [])
        self.states = home.get("states", [])
        self.configs = home.get("configs", {})
        self.time_zone = home.get("time_zone", "UTC")
        self.energy = home.get("energy")
        self.statistics = home.get("statistics", {})
        self.history = home.get("history", [])
        self.currency = home.get("currency", "")
        self.services = home.get("services", {})
        self.todos = home.get("todos", {})
        self.traces = home.get("traces", [])
        self.entries = home.get("entries", [])
        self.manifests = home.get("manifests", {})
        self.system_log = home.get("system_log", [])
        self.issues = home.get("issues", [])
        self.check = home.get("check_config", {"result": "valid", "errors": None, "warnings": None})
        self.rest = home.get("rest", {})
        self.related = home.get("related", {})
        self.lovelace = home.get("lovelace")
        self.language = home.get("language", "en")
        self.areas_made = 0
        self.items_made = 0
        self.failures = []  # [type, commands left until it applies]
        self.refusal = None  # (status, body) for configuration POSTs
        self.subscribers = []  # (WebSocket, subscription id) of state_changed
        self.log = []

    # --- WebSocket -------------------------------------------------------------------
    async def websocket(self, request):
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        await ws.send_json({"type": "auth_required", "ha_version": "2024.5.1"})
        msg = await ws.receive()
        if msg.type != WSMsgType.TEXT:
            return ws
        auth = json.loads(msg.data)
        if auth.get("type") != "auth" or auth.get("access_token") != self.token:
            await ws.send_json({"type": "auth_invalid", "message": "Invalid access token or password"})
            await ws.close()
            return ws
        await ws.send_json({"type": "auth_ok", "ha_version": "2024.5.1"})
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                cmd = json.loads(msg.data)
                self.log.append({"ws": cmd})
                await self.command(ws, cmd)
        return ws

    async def command(self, ws, cmd):
        cid, kind = cmd.get("id"), cmd.get("type")

        async def ok(result=None):
            await ws.send_json({"id": cid, "type": "result", "success": True, "result": result})

        async def refuse(code, message):
            await ws.send_json({"id": cid, "type": "result", "success": False,
                                "error": {"code": code, "message": message}})

        for i, (wanted, left) in enumerate(self.failures):
            if wanted == kind:
                if left > 1:
                    self.failures[i][1] = left - 1
                    break
                del self.failures[i]
                await refuse("fake_fault", "fault set for " + kind)
                return
        if kind == "get_config":
            await ok({"location_name": "Config Home", "version": "2024.5.1", "time_zone": self.time_zone,
                      "language": self.language, "country": None, "latitude": 0.0, "longitude": 0.0,
                      "state": "RUNNING", "unit_system": {"temperature": "°C"}})
        elif kind == "config/area_registry/list":
            await ok(self.areas)
        elif kind == "config/device_registry/list":
            await ok(self.devices)
        elif kind == "config/entity_registry/list":
            await ok(self.entities)
        elif kind == "get_states":
            await ok(self.states)
        elif kind == "get_services":
            await ok(self.services)
        elif kind == "get_panels":
            await ok({})
        elif kind == "config/area_registry/create":
            self.areas_made += 1
            area = {"area_id": "area_%d" % self.areas_made, "name": cmd.get("name"), "aliases": [],
                    "floor_id": None, "icon": None, "labels": [], "picture": None}
            self.areas.append(area)
            await ok(area)
        elif kind == "config/area_registry/delete":
            kept = [a for a in self.areas if a.get("area_id") != cmd.get("area_id")]
            if len(kept) == len(self.areas):
                await refuse("not_found", "Area not found")
                return
            self.areas = kept
            for d in self.devices:
                if d.get("area_id") == cmd.get("area_id"):
                    d["area_id"] = None
            await ok()
        elif kind == "todo/item/list":
            await ok({"items": self.todos.get(cmd.get("entity_id"), [])})
        elif kind == "call_service":
            await self.call_service(cmd)
            await ok({"context": {"id": "svc", "parent_id": None, "user_id": None}})
        elif kind in ("subscribe_events", "subscribe_entities", "unsubscribe_events"):
            if kind == "subscribe_events" and cmd.get("event_type") == "state_changed":
                self.subscribers.append((ws, cid))
            await ok()
        elif kind == "energy/get_prefs":
            if self.energy is None:
                await refuse("not_found", "No prefs")
                return
            await ok(self.energy)
        elif kind == "energy/save_prefs":
            self.energy = dict(self.energy or {})
            for key in ("energy_sources", "device_consumption"):
                if key in cmd:
                    self.energy[key] = cmd[key]
            await ok(self.energy)
        elif kind == "recorder/statistics_during_period":
            await ok(self.statistics)
        elif kind == "ping":
            await ws.send_json({"id": cid, "type": "pong"})
        elif kind == "config_entries/get":
            await ok([e for e in self.entries if "domain" not in cmd or e.get("domain") == cmd["domain"]])
        elif kind == "manifest/get":
            if cmd.get("integration") in self.manifests:
                await ok(self.manifests[cmd["integration"]])
            else:
                await refuse("not_found", "Integration not found")
        elif kind == "system_log/list":
            await ok(self.system_log)
        elif kind == "search/related":
            await ok(self.related.get(cmd.get("item_id"), {}))
        elif kind == "lovelace/config":
            if self.lovelace is None:
                await refuse("config_not_found", "No config found.")
                return
            await ok(self.lovelace)
        elif kind == "repairs/list_issues":
            await ok({"issues": self.issues})
        elif kind == "trace/list":
            await ok([{k: v for k, v in t.items() if k not in ("trace", "config")} for t in self.traces
                      if t.get("domain") == cmd.get("domain")
                      and ("item_id" not in cmd or t.get("item_id") == cmd["item_id"])])
        elif kind == "trace/get":
            run = next((t for t in self.traces if t.get("domain") == cmd.get("domain")
                        and t.get("item_id") == cmd.get("item_id") and t.get("run_id") == cmd.get("run_id")), None)
            if run is None:
                await refuse("not_found", "The trace could not be found")
                return
            await ok(run)
        elif kind in UPDATES:
            table, key, *param = UPDATES[kind]
            param = param[0] if param else key
            target = cmd.get(param, "")
            entries = getattr(self, table)
            entry = next((e for e in entries if e.get(key) == target), None)
            if target.startswith("missing") or entry is None:
                await refuse("not_found", "ID %s not found" % target)
                return
            if "new_entity_id" in cmd:
                if any(e.get("entity_id") == cmd["new_entity_id"] for e in entries):
                    await refuse("invalid_info", "Entity with this ID is already registered")
                    return
                entry["entity_id"] = cmd["new_entity_id"]
            for k, v in cmd.items():
                if k not in ("id", "type", param, "new_entity_id"):
                    entry[k] = v
            await ok(entry)
        else:
            await refuse("unknown_command", "Unknown command.")

    async def call_service(self, cmd):
        domain, service = cmd.get("domain"), cmd.get("service")
        data = cmd.get("service_data") or {}
        targets = (cmd.get("target") or {}).get("entity_id") or data.get("entity_id") or []
        if isinstance(targets, str):
            targets = [targets]
        if domain != "todo":
            return
        for eid in targets:
            items = self.todos.setdefault(eid, [])
            if service == "add_item":
                self.items_made += 1
                items.append({"uid": "item_%d" % self.items_made, "summary": data.get("item"),
                              "status": "needs_action"})
            elif service == "remove_item":
                gone = data.get("item") or []
                gone = [gone] if isinstance(gone, str) else gone
                self.todos[eid] = [i for i in items if i["uid"] not in gone and i["summary"] not in gone]

    # --- REST ------------------------------------------------------------------------
    async def manifest(self, request):
        return web.json_response({"name": "Home Assistant"})

    async def api(self, request):
        raw = request.raw_path.split("?", 1)[0]
        text = await request.text()
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = text
        self.log.append({"rest": request.method + " " + request.raw_path, "body": body})
        if request.headers.get("Authorization") != "Bearer " + self.token:
            return web.Response(status=401, text="401: Unauthorized")
        if raw == "/api/":
            return web.json_response({"message": "API running."})
        if raw == "/api/config" and request.method == "GET":
            return web.json_response({"currency": self.currency, "time_zone": self.time_zone})
        if request.method + " " + raw in self.rest:
            return web.json_response(self.rest[request.method + " " + raw])
        if raw == "/api/config/core/check_config" and request.method == "POST":
            return web.json_response(self.check)
        if raw == "/api/services/homeassistant/restart" and request.method == "POST":
            return web.json_response([])
        if raw.startswith("/api/history/period/") and request.method == "GET":
            return web.json_response(self.history)
        parts = raw[len(CONFIG_PREFIX):].split("/") if raw.startswith(CONFIG_PREFIX) else []
        if len(parts) != 3 or parts[1] != "config":
            return web.json_response({"message": "Not found"}, status=404)
        kind, key = parts[0], urllib.parse.unquote(parts[2])
        stored = self.configs.setdefault(kind, {})
        if request.method == "GET":
            if key not in stored:
                return web.json_response({"message": "Resource not found"}, status=404)
            return web.json_response(stored[key])
        if request.method == "POST":
            if self.refusal:
                return web.json_response(self.refusal[1], status=self.refusal[0])
            stored[key] = body
            return web.json_response({"result": "ok"})
        if request.method == "DELETE":
            if stored.pop(key, None) is None:
                return web.json_response({"message": "Resource not found"}, status=404)
            return web.json_response({"result": "ok"})
        return web.json_response({"message": "Method not allowed"}, status=405)

    # --- control ---------------------------------------------------------------------
    async def control_log(self, request):
        return web.json_response(self.log)

    async def control_configs(self, request):
        return web.json_response(self.configs)

    async def control_energy(self, request):
        return web.json_response(self.energy)

    async def control_areas(self, request):
        return web.json_response(self.areas)

    async def control_devices(self, request):
        return web.json_response(self.devices)

    async def control_todos(self, request):
        return web.json_response(self.todos)

    async def control_entities(self, request):
        return web.json_response(self.entities)

    async def control_check(self, request):
        self.check = (await request.json())["answer"]
        return web.json_response({})

    async def control_fail(self, request):
        body = await request.json()
        self.failures.append([body["type"], int(body.get("nth", 1))])
        return web.json_response({})

    async def control_state(self, request):
        body = await request.json()
        now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        new = {"entity_id": body["entity_id"], "state": body["state"], "attributes": body.get("attributes", {}),
               "last_changed": now, "last_updated": now, "context": {"id": "c", "parent_id": None, "user_id": None}}
        old = next((st for st in self.states if st["entity_id"] == new["entity_id"]), None)
        self.states = [st for st in self.states if st["entity_id"] != new["entity_id"]] + [new]
        event = {"event_type": "state_changed", "data": {"entity_id": new["entity_id"], "old_state": old,
                                                         "new_state": new},
                 "origin": "LOCAL", "time_fired": now, "context": new["context"]}
        for ws, sub in list(self.subscribers):
            if not ws.closed:
                await ws.send_json({"id": sub, "type": "event", "event": event})
        return web.json_response({})

    async def control_refuse(self, request):
        body = await request.json()
        self.refusal = (body["status"], body.get("body", {})) if body.get("status") else None
        return web.json_response({})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home")
    parser.add_argument("--token", default="test-token")
    args = parser.parse_args()
    home = {}
    if args.home:
        with open(args.home, encoding="utf-8") as f:
            home = json.load(f)
    fake = Fake(home, args.token)

    app = web.Application()
    app.router.add_get("/api/websocket", fake.websocket)
    app.router.add_get("/manifest.json", fake.manifest)
    app.router.add_get("/fake/log", fake.control_log)
    app.router.add_get("/fake/configs", fake.control_configs)
    app.router.add_get("/fake/areas", fake.control_areas)
    app.router.add_get("/fake/energy", fake.control_energy)
    app.router.add_post("/fake/refuse", fake.control_refuse)
    app.router.add_get("/fake/devices", fake.control_devices)
    app.router.add_get("/fake/todos", fake.control_todos)
    app.router.add_post("/fake/fail", fake.control_fail)
    app.router.add_get("/fake/entities", fake.control_entities)
    app.router.add_post("/fake/check", fake.control_check)
    app.router.add_post("/fake/state", fake.control_state)
    app.router.add_route("*", "/api/{tail:.*}", fake.api)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print("PORT %d" % site._server.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
