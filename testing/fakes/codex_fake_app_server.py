#!/usr/bin/env python3
"""A scripted stand-in for `codex app-server`: JSON-RPC objects, one per line, on standard
input and output, without the "jsonrpc" member, as the real program speaks it.

Every line received is appended to the log file given by --log (one line each, flushed before
anything is answered), so that tests can check what the client sent.

Behaviour:
  --fail-init            answer "initialize" with an error
  --silent-init          never answer "initialize"
  --chatgpt              "account/read" names a ChatGPT-plan account, whose rate limits are
                         answered from the JSON file given by --rate-limits (if any)
  --unsubscribe-status S "thread/unsubscribe" answers S and leaves the thread loaded
  --receiver-go FILE     the receiver thread of a "spawn" turn starts its turn once FILE exists
  -c KEY=VALUE           configuration overrides, recorded and otherwise ignored
  --junk N               at start, N lines that are no JSON on standard output and N on
                         standard error, each 4000 bytes long

Threads started, resumed or forked are loaded until "thread/unsubscribe"; "thread/loaded/list"
pages through them two at a time. --env-dump FILE writes the process's environment there as
JSON at start.

Requests are answered by method. A turn's behaviour is picked by a keyword in its input text
(before the context block the service appends):
  "approve"   a command approval request (id 0), the turn ends after the answer arrives
  "fileapprove" a file-change approval notification ("approvalRequested", no id)
  "ask"       a request_user_input request (id 5), the turn ends after the answer arrives
  "die"       the process exits with status 3 after "turn/started"
  "flood"     3000 deltas for this turn and 3000 notifications of another thread, then the end
  "hang"      "turn/started" and nothing more until "turn/interrupt"
  "noturnid"  the turn/start result carries no turn id; the turn hangs
  "slowstart" the turn starts at once but the turn/start result comes 10 s later (with "hang":
              the turn then hangs until "turn/interrupt")
  "closed"    the turn ends and then "thread/closed" is sent for the thread
  "bigusage"  usage reports with counters at and beyond the 64-bit limit, then the end
  "tools"     a command item with output, a file change, plan deltas (one a bare line break),
              a plan update, a reasoning item and a todo list, then the end
  "boom"      "turn/failed" with the message "model exploded"
  "unreachable" the model cannot be reached: two "error" notifications that the server will
              retry ("Reconnecting... 1/5", "2/5"), then the one that gives up, then
              "turn/completed" with status "failed", as the real program sends them
  "stuck"     (with "unreachable") retries without end: "Reconnecting... waiting for network"
              until "turn/interrupt"
  "secret"    (with "ask") the question is marked secret
  "spawn"     a collaboration call that spawns the receiver thread "recv_<turn>", then the usual
              reply; once that thread is resumed (and the file of --receiver-go exists, when
              given) the thread plays one turn of its own: deltas "la" and "ter", the end
  anything else: a retry notice, deltas "Hel" and "lo", two usage reports with the same
              total, the end.
Events of another turn and another thread are mixed in, and must be ignored by the client.
"""
import argparse
import json
import sys
import threading
import time

log_file = None
out_lock = threading.Lock()
waiters = {}  # server request id -> threading.Event
waiters_lock = threading.Lock()
state = {"threads": 0, "turns": 0, "current_turn": {}, "loaded": []}
receiver_go = None  # the file whose existence lets a spawned receiver thread speak


def load(tid):
    if tid and tid not in state["loaded"]:
        state["loaded"].append(tid)


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def notify(method, params):
    send({"method": method, "params": params})


def reply(msg_id, result):
    send({"id": msg_id, "result": result})


def error(msg_id, code, message):
    send({"id": msg_id, "error": {"code": code, "message": message}})


def server_request(req_id, method, params):
    ev = threading.Event()
    with waiters_lock:
        waiters[req_id] = ev
    send({"id": req_id, "method": method, "params": params})
    return ev


def new_thread_id():
    state["threads"] += 1
    return "thr_%d" % state["threads"]


def new_turn_id():
    state["turns"] += 1
    return "turn_%d" % state["turns"]


def input_text(params):
    texts = [i.get("text", "") for i in params.get("input", []) if i.get("type") == "text"]
    return "\n".join(texts)


def noise(thread_id, turn_id):
    # Messages the client must not hand to this turn.
    notify("item/agentMessage/delta",
           {"threadId": thread_id, "turnId": "other_turn", "itemId": "x", "delta": "OTHER"})
    notify("item/agentMessage/delta",
           {"threadId": "other_thread", "turnId": turn_id, "itemId": "y", "delta": "OTHER"})


def run_turn(thread_id, turn_id, text, interrupted):
    # Keywords are the user's own words: the context block the service appends to a prompt
    # ("Velnor context: ... task orchestration ...") must not pick a behaviour.
    text = text.split("\n\nVelnor context:", 1)[0]
    t = {"threadId": thread_id, "turnId": turn_id}
    notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id, "status": "inProgress"}})
    noise(thread_id, turn_id)
    if "die" in text:
        time.sleep(0.05)
        sys.stdout.flush()
        import os
        os._exit(3)
    if "hang" in text or "noturnid" in text:
        interrupted.wait(120)
        notify("turn/completed", {"threadId": thread_id,
                                  "turn": {"id": turn_id, "status": "interrupted"}})
        return
    if "fileapprove" in text:
        notify("item/fileChange/approvalRequested",
               dict(t, item={"id": "f1", "type": "fileChange"}))
    elif "approve" in text:
        ev = server_request(0, "item/commandExecution/requestApproval", dict(t, itemId="c1"))
        ev.wait(60)
    if "ask" in text:
        questions = [{"id": "color", "header": "Color", "question": "Which color?",
                      "options": [{"label": "red", "description": "warm"}]}]
        if "secret" in text:
            questions.append({"id": "token", "header": "Token", "question": "Your token?",
                              "isSecret": True})
        ev = server_request(5, "item/tool/requestUserInput", dict(
            t, itemId="q1", questions=questions))
        deadline = time.time() + 60
        while not ev.is_set() and not interrupted.is_set() and time.time() < deadline:
            time.sleep(0.02)
        if interrupted.is_set():
            notify("turn/completed", {"threadId": thread_id,
                                      "turn": {"id": turn_id, "status": "interrupted"}})
            return
    if "unreachable" in text:
        cause = {"responseStreamDisconnected": {"httpStatusCode": None}}
        if "stuck" in text:
            while not interrupted.is_set():
                notify("error", dict(t, willRetry=True, error={
                    "message": "Reconnecting... waiting for network", "codexErrorInfo": cause,
                    "additionalDetails": "Connection failed: error sending request"}))
                interrupted.wait(0.2)
            notify("turn/completed", {"threadId": thread_id,
                                      "turn": {"id": turn_id, "status": "interrupted"}})
            return
        for attempt in (1, 2):
            notify("error", dict(t, willRetry=True, error={
                "message": "Reconnecting... %d/5" % attempt, "codexErrorInfo": cause,
                "additionalDetails": "Connection failed: error sending request"}))
        failure = {"message": "stream disconnected before completion: error sending request",
                   "codexErrorInfo": cause, "additionalDetails": None}
        notify("error", dict(t, willRetry=False, error=failure))
        notify("turn/completed", {"threadId": thread_id, "turn": {
            "id": turn_id, "status": "failed", "error": failure}})
        return
    if "spawn" in text:
        receiver = "recv_" + turn_id
        call = {"id": "k_" + turn_id, "type": "collabToolCall", "tool": "spawnAgent",
                "status": "inProgress", "senderThreadId": thread_id,
                "receiverThreadIds": [receiver], "prompt": "help out"}
        notify("item/started", dict(t, item=call))
        notify("item/completed", dict(t, item=dict(call, status="completed")))
        threading.Thread(target=receiver_turn, args=(receiver,), daemon=True).start()
    if "boom" in text:
        notify("turn/failed", {"threadId": thread_id, "turn": {"id": turn_id},
                               "error": {"message": "model exploded"}})
        return
    if "tools" in text:
        run_tools(t)
        notify("turn/completed", {"threadId": thread_id, "turn": {"id": turn_id}})
        return
    if "flood" in text:
        for i in range(3000):
            notify("item/agentMessage/delta",
                   {"threadId": "flood_thread", "turnId": "t", "itemId": "z", "delta": "n"})
        for i in range(3000):
            notify("item/agentMessage/delta", dict(t, itemId="m1", delta="x"))
        notify("turn/completed", {"threadId": thread_id, "turn": {"id": turn_id}})
        return
    if "bigusage" in text:
        top = 2**63 - 1
        reports = [
            # Beyond the signed 64-bit range: cannot be read as a counter.
            {"total": {"inputTokens": 2**63}, "last": {"inputTokens": 2**63}},
            {"total": {"inputTokens": top, "outputTokens": 1}, "last": {"inputTokens": top, "outputTokens": 1}},
            {"total": {"inputTokens": top, "outputTokens": 2}, "last": {"inputTokens": 5, "outputTokens": 1}},
        ]
        for usage in reports:
            notify("thread/tokenUsage/updated", dict(t, tokenUsage=usage))
        notify("turn/completed", {"threadId": thread_id, "turn": {"id": turn_id, "status": "completed"}})
        return
    # A retry, as after a dropped connection, before the reply gets through.
    notify("error", dict(t, message="retrying", willRetry=True))
    notify("item/started", dict(t, item={"id": "m1", "type": "agentMessage", "text": ""}))
    notify("item/agentMessage/delta", dict(t, itemId="m1", delta="Hel"))
    notify("item/agentMessage/delta", dict(t, itemId="m1", delta="lo"))
    usage = {"total": {"inputTokens": 10, "cachedInputTokens": 1, "outputTokens": 4,
                       "totalTokens": 14},
             "last": {"inputTokens": 10, "cachedInputTokens": 1, "outputTokens": 4,
                      "totalTokens": 14}}
    notify("thread/tokenUsage/updated", dict(t, tokenUsage=usage))
    notify("thread/tokenUsage/updated", dict(t, tokenUsage=usage))
    notify("item/completed", dict(t, item={"id": "m1", "type": "agentMessage", "text": "Hello"}))
    notify("turn/completed", {"threadId": thread_id, "turn": {"id": turn_id, "status": "completed"}})
    if "closed" in text:
        notify("thread/closed", {"threadId": thread_id})


def receiver_turn(tid):
    # A spawned thread talks on its own, after the client has resumed it to follow it.
    import os
    deadline = time.time() + 120
    while time.time() < deadline:
        if tid in state["loaded"] and (receiver_go is None or os.path.exists(receiver_go)):
            break
        time.sleep(0.02)
    else:
        return
    t = {"threadId": tid, "turnId": "rt_" + tid}
    notify("turn/started", {"threadId": tid, "turn": {"id": t["turnId"], "status": "inProgress"}})
    notify("item/started", dict(t, item={"id": "rm", "type": "agentMessage", "text": ""}))
    notify("item/agentMessage/delta", dict(t, itemId="rm", delta="la"))
    notify("item/agentMessage/delta", dict(t, itemId="rm", delta="ter"))
    notify("item/completed", dict(t, item={"id": "rm", "type": "agentMessage", "text": "later"}))
    notify("turn/completed", {"threadId": tid, "turn": {"id": t["turnId"], "status": "completed"}})


def run_tools(t):
    cmd = {"id": "c1", "type": "commandExecution", "command": "rg needle src",
           "commandActions": [{"type": "search", "command": "rg needle src",
                               "query": "needle", "path": "src"}],
           "status": "inProgress"}
    notify("item/started", dict(t, item=cmd))
    notify("item/commandExecution/outputDelta", dict(t, itemId="c1", delta="src/a.txt:1\n"))
    notify("item/completed", dict(t, item=dict(cmd, status="completed", exitCode=0,
                                               aggregatedOutput="src/a.txt:1\n")))
    fc = {"id": "f1", "type": "fileChange", "status": "completed",
          "changes": [{"path": "a.txt", "kind": {"type": "update"}, "diff": "@@ -1 +1 @@"}]}
    notify("item/completed", dict(t, item=fc))
    for delta in ["Step one", "\n", "Step two"]:
        notify("item/plan/delta", dict(t, itemId="p1", delta=delta))
    notify("turn/plan/updated", dict(t, plan=[{"step": "Read", "status": "completed"},
                                             {"step": "Write", "status": "inProgress"}]))
    notify("item/started", dict(t, item={"id": "r1", "type": "reasoning", "summary": []}))
    notify("item/completed", dict(t, item={"id": "r1", "type": "reasoning",
                                           "summary": ["thinking hard"]}))
    notify("item/completed", dict(t, item={"id": "td", "type": "todoList",
                                           "items": [{"text": "one", "completed": True}]}))


def handle(msg, args):
    if "method" not in msg:
        rid = msg.get("id")
        with waiters_lock:
            ev = waiters.pop(rid, None)
        if ev:
            ev.set()
        return
    method = msg["method"]
    mid = msg.get("id")
    params = msg.get("params") or {}
    if mid is None:
        return  # a notification ("initialized")
    if method == "initialize":
        if args.fail_init:
            error(mid, -32600, "initialize refused")
        elif not args.silent_init:
            reply(mid, {"userAgent": "fake/0.0.0", "codexHome": "/nowhere",
                        "platformFamily": "unix", "platformOs": "linux"})
        return
    if method == "thread/start":
        tid = new_thread_id()
        load(tid)
        reply(mid, {"thread": {"id": tid}})
        notify("thread/started", {"thread": {"id": tid}})
        return
    if method == "thread/resume":
        load(params.get("threadId"))
        reply(mid, {"thread": {"id": params.get("threadId")}})
        return
    if method == "config/read":
        reply(mid, {"config": {"model": None, "model_provider": "fake-provider",
                               "profile": None, "model_reasoning_effort": None,
                               "service_tier": None}})
        return
    if method == "turn/start":
        tid = params.get("threadId")
        text = input_text(params)
        turn = new_turn_id()
        interrupted = threading.Event()
        state["current_turn"][tid] = (turn, interrupted)
        result = {} if "noturnid" in text else {"turn": {"id": turn, "status": "inProgress"}}
        if "slowstart" in text:
            threading.Thread(target=run_turn, args=(tid, turn, text, interrupted),
                             daemon=True).start()
            late = threading.Timer(10, reply, args=(mid, result))
            late.daemon = True
            late.start()
            return
        reply(mid, result)
        threading.Thread(target=run_turn, args=(tid, turn, text, interrupted), daemon=True).start()
        return
    if method == "turn/interrupt":
        cur = state["current_turn"].get(params.get("threadId"))
        if cur and cur[0] == params.get("turnId"):
            reply(mid, {})
            cur[1].set()
        else:
            error(mid, -32600, "expected active turn id `%s` but found `%s`"
                  % (params.get("turnId"), cur[0] if cur else "none"))
        return
    if method == "thread/unsubscribe":
        tid = params.get("threadId")
        if args.unsubscribe_status:
            reply(mid, {"status": args.unsubscribe_status})  # and the thread stays loaded
        elif tid in state["loaded"]:
            state["loaded"].remove(tid)
            reply(mid, {"status": "unsubscribed"})
        else:
            reply(mid, {"status": "notLoaded"})
        return
    if method == "thread/loaded/list":
        start = int(params.get("cursor") or 0)
        page = state["loaded"][start:start + 2]
        more = start + 2 < len(state["loaded"])
        reply(mid, {"data": page, "nextCursor": str(start + 2) if more else None})
        return
    if method == "model/list":
        reply(mid, {"data": [{"id": "m-1", "model": "m-1", "displayName": "Model One",
                              "description": "first", "hidden": False,
                              "supportedReasoningEfforts": [
                                  {"reasoningEffort": "low", "description": "fast"}],
                              "defaultReasoningEffort": "low", "isDefault": True}],
                    "nextCursor": None})
        return
    if method == "thread/settings/update":
        reply(mid, {})
        tid = params.get("threadId")
        notify("thread/settings/updated", {"threadId": "other_thread", "threadSettings": {
            "collaborationMode": params.get("collaborationMode")}})
        notify("thread/settings/updated", {"threadId": tid, "threadSettings": {
            "collaborationMode": params.get("collaborationMode")}})
        return
    if method == "account/login/start":
        reply(mid, {"type": "chatgptDeviceCode", "loginId": "L1",
                    "verificationUrl": "https://example.invalid/device", "userCode": "ABCD"})
        notify("account/updated", {"authMode": "chatgpt", "planType": "plus"})
        notify("account/login/completed", {"loginId": "other", "success": True})
        notify("account/login/completed", {"loginId": "L1", "success": False})
        return
    if method == "thread/read":
        tid = params.get("threadId")
        reply(mid, {"thread": {"id": tid, "turns": fork_turns(tid)}})
        return
    if method == "thread/fork":
        turns = fork_turns(params.get("threadId"))
        last = params.get("lastTurnId")
        if last and args.fork_honours_last:
            keep = []
            for t in turns:
                keep.append(t)
                if t["id"] == last:
                    break
            turns = keep
        load("fork_1")
        reply(mid, {"thread": {"id": "fork_1", "turns": [] if args.fork_without_turns else turns}})
        return
    if method == "thread/rollback":
        reply(mid, {"thread": {"id": params.get("threadId")}})
        return
    if method == "review/start":
        tid = params.get("threadId")
        turn = "r1"
        interrupted = threading.Event()
        state["current_turn"][tid] = (turn, interrupted)
        reply(mid, {"turn": {"id": turn}})
        threading.Thread(target=run_turn, args=(tid, turn, "", interrupted), daemon=True).start()
        return
    if method == "thread/shellCommand":
        tid = params.get("threadId")
        reply(mid, {})
        notify("item/started", {"threadId": tid, "turnId": "s1",
                                "item": {"id": "sh1", "type": "commandExecution", "command": params.get("command")}})
        notify("item/commandExecution/outputDelta", {"threadId": tid, "turnId": "s1", "itemId": "sh1", "delta": "hi\n"})
        notify("turn/completed", {"threadId": tid, "turn": {"id": "s1"}})
        return
    if method == "thread/compact/start":
        tid = params.get("threadId")
        reply(mid, {})
        notify("turn/completed", {"threadId": tid, "turn": {"id": "early"}})
        notify("item/started", {"threadId": tid, "item": {"id": "c1", "type": "contextCompaction"}})
        notify("item/completed", {"threadId": tid, "item": {"id": "c1", "type": "contextCompaction",
                                                            "status": "completed"}})
        return
    if method == "thread/goal/set":
        tid = params.get("threadId")
        status = params.get("status") or "active"
        objective = params.get("objective") or ""
        goal = {"threadId": tid, "objective": objective, "status": status, "tokenBudget": None,
                "tokensUsed": 0, "timeUsedSeconds": 0, "createdAt": 1, "updatedAt": 2}
        if "stay paused" in objective:
            goal["status"] = "paused"
        reply(mid, {"goal": goal})
        if "two turns" in objective:
            threading.Thread(target=goal_turns, args=(tid,), daemon=True).start()
        return
    if method == "thread/goal/get":
        reply(mid, {"goal": None})
        return
    if method == "thread/goal/clear":
        reply(mid, {"cleared": True})
        return
    if method == "account/read":
        account = {"type": "chatgpt", "email": "a@b.c", "planType": "plus"} if args.chatgpt else None
        reply(mid, {"account": account, "requiresOpenaiAuth": True})
        return
    if method == "account/rateLimits/read" and args.rate_limits:
        with open(args.rate_limits, encoding="utf-8") as f:
            reply(mid, json.load(f))
        return
    if method == "account/rateLimitResetCredit/consume":
        reply(mid, {"outcome": "consumed"})
        return
    if method == "account/rateLimits/read":
        reply(mid, {"rateLimits": {"limitId": "codex", "primary": {"usedPercent": 25,
                                                                   "windowDurationMins": 300}},
                    "rateLimitsByLimitId": {}})
        return
    if method == "approval/submit":
        reply(mid, {})
        return
    if method.startswith("test/silent"):
        return  # never answered
    error(mid, -32601, "unknown method " + method)


def goal_turns(tid):
    for turn in ("g1", "g2"):
        notify("turn/started", {"threadId": tid, "turn": {"id": turn}})
        notify("item/agentMessage/delta", {"threadId": tid, "turnId": turn, "itemId": "gm", "delta": turn})
        if turn == "g2":
            notify("thread/goal/updated", {"threadId": tid, "turnId": turn,
                                           "goal": {"threadId": tid, "objective": "x",
                                                    "status": "complete"}})
        notify("turn/completed", {"threadId": tid, "turn": {"id": turn}})


def fork_turns(tid):
    user = {"type": "userMessage", "id": "u"}
    agent = {"type": "agentMessage", "id": "a"}
    return [{"id": "t1", "items": [user, agent]},
            {"id": "t2", "items": [agent]},
            {"id": "t3", "items": [user, agent]},
            {"id": "t4", "items": [user]}]


def main():
    global log_file, receiver_go
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--receiver-go")
    ap.add_argument("--fail-init", action="store_true")
    ap.add_argument("--silent-init", action="store_true")
    ap.add_argument("--fork-without-turns", action="store_true")
    ap.add_argument("--fork-honours-last", action="store_true")
    ap.add_argument("--chatgpt", action="store_true")
    ap.add_argument("--env-dump")
    ap.add_argument("--unsubscribe-status")
    ap.add_argument("--rate-limits")
    ap.add_argument("-c", action="append", default=[])
    ap.add_argument("--junk", type=int, default=0)
    ap.add_argument("app_server", nargs="*")  # "app-server" and any extra arguments
    args = ap.parse_args()
    receiver_go = args.receiver_go
    if args.env_dump:
        import os
        with open(args.env_dump, "w", encoding="utf-8") as f:
            json.dump(dict(os.environ), f)
    if args.log:
        log_file = open(args.log, "a", encoding="utf-8")
    sys.stderr.write("fake app server started\n")
    sys.stderr.flush()
    for _ in range(args.junk):
        with out_lock:
            sys.stdout.write("junk " + "j" * 3995 + "\n")
        sys.stderr.write("noise " + "n" * 3994 + "\n")
    sys.stdout.flush()
    sys.stderr.flush()
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        if log_file:
            log_file.write(line + "\n")
            log_file.flush()
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        handle(msg, args)


if __name__ == "__main__":
    main()
