// The protocol SDK's own client as the benchmarks' baseline. With a server
// script it starts that server over stdio as the library does; with an
// http address it connects over streamable HTTP. Then for every line N on
// standard input it runs N sequential callTool("echo") and prints the mean
// time of one call in nanoseconds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { createInterface } from "node:readline";

const [target] = process.argv.slice(2);
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(/^https?:/.test(target)
  ? new StreamableHTTPClientTransport(new URL(target))
  : new StdioClientTransport({ command: process.execPath, args: [target, "stdio"], stderr: "ignore" }));
const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
await call();
process.stdout.write("ready\n");
for await (const line of createInterface({ input: process.stdin })) {
  const n = Math.max(1, Number(line) || 1);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const r = await call();
    if (r.content?.[0]?.text !== "Echo: hi") { process.stdout.write("error\n"); process.exit(1); }
  }
  process.stdout.write(String(Number(process.hrtime.bigint() - start) / n) + "\n");
}
await client.close();
