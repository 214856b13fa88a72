#!/usr/bin/env python3
"""A stand-in ACP agent for the tests of the operations on a live agent.

  ops_acp_agent.py <flags> <log file>

Every message it reads is appended to the log file as one JSON line. <flags>
is a comma list:

  modes        sessions advertise the modes default/plan (current default)
  codex_modes  sessions advertise read-only/workspace-write/agent-full-access
  models       sessions advertise the models m1 "Model one" and m2 "Model
               two", current m2
  stray_model  sessions advertise m1 and m2 with the current model m9
  commands     after session/new, advertises slash commands with assorted
               "_meta" members
  usage        after session/new, reports its context usage
  mode_gate    answers session/set_mode only once the file "<log file>.release"
               exists
  mode_refuse  session/set_mode answers -32603
  load_missing session/load answers -32002 (the session is unknown)
"""
import json
import os
import sys
import threading
import time

flags = set(sys.argv[1].split(",")) if len(sys.argv) > 1 and sys.argv[1] else set()
log_path = sys.argv[2]
out_lock = threading.Lock()
sessions = 0


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def log(msg):
    with open(log_path, "a") as f:
        f.write(json.dumps(msg) + "\n")


def result(mid, value):
    send({"jsonrpc": "2.0", "id": mid, "result": value})


def update(session, body):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session, "update": body}})


def session_state():
    state = {}
    if "modes" in flags:
        state["modes"] = {"currentModeId": "default", "availableModes": [
            {"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]}
    if "codex_modes" in flags:
        state["modes"] = {"currentModeId": "read-only", "availableModes": [
            {"id": "read-only", "name": "Read only"}, {"id": "workspace-write", "name": "Workspace"},
            {"id": "agent-full-access", "name": "Full access"}]}
    if "models" in flags or "stray_model" in flags:
        state["models"] = {"currentModelId": "m9" if "stray_model" in flags else "m2", "availableModels": [
            {"modelId": "m1", "name": "Model one", "description": "first"},
            {"modelId": "m2", "name": "Model two"}]}
    return state


COMMANDS = [
    {"name": "plain", "description": "No meta"},
    {"name": "tip", "description": "Every member", "_meta": {
        "completion_behavior": "neutral_tip_on_empty", "empty_turn_tip_code": "NOTHING_TO_DO",
        "empty_turn_tip_params": {"Key": 1}}},
    {"name": "odd", "description": "Members that do not qualify", "_meta": {
        "completion_behavior": "Normal", "empty_turn_tip_code": 7, "empty_turn_tip_params": [1]}},
    {"name": "number", "description": "", "_meta": {"completion_behavior": 1}},
]


def answer_when_released(mid):
    while not os.path.exists(log_path + ".release"):
        time.sleep(0.01)
    result(mid, {})


for line in sys.stdin:
    msg = json.loads(line)
    log(msg)
    method = msg.get("method")
    mid = msg.get("id")
    if method is None or mid is None:
        continue
    params = msg.get("params") or {}
    if method == "initialize":
        result(mid, {"protocolVersion": 1, "agentCapabilities": {"loadSession": True}})
    elif method == "session/new":
        sessions += 1
        sid = "s%d" % sessions
        result(mid, dict(session_state(), sessionId=sid))
        if "commands" in flags:
            update(sid, {"sessionUpdate": "available_commands_update", "availableCommands": COMMANDS})
        if "usage" in flags:
            update(sid, {"sessionUpdate": "usage_update", "used": 1200, "size": 200000,
                         "cost": {"amount": 0.12, "currency": "USD"}, "_meta": {"cacheHitRate": 0.5}})
    elif method == "session/load" and "load_missing" in flags:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32002, "message": "Resource not found"}})
    elif method == "session/load":
        result(mid, session_state())
    elif method == "session/set_mode":
        if "mode_refuse" in flags:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "mode store broken"}})
        elif "mode_gate" in flags:
            threading.Thread(target=answer_when_released, args=(mid,), daemon=True).start()
        else:
            result(mid, {})
    elif method == "session/set_model":
        result(mid, {})
    elif method == "session/prompt":
        result(mid, {"stopReason": "end_turn"})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
