// Home Assistant's own JavaScript client on the hub's pass-through, as a companion app
// would use it: connect and read the states, then wait until the hub closes the
// socket.
//   node ha_node_app.mjs MODULES_DIR HUB_URL TOKEN
// Prints "STATES <json>" (sorted by entity id), then "CLOSED <code> <reason>".
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, hubURL, token] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const ws = await load("ws/wrapper.mjs");
globalThis.WebSocket = ws.default ?? ws.WebSocket;
const haws = await load("home-assistant-js-websocket/dist/index.js");

setTimeout(() => {
  console.log("FAIL timed out");
  process.exit(1);
}, 20000);

// Home Assistant's address as the app knows it: the pass-through's base.
const auth = haws.createLongLivedTokenAuth(hubURL + "/api/v1/ha", token);
const conn = await haws.createConnection({ auth });
conn.socket.addEventListener("close", (ev) => {
  console.log("CLOSED " + ev.code + " " + ev.reason);
  process.exit(0);
});
const states = await haws.getStates(conn);
states.sort((a, b) => a.entity_id.localeCompare(b.entity_id));
console.log("STATES " + JSON.stringify(states));
