#!/usr/bin/env python3
"""A scripted stand-in for the Claude Code program, for the tests of lib/claudeagent.

It speaks stream-JSON on standard input and output as the real program does, records what it
was given, and follows a script:

  CLAUDE_FAKE_RECORD  a directory: argv.json, env.json, cwd.txt and stdin.jsonl (every input
                      line, appended as it arrives) are written there.
  CLAUDE_FAKE_SCRIPT  a JSON file:
    "init":      {"response": {...}} answers initialize with that payload (default: a small
                 catalogue with this process's pid); {"error": "text"} answers with an error;
                 {"ignore": true} never answers; {"plain": true} answers on the plain channel.
    "control_errors": {"set_model": "text", ...} answers those subtypes with an error.
    "control_ignore": ["interrupt", ...] never answers those subtypes.
    "startup":   steps run before any input is read.
    "turns":     one list of steps per user message, in order; a user message without a list
                 of its own gets an echo and a result.
    "ignore_stdin_eof": keep running after the input ends (until killed).

Steps (objects): {"emit": obj} writes obj as one line; {"raw": text} writes text as a line;
{"stderr": text}; {"stderr_flood": bytes} (lines of 1000 bytes); {"stderr_long_line": bytes};
{"huge_line": bytes} an assistant message of that many bytes; {"sleep": seconds};
{"die": code}; {"spawn": argv} starts a program as a tool would, in this program's process
group, its pid written to child.pid in the record directory; {"echo": true} an assistant message repeating the user's text;
{"result": obj} a result line (defaults filled in); {"wait_interrupt": true} waits until an
interrupt arrives, then writes an error result; {"request": body, "family": "sdk"|"plain"}
sends a control request of the program's own (can_use_tool, hook_callback, mcp_message, ...)
and waits for its answer, which is then written as an assistant text holding the answer's
JSON, so the test sees it on the stream; {"wait_request": subtype} waits until a control
request of that subtype has arrived (answered or not); {"wait_users": n} waits until n more
user messages are queued; {"task": {...}} plays a subagent's life (see run_task);
{"lifecycle": state, "of": "next", "idle": bool} reports the progress of the current user
message (or, with "of" "next", of the oldest one still queued) as a command_lifecycle line
under that message's uuid; {"wait_interrupts": n} waits until n interrupts have arrived in all.
"""
import json
import os
import sys
import time

record_dir = os.environ.get("CLAUDE_FAKE_RECORD", "")
script = {}
if os.environ.get("CLAUDE_FAKE_SCRIPT"):
    with open(os.environ["CLAUDE_FAKE_SCRIPT"], encoding="utf-8") as f:
        script = json.load(f)

SESSION = "11111111-2222-3333-4444-555555555555"
out = sys.stdout
inp = sys.stdin.buffer
pending_users = []
answers = {}
interrupted = [False]
counter = [0]
request_counter = [0]
seen_requests = []


def record(name, data):
    if not record_dir:
        return
    with open(os.path.join(record_dir, name), "w", encoding="utf-8") as f:
        f.write(data)


def record_input(line):
    if not record_dir:
        return
    with open(os.path.join(record_dir, "stdin.jsonl"), "ab") as f:
        f.write(line)
        if not line.endswith(b"\n"):
            f.write(b"\n")


def emit(obj):
    out.write(json.dumps(obj) + "\n")
    out.flush()


def emit_raw(text):
    out.write(text + "\n")
    out.flush()


def answer(request_id, payload=None, error=None):
    body = {"subtype": "error" if error is not None else "success", "request_id": request_id}
    if error is not None:
        body["error"] = error
    else:
        body["response"] = payload if payload is not None else {}
    emit({"type": "control_response", "response": body})


def default_init():
    return {
        "commands": [{"name": "compact", "description": "Compact the chat", "argumentHint": "<how>",
                      "aliases": ["c"]}],
        "agents": [{"name": "helper", "description": "helps", "model": "haiku"}],
        "models": [{"value": "default", "displayName": "Default", "description": "the default"},
                   {"value": "opus", "displayName": "Opus", "description": "big"}],
        "account": {"email": "dev@example.com", "organization": "Org", "subscriptionType": "pro",
                    "tokenSource": "none", "apiKeySource": "env", "apiProvider": "firstParty"},
        "available_output_styles": ["default", "", "explanatory"],
        "output_style": "default",
        "pid": os.getpid(),
    }


def on_control_request(msg):
    rid = msg.get("request_id", "")
    req = msg.get("request") or {}
    sub = req.get("subtype", "")
    errors = script.get("control_errors", {})
    seen_requests.append(sub)
    if sub in script.get("control_ignore", []):
        return
    if sub == "initialize":
        init = script.get("init", {})
        if init.get("ignore"):
            return
        if init.get("plain"):
            emit({"type": "control", "requestId": rid, "result": {"ok": True}})
            return
        if "error" in init:
            answer(rid, error=init["error"])
            return
        answer(rid, init.get("response", default_init()))
        return
    if sub in errors:
        answer(rid, error=errors[sub])
        return
    if sub in ("set_model", "set_permission_mode"):
        answer(rid, {})
        return
    if sub == "interrupt":
        interrupted[0] = True
        answer(rid, {})
        return
    answer(rid, error="unknown control request subtype: " + sub)


def read_one():
    """Reads and dispatches one input line; False at the end of the input."""
    line = inp.readline()
    if not line:
        return False
    record_input(line)
    text = line.decode("utf-8", "replace").strip()
    if not text:
        return True
    try:
        msg = json.loads(text)
    except ValueError:
        return True
    kind = msg.get("type")
    if kind == "control_request":
        on_control_request(msg)
    elif kind == "control_response":
        resp = msg.get("response") or {}
        answers[resp.get("request_id", "")] = resp
    elif kind == "user":
        pending_users.append(msg)
    return True


def at_eof():
    if script.get("ignore_stdin_eof"):
        while True:
            time.sleep(3600)
    sys.exit(0)


def wait_until(pred):
    while not pred():
        if not read_one():
            at_eof()


def result(extra=None, is_error=False):
    r = {"type": "result", "subtype": "error_during_execution" if is_error else "success",
         "is_error": is_error, "duration_ms": 12, "duration_api_ms": 10, "num_turns": 1,
         "result": "" if is_error else "done", "session_id": SESSION, "uuid": "r-%d" % counter[0],
         "total_cost_usd": 0.25,
         "usage": {"input_tokens": 9007199254740993, "output_tokens": 7,
                   "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}}
    if extra:
        r.update(extra)
    emit(r)


def assistant_text(text):
    counter[0] += 1
    emit({"type": "assistant", "uuid": "a-%d" % counter[0], "session_id": SESSION,
          "message": {"role": "assistant", "content": [{"type": "text", "text": text}]},
          "parent_tool_use_id": None})


def run_task(task):
    """A subagent run as the program reports it: the Task tool call, task_started, the
    subagent's own reply (parent_tool_use_id set), task_progress, task_updated,
    task_notification, then the Task call's result. task: task_id, tool_use_id, description,
    prompt, subagent_type, task_type, reply, summary, status (the notification's, default
    "completed"), patch (task_updated's patch, default {"status": status}), result."""
    tid, tuid = task.get("task_id", "task-1"), task.get("tool_use_id", "toolu_task")
    desc, sub = task.get("description", ""), task.get("subagent_type", "")
    status = task.get("status", "completed")
    counter[0] += 1
    emit({"type": "assistant", "uuid": "a-%d" % counter[0], "session_id": SESSION,
          "parent_tool_use_id": None,
          "message": {"role": "assistant", "content": [
              {"type": "tool_use", "id": tuid, "name": "Task",
               "input": {"description": desc, "prompt": task.get("prompt", ""),
                         "subagent_type": sub}}]}})
    system = {"type": "system", "uuid": "sys-%d" % counter[0], "session_id": SESSION,
              "task_id": tid}
    emit(dict(system, subtype="task_started", tool_use_id=tuid, description=desc,
              subagent_type=sub, task_type=task.get("task_type", "local_agent"),
              prompt=task.get("prompt", "")))
    if task.get("reply"):
        counter[0] += 1
        emit({"type": "assistant", "uuid": "a-%d" % counter[0], "session_id": SESSION,
              "parent_tool_use_id": tuid, "subagent_type": sub, "task_description": desc,
              "message": {"role": "assistant",
                          "content": [{"type": "text", "text": task["reply"]}]}})
    emit(dict(system, subtype="task_progress", tool_use_id=tuid, description=desc,
              subagent_type=sub, last_tool_name="Read", summary=task.get("summary", ""),
              usage={"total_tokens": 10, "tool_uses": 1, "duration_ms": 5}))
    emit(dict(system, subtype="task_updated", patch=task.get("patch", {"status": status})))
    emit(dict(system, subtype="task_notification", tool_use_id=tuid, status=status,
              output_file=task.get("output_file", "/tmp/%s.output" % tid),
              summary=task.get("summary", "")))
    emit({"type": "user", "session_id": SESSION, "parent_tool_use_id": None,
          "message": {"role": "user", "content": [
              {"type": "tool_result", "tool_use_id": tuid,
               "content": task.get("result", "")}]},
          "tool_use_result": {"tool_use_id": tuid, "content": task.get("result", "")}})


def user_text(msg):
    try:
        return "".join(b.get("text", "") for b in msg["message"]["content"])
    except (KeyError, TypeError, AttributeError):
        return ""


def run_steps(steps, user):
    for step in steps:
        if "emit" in step:
            emit(step["emit"])
        elif "raw" in step:
            emit_raw(step["raw"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"] + "\n")
            sys.stderr.flush()
        elif "stderr_flood" in step:
            left = step["stderr_flood"]
            chunk = "e" * 999 + "\n"
            while left > 0:
                sys.stderr.write(chunk)
                left -= len(chunk)
            sys.stderr.flush()
        elif "stderr_long_line" in step:
            sys.stderr.write("L" * step["stderr_long_line"] + "\n")
            sys.stderr.write("after the long line\n")
            sys.stderr.flush()
        elif "huge_line" in step:
            assistant_text("x" * step["huge_line"])
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "spawn" in step:
            import subprocess
            child = subprocess.Popen(step["spawn"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if record_dir:
                with open(os.path.join(record_dir, "child.pid"), "w", encoding="utf-8") as f:
                    f.write(str(child.pid))
        elif "die" in step:
            out.flush()
            os._exit(step["die"])
        elif "echo" in step:
            assistant_text("echo: " + user_text(user))
        elif "result" in step:
            result(step["result"])
        elif "wait_interrupt" in step:
            wait_until(lambda: interrupted[0])
            interrupted[0] = False
            result({"result": "interrupted"}, is_error=True)
        elif "wait_request" in step:
            wait_until(lambda: step["wait_request"] in seen_requests)
        elif "task" in step:
            run_task(step["task"])
        elif "lifecycle" in step:
            msg = pending_users[0] if step.get("of") == "next" else user
            line = {"type": "command_lifecycle", "command_uuid": (msg or {}).get("uuid", ""),
                    "state": step["lifecycle"], "uuid": "lc-%d" % time.time_ns(),
                    "session_id": SESSION}
            if step.get("idle"):
                line["idle"] = True
            emit(line)
        elif "wait_interrupts" in step:
            wait_until(lambda: seen_requests.count("interrupt") >= step["wait_interrupts"])
        elif "wait_users" in step:
            wait_until(lambda: len(pending_users) >= step["wait_users"])
        elif "request" in step:
            request_counter[0] += 1
            rid = "fake-%d" % request_counter[0]
            if step.get("family") == "plain":
                emit({"type": "control", "subtype": step["request"]["subtype"], "requestId": rid,
                      "payload": step.get("payload", {})})
            else:
                emit({"type": "control_request", "request_id": rid, "request": step["request"]})
            wait_until(lambda: rid in answers)
            assistant_text(json.dumps(answers.pop(rid), sort_keys=True))


def main():
    record("argv.json", json.dumps(sys.argv[1:]))
    record("env.json", json.dumps(dict(os.environ)))
    record("cwd.txt", os.getcwd())
    run_steps(script.get("startup", []), None)
    turns = list(script.get("turns", []))
    turn = 0
    while True:
        wait_until(lambda: pending_users)
        user = pending_users.pop(0)
        steps = turns[turn] if turn < len(turns) else [{"echo": True}, {"result": {}}]
        turn += 1
        run_steps(steps, user)


if __name__ == "__main__":
    main()
