// Drives the hub's MCP server with the MCP project's own TypeScript SDK: Client over
// StreamableHTTPClientTransport with a bearer token. Prints one line per step.
//   node mcp_client.mjs MODULES_DIR URL TOKEN DEVICE_ID
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, url, token, device] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await load("client/index.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
const { McpError } = await load("types.js");
setTimeout(() => {
  console.log("FAIL timed out");
  process.exit(1);
}, 60000);

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: "Bearer " + token } },
});
const client = new Client({ name: "tarvel-test", version: "1.0.0" });
await client.connect(transport);
console.log("CONNECTED " + client.getServerVersion().name);

const { tools } = await client.listTools();
const control = tools.find((t) => t.name === "control_device");
const find = tools.find((t) => t.name === "find_devices");
console.log("TOOLS mcp_=" + tools.some((t) => t.name.startsWith("mcp_")) +
            " control=" + JSON.stringify(control.annotations) + " find=" + JSON.stringify(find.annotations));

const { resources } = await client.listResources();
console.log("RESOURCES " + resources.map((r) => r.uri).join(","));

try {
  await client.getPrompt({ name: "why", arguments: { question: "  " } });
  console.log("PROMPT no error");
} catch (e) {
  console.log("PROMPT " + (e instanceof McpError) + " " + e.code + " " + e.message);
}

const called = await client.callTool({ name: "control_device", arguments: { device_id: device, action: "turnOff" } });
const outcome = called.structuredContent;
console.log("CALLED " + JSON.stringify(outcome.waiting_for_owner) + " " + outcome.note);
console.log("SAME " + (JSON.stringify(JSON.parse(called.content[0].text)) === JSON.stringify(outcome)));
await client.close();
process.exit(0);
