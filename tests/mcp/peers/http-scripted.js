// A tool server over streamable HTTP that takes one shape on purpose.
// node http-scripted.js MODE PORT [HOST]; it serves POST /mcp and keeps
// every request it received for GET /log (method,
// raw header pairs in order, body). tools/call answers the echo of
// "message" with the call count.
// On the protocol SDK's transport:
//   sdk          sessions, event-stream answers; an unknown session id gets
//                the transport's 404 "Session not found"
//   stateless    no session id at all
//   json         sessions, "application/json" answers
// Written by hand (session "raw-session-1", initialize answered as JSON):
//   ctparams     answers as "text/event-stream; charset=utf-8"
//   multiline    event stream: comments, other fields, the answer's JSON
//                spread over several "data" lines, and a stale answer
//   progress     a progress notification event before the answer
//   auth401      the first tools/call gets 401, later ones succeed
//   auth403      every tools/call gets 403
//   err500       500 with a JSON body holding a secret
//   html         200 "text/html" page
//   huge         200 JSON body over the client's size cap
//   slow         answers tools/call after 3 seconds
//   close        answers the method "close" and exits
//   reset        sends the head and part of the body, then resets
//   redirect     307 to another host
//   hugeheaders  an answer with a 200 KB header
//   badsession   initialize names a session id with a control character
//   init404      initialize gets 404; requests are answered without session
//   empty200     a notification is acknowledged with 200 and no body
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [mode = "sdk", portText = "0", host = "127.0.0.1"] = process.argv.slice(2);
const log = [];
let callCount = 0;

function makeServer() {
  const server = new Server({ name: "http-" + mode, version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: "echo", inputSchema: { type: "object", properties: { message: { type: "string" } } } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    callCount++;
    return { content: [{ type: "text", text: "Echo: " + (req.params.arguments?.message ?? "") }], calls: callCount };
  });
  return server;
}

const sessions = new Map();

async function sdk(req, res, body) {
  const id = req.headers["mcp-session-id"];
  if (mode === "stateless") {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    await makeServer().connect(transport);
    res.on("close", () => transport.close());
    return transport.handleRequest(req, res, body);
  }
  let transport = id ? sessions.get(id) : undefined;
  if (!transport && id) {
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === "json",
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    await makeServer().connect(transport);
  }
  return transport.handleRequest(req, res, body);
}

const SESSION = "raw-session-1";
const json = (res, status, obj, headers = {}) => {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(JSON.stringify(obj));
};
const echo = (msg) => ({ jsonrpc: "2.0", id: msg.id,
  result: { content: [{ type: "text", text: "Echo: " + (msg.params?.arguments?.message ?? "") }], calls: callCount } });

function raw(req, res, msg) {
  if (msg.method === "close") {
    if (mode === "close") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: {} }), () => process.exit(0));
    } else {
      json(res, 200, { jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
    }
    return;
  }
  if (msg.method === "initialize") {
    if (mode === "init404") return json(res, 404, { error: "no such thing" });
    if (mode === "badsession") {
      // Written by hand: the platform's server refuses such a header itself.
      const text = JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-06-18",
        capabilities: { tools: {} }, serverInfo: { name: "bad", version: "1" } } });
      res.socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: bad\x01id\r\n" +
                       "Content-Length: " + Buffer.byteLength(text) + "\r\nConnection: close\r\n\r\n" + text);
      res.socket.end();
      return;
    }
    return json(res, 200, { jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-06-18",
      capabilities: { tools: {} }, serverInfo: { name: "raw-" + mode, version: "1" } } }, { "Mcp-Session-Id": SESSION });
  }
  if (msg.id === undefined) {
    if (mode === "empty200") { res.writeHead(200); res.end(); return; }
    res.writeHead(202); res.end(); return;
  }
  if (msg.method !== "tools/call") return json(res, 200, { jsonrpc: "2.0", id: msg.id, result: { tools: [] } });
  callCount++;
  switch (mode) {
    case "ctparams":
      res.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8" });
      return res.end("event: message\ndata: " + JSON.stringify(echo(msg)) + "\n\n");
    case "multiline": {
      const text = JSON.stringify(echo(msg), null, 1).split("\n");
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      return res.end(": a comment\r\nretry: 100\r\nevent: message\r\nid: 7\r\n" +
                     "data: " + JSON.stringify({ jsonrpc: "2.0", id: "stale", result: { content: [] } }) + "\r\n\r\n" +
                     text.map((l) => "data: " + l).join("\r\n") + "\r\n\r\n");
    }
    case "progress":
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("event: message\ndata: " + JSON.stringify({ jsonrpc: "2.0", method: "notifications/progress",
        params: { progressToken: 1, progress: 1, total: 2 } }) + "\n\n");
      return res.end("event: message\ndata: " + JSON.stringify(echo(msg)) + "\n\n");
    case "auth401":
      if (callCount === 1) return json(res, 401, { error: "invalid_token" });
      return json(res, 200, echo(msg));
    case "auth403": return json(res, 403, { error: "forbidden" });
    case "err500": return json(res, 500, { error: "boom", access_token: "sekrit-server-token" });
    case "html":
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end("<html><body>Gateway says hello</body></html>");
    case "huge":
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(hugeBody(msg.id));
    case "slow": return void setTimeout(() => json(res, 200, echo(msg)), 3000);
    case "reset":
      res.socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\":");
      return void setTimeout(() => res.socket.resetAndDestroy(), 50);
    case "redirect":
      res.writeHead(307, { Location: "http://other.invalid:" + portText + "/mcp" });
      return res.end();
    case "hugeheaders":
      res.socket.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Big: " + "y".repeat(200 * 1024) +
                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      return void res.socket.end();
    default: return json(res, 200, echo(msg));
  }
}

// Built once: the answer's size, not the making of it, is what is tested.
let hugePad;
function hugeBody(id) {
  hugePad ??= "x".repeat(17 * 1024 * 1024);
  return '{"jsonrpc":"2.0","id":' + JSON.stringify(id) + ',"result":{"pad":"' + hugePad + '"}}';
}

const sdkModes = new Set(["sdk", "stateless", "json"]);
const httpServer = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const text = Buffer.concat(chunks).toString("utf8");
    if (req.method === "GET" && req.url === "/log") return json(res, 200, log);
    const pairs = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    log.push({ method: req.method, headers: pairs, body: text });
    let msg;
    try { msg = JSON.parse(text); } catch { msg = undefined; }
    if (sdkModes.has(mode)) return sdk(req, res, msg);
    if (!msg) return json(res, 400, { error: "not json" });
    raw(req, res, msg);
  });
});
httpServer.maxHeaderSize = 64 * 1024;
httpServer.listen(Number(portText), host);
