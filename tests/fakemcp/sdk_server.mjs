// A real MCP server of the project's own TypeScript SDK on a loopback port the system picks:
// McpServer named "Home Lab!" with the tool "get-status" over StreamableHTTPServerTransport,
// answering as JSON ("json" as the first argument) or as an event stream. Prints
// "PORT <n>", keeps each tool call's arguments (GET /calls) and ends with its input.
// Arguments: the node_modules folder, then "json" or "sse".
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const load = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { McpServer } = await load("server/mcp.js");
const { StreamableHTTPServerTransport } = await load("server/streamableHttp.js");
const { z } = createRequire(path.join(modules, "index.js"))("zod");

const json = process.argv[3] === "json";
const calls = [];

function makeServer() {
  const server = new McpServer({ name: "Home Lab!", version: "1.0.0" });
  server.registerTool(
    "get-status",
    { description: "the lab's status", inputSchema: { room: z.string() } },
    async ({ room }) => {
      calls.push({ room });
      return { content: [{ type: "text", text: `the ${room} is fine` }] };
    },
  );
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  if (req.method === "GET" && req.url === "/calls") {
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify(calls));
    return;
  }
  let body = "";
  for await (const chunk of req) body += chunk;
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
});

httpServer.listen(0, "127.0.0.1", () => {
  console.log("PORT " + httpServer.address().port);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
