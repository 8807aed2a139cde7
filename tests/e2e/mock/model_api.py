#!/usr/bin/env python3
"""A scripted model API on loopback for the chat end-to-end tests.

Serves the Messages API (POST /v1/messages, what claude calls) and the Responses API
(POST /v1/responses, what codex calls), both streamed as server-sent events. Prints
"PORT <n>" once it listens. The last user text of a request steers the answer:
  [[bash:CMD]]  claude: ask to run CMD with the Bash tool; after the tool's result,
                answer "Tool finished (ok|error): <result> | <the reply below>"
  [[mcp]]       codex: call the approver's request_permission for Bash "echo hi"; after
                its result, answer "Tool finished: <result> | <the reply below>"
  [[patch]]     codex: edit with apply_patch (hello.txt's "hello" becomes "hello, proposal",
                notes/new.txt is added); once the patch ran, answer with the proposal JSON
                {"response": ..., "completion_draft": ...}
  otherwise     answer "Mock reply: saw <markers>", where the markers are every
                [[m:NAME]] found anywhere in the request, in order: a resumed
                conversation shows the earlier turns' markers too.
Usage: model_api.py [--hang]   (--hang: accept requests and never answer)
MOCK_REQUEST_LOG=<file> appends every request to that file.
"""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HANG = "--hang" in sys.argv
counter = [0]
lock = threading.Lock()


def next_id(prefix):
    with lock:
        counter[0] += 1
        return "%s_%04d" % (prefix, counter[0])


def markers(raw):
    seen = []
    for name in re.findall(r"\[\[m:(\w+)\]\]", raw):
        if name not in seen:
            seen.append(name)
    return "Mock reply: saw " + (",".join(seen) if seen else "nothing")


def text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict):
            if block.get("type") == "text":
                out.append(block.get("text", ""))
            elif block.get("type") in ("input_text", "output_text"):
                out.append(block.get("text", ""))
    return "\n".join(out)


def claude_answer(body, raw):
    """(kind, value): ("text", str) or ("tool", command)."""
    users = [m for m in body.get("messages") or [] if isinstance(m, dict) and m.get("role") == "user"]
    last = users[-1] if users else {}
    content = last.get("content")
    if isinstance(content, list):
        for block in content:
            if isinstance(block, dict) and block.get("type") == "tool_result":
                result = block.get("content")
                if isinstance(result, list):
                    result = text_of(result)
                state = "error" if block.get("is_error") else "ok"
                return ("text", "Tool finished (%s): %s | %s" % (state, result, markers(raw)))
    prompt = text_of(content)
    m = re.search(r"\[\[bash:(.+?)\]\]", prompt)
    if m:
        return ("tool", m.group(1))
    return ("text", markers(raw))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def sse(self, events):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        for name, data in events:
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            self.wfile.flush()

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def do_HEAD(self):
        self.send_response(200)
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        if HANG:
            time.sleep(3600)
            return
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        if os.environ.get("MOCK_REQUEST_LOG"):
            with lock, open(os.environ["MOCK_REQUEST_LOG"], "a") as log:
                log.write(json.dumps({"path": self.path, "body": body}) + "\n")
        path = self.path.split("?")[0]
        if path.endswith("/messages/count_tokens"):
            self.json_reply({"input_tokens": 10})
        elif path.endswith("/messages"):
            self.messages(body, raw)
        elif path.endswith("/responses"):
            self.answer_responses(raw)
        else:
            self.send_response(404)
            self.end_headers()

    def json_reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def messages(self, body, raw):
        kind, value = claude_answer(body, raw)
        msg_id = next_id("msg")
        usage = {"input_tokens": 100, "output_tokens": 1}
        if kind == "tool":
            block = {"type": "tool_use", "id": next_id("toolu"), "name": "Bash", "input": {}}
            delta = {"type": "input_json_delta",
                     "partial_json": json.dumps({"command": value, "description": "Run the requested command"})}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": value}
            stop = "end_turn"
        if body.get("stream") is False:
            final = dict(block)
            if kind == "tool":
                final["input"] = json.loads(delta["partial_json"])
            else:
                final["text"] = value
            self.json_reply({"id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", "m"),
                             "content": [final], "stop_reason": stop, "stop_sequence": None, "usage": usage})
            return
        self.sse([
            ("message_start", {"type": "message_start", "message": {
                "id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", "m"),
                "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                               "usage": {"output_tokens": 10}}),
            ("message_stop", {"type": "message_stop"}),
        ])

    def answer_responses(self, raw):
        resp_id = next_id("resp")
        text = markers(raw)
        body = json.loads(raw) if raw else {}
        items = body.get("input") or []
        outputs = [i for i in items if isinstance(i, dict) and i.get("type") == "function_call_output"]
        patched = [i for i in items if isinstance(i, dict) and i.get("type") == "custom_tool_call_output"]
        users = [i for i in items if isinstance(i, dict) and i.get("role") == "user"]
        last_user = text_of(users[-1].get("content")) if users else ""
        if patched:
            text = json.dumps({"response": "Greeting updated and a notes file added.\nThe patch ran: %s"
                                           % json.dumps(patched[-1].get("output"))[:200],
                               "completion_draft": "The greeting now reads hello, proposal."})
        elif "[[patch]]" in last_user:
            patch = ("*** Begin Patch\n*** Update File: hello.txt\n@@\n-hello\n+hello, proposal\n"
                     "*** Add File: notes/new.txt\n+a new note\n*** End Patch\n")
            call = {"type": "custom_tool_call", "id": next_id("ctc"), "call_id": next_id("call"),
                    "name": "apply_patch", "input": patch}
            self.sse([
                ("response.created", {"type": "response.created", "response": {"id": resp_id}}),
                ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": call}),
                ("response.completed", {"type": "response.completed", "response": {
                    "id": resp_id, "usage": {"input_tokens": 100, "input_tokens_details": None, "output_tokens": 10,
                                             "output_tokens_details": None, "total_tokens": 110}}}),
            ])
            return
        elif outputs:
            out = outputs[-1].get("output")
            text = "Tool finished: %s | %s" % (out if isinstance(out, str) else json.dumps(out), text)
        elif "[[mcp]]" in last_user:
            # codex offers MCP tools in a namespace of their server: the approver's one tool.
            call = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                    "name": "request_permission", "namespace": "mcp__approver",
                    "arguments": json.dumps({"tool_name": "Bash", "tool_input": {"command": "echo hi"}})}
            self.sse([
                ("response.created", {"type": "response.created", "response": {"id": resp_id}}),
                ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": call}),
                ("response.completed", {"type": "response.completed", "response": {
                    "id": resp_id, "usage": {"input_tokens": 100, "input_tokens_details": None, "output_tokens": 10,
                                             "output_tokens_details": None, "total_tokens": 110}}}),
            ])
            return
        self.sse([
            ("response.created", {"type": "response.created", "response": {"id": resp_id}}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": {
                "type": "message", "role": "assistant", "id": next_id("msg"),
                "content": [{"type": "output_text", "text": text}]}}),
            ("response.completed", {"type": "response.completed", "response": {
                "id": resp_id, "usage": {"input_tokens": 100, "input_tokens_details": None, "output_tokens": 10,
                                         "output_tokens_details": None, "total_tokens": 110}}}),
        ])


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
