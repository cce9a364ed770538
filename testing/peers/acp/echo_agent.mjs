// A small ACP agent on the official SDK for interop tests. It answers initialize and
// session/new, echoes each prompt back as agent_message_chunk updates (one per word), asks
// the client for a permission, reports the chosen option and ends the turn. A prompt whose
// text is "wait" blocks until the client cancels it (session/cancel or $/cancel_request).
//
// With "--sessions <store file>" it also keeps its sessions in that file (so that a later
// process lists and loads them), offers loadSession, session/list, session/load (replaying
// the conversation), session/resume, session/close, and configuration options for the model,
// the mode and the thought level; a prompt whose text is "tool" runs a tool call with updates
// and a permission request. Without the flag it offers none of that.
import { readFileSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const storeAt = process.argv.indexOf("--sessions");
const storePath = storeAt >= 0 ? process.argv[storeAt + 1] : null;

let nextSession = 1;
const waiting = new Map(); // sessionId -> resolve function of a blocked prompt
const settings = new Map(); // sessionId -> {model, mode, thought_level}

function textOf(prompt) {
  return prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
}

async function send(client, sessionId, update) {
  await client.notify(methods.client.session.update, { sessionId, update });
}

async function chunk(client, sessionId, text, kind = "agent_message_chunk") {
  await send(client, sessionId, { sessionUpdate: kind, content: { type: "text", text } });
}

function loadStore() {
  try {
    return JSON.parse(readFileSync(storePath, "utf8"));
  } catch {
    return { next: 1, sessions: [] };
  }
}

function saveStore(store) {
  writeFileSync(storePath, JSON.stringify(store));
}

function configOptions(sessionId) {
  const s = settings.get(sessionId) ?? { model: "echo-small", mode: "ask", thought_level: "low" };
  const select = (id, name, category, values) => ({
    type: "select",
    id,
    name,
    category,
    currentValue: s[category],
    options: values.map(([value, label]) => ({ value, name: label })),
  });
  return [
    select("model", "Model", "model", [["echo-small", "Echo Small"], ["echo-large", "Echo Large"]]),
    select("mode", "Mode", "mode", [["ask", "Ask first"], ["auto", "Automatic"]]),
    select("effort", "Effort", "thought_level", [["low", "Low"], ["high", "High"]]),
  ];
}

async function askPermission(client, sessionId, toolCallId) {
  const answer = await client.request(methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId, title: "Echo the prompt", kind: "other", status: "pending" },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "reject", name: "Reject", kind: "reject_once" },
    ],
  });
  return answer.outcome.outcome === "selected" ? `selected:${answer.outcome.optionId}` : answer.outcome.outcome;
}

async function runTool(client, sessionId) {
  const toolCallId = "echo-tool-2";
  await send(client, sessionId, {
    sessionUpdate: "tool_call",
    toolCallId,
    title: "Write out.txt",
    kind: "edit",
    status: "pending",
    locations: [{ path: "/work/out.txt", line: 1 }],
  });
  await send(client, sessionId, { sessionUpdate: "tool_call_update", toolCallId, status: "in_progress" });
  const outcome = await askPermission(client, sessionId, toolCallId);
  await send(client, sessionId, {
    sessionUpdate: "tool_call_update",
    toolCallId,
    status: "completed",
    content: [{ type: "diff", path: "/work/out.txt", oldText: null, newText: "hello\n" }],
  });
  await chunk(client, sessionId, `[tool ${outcome}]`);
}

function remember(sessionId, cwd, role, text) {
  if (!storePath) return;
  const store = loadStore();
  let s = store.sessions.find((x) => x.sessionId === sessionId);
  if (!s) {
    s = { sessionId, cwd, title: null, history: [] };
    store.sessions.push(s);
  }
  if (role === "user" && !s.title) s.title = text;
  s.history.push({ role, text });
  s.updatedAt = new Date().toISOString();
  saveStore(store);
}

const cwds = new Map(); // sessionId -> cwd

let app = agent({ name: "velnor-echo-agent" })
  .onRequest(methods.agent.initialize, async ({ params }) => ({
    protocolVersion: params.protocolVersion ?? 1,
    agentCapabilities: storePath
      ? {
          loadSession: true,
          promptCapabilities: { image: false },
          sessionCapabilities: { close: {}, list: {}, resume: {} },
        }
      : { loadSession: false, promptCapabilities: { image: false } },
    agentInfo: { name: "velnor-echo-agent", version: "1.0.0" },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async ({ params }) => {
    if (!storePath) return { sessionId: `echo-${nextSession++}` };
    const store = loadStore();
    const sessionId = `echo-${store.next++}`;
    saveStore(store);
    cwds.set(sessionId, params.cwd);
    return { sessionId, configOptions: configOptions(sessionId) };
  })
  .onNotification(methods.agent.session.cancel, async ({ params }) => {
    const resolve = waiting.get(params.sessionId);
    if (resolve) resolve();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client, signal }) => {
    const sessionId = params.sessionId;
    const text = textOf(params.prompt);
    if (text === "wait") {
      await new Promise((resolve) => {
        waiting.set(sessionId, resolve);
        signal.addEventListener("abort", resolve, { once: true });
      });
      waiting.delete(sessionId);
      return { stopReason: "cancelled" };
    }
    remember(sessionId, cwds.get(sessionId), "user", text);
    if (storePath && text === "tool") {
      await runTool(client, sessionId);
      remember(sessionId, cwds.get(sessionId), "agent", "tool done");
      return { stopReason: "end_turn" };
    }
    for (const word of text.split(/(?<= )/)) await chunk(client, sessionId, word);
    const outcome = await askPermission(client, sessionId, "echo-tool-1");
    await chunk(client, sessionId, `[permission ${outcome}]`);
    remember(sessionId, cwds.get(sessionId), "agent", `${text}[permission ${outcome}]`);
    return { stopReason: "end_turn" };
  });

if (storePath) {
  app = app
    .onRequest(methods.agent.session.setConfigOption, async ({ params }) => {
      const s = settings.get(params.sessionId) ?? { model: "echo-small", mode: "ask", thought_level: "low" };
      const category = { model: "model", mode: "mode", effort: "thought_level" }[params.configId];
      if (!category) throw new Error(`unknown option ${params.configId}`);
      s[category] = params.value;
      settings.set(params.sessionId, s);
      return { configOptions: configOptions(params.sessionId) };
    })
    .onRequest(methods.agent.session.list, async ({ params }) => ({
      sessions: loadStore()
        .sessions.filter((s) => !params.cwd || s.cwd === params.cwd)
        .map(({ sessionId, cwd, title, updatedAt }) => ({ sessionId, cwd, title, updatedAt })),
    }))
    .onRequest(methods.agent.session.load, async ({ params, client }) => {
      const s = loadStore().sessions.find((x) => x.sessionId === params.sessionId);
      if (!s) throw new Error(`no session ${params.sessionId}`);
      cwds.set(s.sessionId, params.cwd);
      for (const h of s.history) {
        // Replies are replayed word by word, as they were streamed.
        const kind = h.role === "user" ? "user_message_chunk" : "agent_message_chunk";
        const parts = h.role === "user" ? [h.text] : h.text.split(/(?<= )/);
        for (const part of parts) await chunk(client, s.sessionId, part, kind);
      }
      return { configOptions: configOptions(s.sessionId) };
    })
    .onRequest(methods.agent.session.resume, async ({ params }) => {
      cwds.set(params.sessionId, params.cwd);
      return { configOptions: configOptions(params.sessionId) };
    })
    .onRequest(methods.agent.session.close, async ({ params }) => {
      settings.delete(params.sessionId);
      cwds.delete(params.sessionId);
      return {};
    });
}

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
connection.signal.addEventListener("abort", () => process.exit(0));
