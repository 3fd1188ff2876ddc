// The npm package "ollama" (Ollama's own JavaScript client) against the hub's
// Ollama-compatible API: node ollama_client.mjs MODULES HOST TOKEN. Prints one line per
// call: the models, the version, each part of a streamed chat, and a chat that does not
// stream.
const [modules, host, token] = process.argv.slice(2);
const { Ollama } = await import(modules + "/ollama/dist/index.mjs");
const client = new Ollama({ host, headers: { Authorization: "Bearer " + token } });

const list = await client.list();
console.log("MODELS " + list.models.map((m) => m.name).join(","));
console.log("VERSION " + (await client.version()).version);
const said = [{ role: "user", content: "Is the kitchen lamp on?" }];
const parts = await client.chat({ model: "llama3", messages: said, stream: true });
for await (const part of parts)
  console.log("PART " + JSON.stringify({ done: part.done, content: part.message.content, created_at: part.created_at, model: part.model }));
const whole = await client.chat({ model: "llama3", messages: said, stream: false });
console.log("WHOLE " + JSON.stringify({ done: whole.done, content: whole.message.content, model: whole.model }));
