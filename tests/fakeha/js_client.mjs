// Drives the fake Home Assistant with Home Assistant's own JavaScript WebSocket client:
// connect, authenticate, read the states, and receive a state change.
//   node js_client.mjs MODULES_DIR BASE_URL TOKEN
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, baseURL, token] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const ws = await load("ws/wrapper.mjs");
globalThis.WebSocket = ws.default ?? ws.WebSocket;
const haws = await load("home-assistant-js-websocket/dist/index.js");

const fail = (msg) => {
  console.log("FAIL " + msg);
  process.exit(1);
};
setTimeout(() => fail("timed out"), 10000);

const auth = haws.createLongLivedTokenAuth(baseURL, token);
const conn = await haws.createConnection({ auth });
console.log("CONNECTED " + conn.haVersion);

const states = await haws.getStates(conn);
console.log("STATES " + states.map((s) => s.entity_id + "=" + s.state).sort().join(","));

const changed = new Promise((resolve) => {
  conn.subscribeEvents((ev) => resolve(ev), "state_changed");
});
// Give the subscription its reply before changing the state.
await new Promise((r) => setTimeout(r, 100));
const reply = await fetch(baseURL + "/fake/set_state", {
  method: "POST",
  body: JSON.stringify({ entity_id: "switch.fountain", state: "on" }),
});
if (reply.status !== 200) fail("set_state answered " + reply.status);
const ev = await changed;
console.log("EVENT " + ev.event_type + " " + ev.data.entity_id + " " + ev.data.old_state.state + "->" + ev.data.new_state.state);

let refused = "";
try {
  await haws.createConnection({ auth: haws.createLongLivedTokenAuth(baseURL, "wrong") });
} catch (err) {
  refused = String(err);
}
console.log("REFUSED " + refused);
conn.close();
process.exit(0);
