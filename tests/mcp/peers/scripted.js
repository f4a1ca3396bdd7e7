// A tool server over standard input and output that misbehaves on purpose.
// node scripted.js MODE; each mode changes one thing of an otherwise
// ordinary server that answers initialize, tools/list and tools/call (echo
// of "message", with the call count and the environment variable
// QEL_ENV_PROBE).
//   plain       well behaved
//   banner      prints a line that is not JSON before every answer
//   notify      sends a notification before every answer
//   ping        asks the client "ping" before its first answer and waits
//               for the client's reply before it answers
//   ask         asks the client an unknown method first, waits for the reply
//   initerror   answers initialize with an error the first time only
//   silent      never answers tools/call
//   late        holds back the answer to the first tools/call until the
//               next tools/call arrives, then answers both, oldest first
//   cancel      holds back every tools/call answer until the client sends
//               "notifications/cancelled", then answers {"cancelled": true}
//   grandchild  on tools/call starts a grandchild that keeps running,
//               answers with its pid, and exits itself
//   crash       exits with code 3 when a tools/call arrives
//   stderr      writes a line to standard error before every answer
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const mode = process.argv[2] || "plain";
let initCount = 0;
let callCount = 0;
let pending = null;  // an answer held back until the client replies
let heldBack = null;  // late and cancel: an answer not yet sent
let serverRequestId = 1000;

function send(msg) { process.stdout.write(JSON.stringify(msg) + "\n"); }
function answer(id, result) { send({ jsonrpc: "2.0", id, result }); }

function beforeAnswer() {
  if (mode === "banner") process.stdout.write("server log: not json\n");
  if (mode === "notify") send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "x" } });
  if (mode === "stderr") process.stderr.write("note on stderr\n");
}

function reply(msg) {
  const { id, method } = msg;
  if (method === "initialize") {
    initCount++;
    if (mode === "initerror" && initCount === 1) {
      send({ jsonrpc: "2.0", id, error: { code: -32603, message: "not ready yet" } });
      return;
    }
    answer(id, { protocolVersion: "2025-06-18", capabilities: { tools: {} },
                 serverInfo: { name: "scripted-" + mode, version: "1.0.0" } });
      return;
  }
  if (method === "tools/list") {
    answer(id, { tools: [{ name: "echo", inputSchema: { type: "object" } }] });
    return;
  }
  if (method === "tools/call") {
    if (mode === "silent") return;
    callCount++;
    if (mode === "crash") process.exit(3);
    if (mode === "grandchild") {
      const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore" });
      child.unref();
      answer(id, { content: [{ type: "text", text: "started" }], grandchild: child.pid });
      setTimeout(() => process.exit(0), 20);
      return;
    }
    const text = "Echo: " + (msg.params?.arguments?.message ?? "");
    const result = { content: [{ type: "text", text }], calls: callCount, pid: process.pid,
                     env: process.env.QEL_ENV_PROBE ?? null };
    if (mode === "cancel") {
      heldBack = () => answer(id, { cancelled: true });
      return;
    }
    if (mode === "late" && callCount === 1) {
      heldBack = () => answer(id, result);
      return;
    }
    if (heldBack) { const h = heldBack; heldBack = null; h(); }
    answer(id, result);
    return;
  }
  send({ jsonrpc: "2.0", id, error: { code: -32601, message: "Method not found" } });
}

createInterface({ input: process.stdin }).on("line", (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.method === undefined) {  // the client's answer to our request
    process.stderr.write("client answered " + JSON.stringify(msg) + "\n");
    if (pending) { const p = pending; pending = null; p(msg); }
    return;
  }
  if (msg.id === undefined) {  // a notification
    if (msg.method === "notifications/cancelled" && heldBack) { const h = heldBack; heldBack = null; h(); }
    return;
  }
  const answerNow = () => { beforeAnswer(); reply(msg); };
  if ((mode === "ping" || mode === "ask") && msg.method === "tools/call" && callCount === 0) {
    const rid = serverRequestId++;
    pending = (clientReply) => {
      // Tells the test what the client said through the answer itself.
      callCount++;
      answer(msg.id, { content: [{ type: "text", text: "after " + mode }], clientReply });
    };
    send({ jsonrpc: "2.0", id: rid, method: mode === "ping" ? "ping" : "sampling/createMessage", params: {} });
    return;
  }
  answerNow();
});
process.stdin.on("end", () => process.exit(0));
