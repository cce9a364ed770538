// A small ACP agent on the official SDK for interop tests. It answers initialize and
// session/new, echoes each prompt back as agent_message_chunk updates (one per word), asks
// the client for a permission, reports the chosen option and ends the turn. A prompt whose
// text is "wait" blocks until the client cancels it (session/cancel or $/cancel_request).
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

let nextSession = 1;
const waiting = new Map(); // sessionId -> resolve function of a blocked prompt

function textOf(prompt) {
  return prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
}

async function chunk(client, sessionId, text) {
  await client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

const app = agent({ name: "velnor-echo-agent" })
  .onRequest(methods.agent.initialize, async ({ params }) => ({
    protocolVersion: params.protocolVersion ?? 1,
    agentCapabilities: { loadSession: false, promptCapabilities: { image: false } },
    agentInfo: { name: "velnor-echo-agent", version: "1.0.0" },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async () => ({ sessionId: `echo-${nextSession++}` }))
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
    for (const word of text.split(/(?<= )/)) await chunk(client, sessionId, word);
    const answer = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "echo-tool-1", title: "Echo the prompt", kind: "other", status: "pending" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const outcome = answer.outcome.outcome === "selected" ? `selected:${answer.outcome.optionId}` : answer.outcome.outcome;
    await chunk(client, sessionId, `[permission ${outcome}]`);
    return { stopReason: "end_turn" };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
connection.signal.addEventListener("abort", () => process.exit(0));
