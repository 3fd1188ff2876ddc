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
"history" (the answer of every REST history request) and "currency" (that of /api/config).

WebSocket (/api/websocket): "auth_required", "auth" answered "auth_ok" or "auth_invalid";
get_config, the three registry lists, get_states, get_services, get_panels,
subscribe_events, ping, and the three registry updates (config/area_registry/update with
area_id, config/device_registry/update with device_id, config/entity_registry/update with
entity_id; the other members are set on the entry), energy/get_prefs, energy/save_prefs (its
energy_sources and device_consumption replace the stored preferences') and
recorder/statistics_during_period. An update whose id begins "missing" is refused with
not_found; any other command with unknown_command.

REST (bearer token): GET /manifest.json, GET /api/, GET /api/config, GET /api/history/period/...,
and /api/config/KIND/config/ID:
GET answers the stored configuration or 404 {"message": "Resource not found"}, POST
stores the body and answers {"result": "ok"}, DELETE removes it. ID is the percent-decoded
last segment of the raw path.

Control (no token): GET /fake/log, every WebSocket command ({"ws": command}) and REST
request ({"rest": "METHOD RAW_PATH", "body": the JSON body or null}) in arrival order, the
raw path (query included) exactly as it arrived; GET /fake/energy, the stored preferences; GET /fake/configs, the stored configurations;
GET /fake/areas, the area registry; POST /fake/refuse {"status", "body"}: every later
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

        if kind == "get_config":
            await ok({"location_name": "Config Home", "version": "2024.5.1", "time_zone": self.time_zone,
                      "language": "en", "country": None, "latitude": 0.0, "longitude": 0.0,
                      "state": "RUNNING", "unit_system": {"temperature": "°C"}})
        elif kind == "config/area_registry/list":
            await ok(self.areas)
        elif kind == "config/device_registry/list":
            await ok(self.devices)
        elif kind == "config/entity_registry/list":
            await ok(self.entities)
        elif kind == "get_states":
            await ok(self.states)
        elif kind in ("get_services", "get_panels"):
            await ok({})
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
        elif kind in UPDATES:
            table, key, *param = UPDATES[kind]
            param = param[0] if param else key
            target = cmd.get(param, "")
            entries = getattr(self, table)
            entry = next((e for e in entries if e.get(key) == target), None)
            if target.startswith("missing") or entry is None:
                await refuse("not_found", "ID %s not found" % target)
                return
            for k, v in cmd.items():
                if k not in ("id", "type", param):
                    entry[k] = v
            await ok(entry)
        else:
            await refuse("unknown_command", "Unknown command.")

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
