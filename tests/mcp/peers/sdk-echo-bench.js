// The protocol SDK's own client as the benchmark's baseline: starts the
// everything server over stdio as the library does, then for every line N
// on standard input runs N sequential callTool("echo") and prints the mean
// time of one call in nanoseconds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createInterface } from "node:readline";

const [serverScript] = process.argv.slice(2);
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [serverScript, "stdio"],
                                                stderr: "ignore" }));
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
