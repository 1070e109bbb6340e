#!/usr/bin/python3
"""The local test service behind the client's service API (a test tool, not a product).

HTTPS with JSON over HTTP/2 (Hypercorn, an ASGI app): sign-in, renewal, hosts,
capabilities, network configuration, connection offer and saved devices, with the reply
keys the client reads. Tests script it per request over a plain-HTTP admin listener on
127.0.0.1 (POST /rules, /config, /reset, /expire; GET /requests): wrong password, expired
token, 401 then refresh, slow replies, a 2xx whose stream is reset mid-body, a connection
closed before any reply, malformed JSON, a 3xx, a body without a Content-Length. Every API request is recorded with its
headers. "/connect" hands the client's offer to the local test host over its control
socket and returns the host's answer.

  api_service.py --cert server.pem --key server.key --bind 127.0.0.1:443 \
      --h1-bind 127.0.0.1:8443 --admin 127.0.0.1:8080 [--turn URL --turn-user U
      --turn-credential C] [--host-control PATH] [--ready FILE]

--h1-bind serves the same API over TLS offering only HTTP/1.1 (a server that does not
speak HTTP/2). --ready names a file written once every listener is up.
"""
import argparse
import asyncio
import copy
import json
import signal
import sys
import urllib.parse
from datetime import datetime, timedelta, timezone

from hypercorn.asyncio import serve
from hypercorn.config import Config
from hypercorn.events import Closed
from hypercorn.protocol import http_stream

DEFAULT_USERS = {"user@example.com": "correct horse battery"}
DEFAULT_HOSTS = [
    {"id": "host-1", "name": "Studio", "os_name": "Windows", "os_version": "11",
     "agent_version": "0.1.5", "is_owner": True, "can_connect": True,
     "agent_alive_at": "2026-12-13T10:00:00Z"},
    {"id": "host two", "name": "Shared", "os_version": "10", "is_owner": False,
     "can_connect": False},
]


class State:
    def __init__(self, ice_servers, host_control):
        self.default_ice = ice_servers
        self.default_control = host_control
        self.reset()

    def reset(self):
        self.users = dict(DEFAULT_USERS)
        self.hosts = copy.deepcopy(DEFAULT_HOSTS)
        self.ice_servers = copy.deepcopy(self.default_ice)
        self.host_control = self.default_control
        self.access = set()
        self.refresh = set()
        self.counter = 0
        self.rules = []
        self.requests = []

    def issue(self):
        self.counter += 1
        access = "access-%d" % self.counter
        refresh = "refresh-%d" % self.counter
        self.access.add(access)
        self.refresh.add(refresh)
        expires = datetime.now(timezone.utc) + timedelta(hours=1)
        return {"access_token": access, "refresh_token": refresh,
                "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
                "user": {"display_name": "Test User", "handle": "tester"}}

    def take_rule(self, method, path):
        for rule in self.rules:
            if rule.get("method", method) != method:
                continue
            if not path.startswith(rule.get("path", "")):
                continue
            times = rule.get("times", 1)
            if times == 0:
                continue
            if times > 0:
                rule["times"] = times - 1
            return rule.get("action", {})
        return None


STATE = None


# Two actions no ASGI message can express: resetting the HTTP/2 stream after a partial
# body, and closing the connection before any reply.
_original_app_send = http_stream.HTTPStream.app_send


async def _app_send(self, message):
    kind = message.get("type") if message is not None else None
    if kind == "zv.reset_stream":
        protocol = self.send.__self__
        if hasattr(protocol, "connection"):  # HTTP/2
            for _ in range(200):
                buffer = protocol.stream_buffers.get(self.stream_id)
                if buffer is None or not buffer.buffer:
                    break
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.05)
            try:
                protocol.connection.reset_stream(self.stream_id, error_code=2)
                await protocol._flush()
            except Exception as e:  # the stream may be gone already
                print("reset failed:", repr(e), file=sys.stderr)
        self.closed = True
        return
    if kind == "zv.close_connection":
        await self.send.__self__.send(Closed())
        self.closed = True
        return
    await _original_app_send(self, message)


http_stream.HTTPStream.app_send = _app_send


async def read_body(receive):
    body = b""
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            return body
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


async def reply(send, status, payload=None, raw=None, headers=(), length=True):
    data = raw.encode() if raw is not None else (
        b"" if payload is None else json.dumps(payload).encode())
    head = [(b"content-type", b"application/json")]
    if length:
        head.append((b"content-length", str(len(data)).encode()))
    head += [(k.encode(), v.encode()) for k, v in headers]
    await send({"type": "http.response.start", "status": status, "headers": head})
    await send({"type": "http.response.body", "body": data})


def error(code, message):
    return {"error": {"code": code, "message": message}}


async def run_action(action, send):
    """Plays a scripted reply; returns False when the default handling should answer."""
    if "delay_ms" in action:
        await asyncio.sleep(action["delay_ms"] / 1000.0)
    if action.get("close_connection"):
        await send({"type": "zv.close_connection"})
        return True
    if action.get("reset_after_headers"):
        await send({"type": "http.response.start", "status": action.get("status", 200),
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": b'{"access_tok', "more_body": True})
        await send({"type": "zv.reset_stream"})
        return True
    if "status" in action:
        await reply(send, action["status"], action.get("json"), action.get("raw"),
                    action.get("headers", ()), not action.get("no_content_length", False))
        return True
    return False


def host_name(host_id):
    """The name the host list gives the host (its id for a host not in the list)."""
    for host in STATE.hosts:
        if isinstance(host, dict) and host.get("id") == host_id:
            return str(host.get("name", host_id))
    return host_id


async def relay_offer(host_id, body):
    offer = body.get("webrtc") if isinstance(body.get("webrtc"), dict) else {}
    mode = body.get("session_mode", "desktop")
    if not STATE.host_control:
        return 409, error("host_offline", "The host is not connected.")
    try:
        reader, writer = await asyncio.open_unix_connection(STATE.host_control)
    except OSError:
        return 409, error("host_offline", "The host is not connected.")
    try:
        request = {"offer": offer.get("sdp", ""), "session_mode": mode,
                   "ice_servers": STATE.ice_servers}
        writer.write(json.dumps(request).encode() + b"\n")
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), timeout=30)
    except (OSError, asyncio.TimeoutError):
        return 502, error("host_control_unavailable", "The host did not answer.")
    finally:
        writer.close()
    try:
        answer = json.loads(line)
    except ValueError:
        return 502, error("host_control_unavailable", "The host answered nonsense.")
    if "answer" in answer:
        # The client's transport reads the description under "answer"; the flat
        # "type"/"sdp" pair stays for the API tests that read it there.
        description = {"type": "answer", "sdp": answer["answer"]}
        return 200, {"webrtc": dict(description, answer=description),
                     "host_name": host_name(host_id), "session_mode": mode, "ticket": "ticket-1"}
    return 502, error("host_control_unavailable", str(answer.get("error", "")))


async def api(scope, receive, send):
    method = scope["method"]
    raw_path = scope["raw_path"].decode("latin-1")
    query = scope["query_string"].decode("latin-1")
    body = await read_body(receive)
    STATE.requests.append({
        "method": method, "raw_path": raw_path, "query": query,
        "http_version": scope["http_version"],
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]],
        "body": body.decode("utf-8", "replace"),
    })
    action = STATE.take_rule(method, raw_path)
    if action is not None and await run_action(action, send):
        return
    try:
        document = json.loads(body) if body else {}
    except ValueError:
        document = {}
    if not isinstance(document, dict):
        document = {}

    if raw_path == "/v1/native-auth/login" and method == "POST":
        if STATE.users.get(document.get("email")) == document.get("password"):
            return await reply(send, 200, STATE.issue())
        return await reply(send, 401, error("invalid_credentials",
                                            "The email or password is not correct."))
    if raw_path == "/v1/native-auth/refresh" and method == "POST":
        token = document.get("refresh_token")
        if token in STATE.refresh:
            STATE.refresh.discard(token)
            return await reply(send, 200, STATE.issue())
        return await reply(send, 401, error("invalid_refresh_token", "The session has expired."))

    headers = dict((k.decode("latin-1"), v.decode("latin-1")) for k, v in scope["headers"])
    bearer = headers.get("authorization", "")
    if not bearer.startswith("Bearer ") or bearer[7:] not in STATE.access:
        return await reply(send, 401, error("unauthorized", "The access token is not valid."))

    parts = raw_path.split("/")
    if raw_path == "/v1/hosts" and method == "GET":
        return await reply(send, 200, {"hosts": STATE.hosts})
    if raw_path == "/v1/network/config" and method == "GET":
        host_id = urllib.parse.unquote(urllib.parse.parse_qs(query).get("host_id", [""])[0])
        return await reply(send, 200, {"ice_servers": STATE.ice_servers, "host_id": host_id})
    if len(parts) == 5 and parts[1:3] == ["v1", "hosts"]:
        host_id = urllib.parse.unquote(parts[3])
        if parts[4] == "capabilities" and method == "GET":
            return await reply(send, 200, {"version": 1, "desktop": True, "applications": True,
                                           "host_id": host_id})
        if parts[4] == "saved" and method == "PUT":
            return await reply(send, 200, {"saved": True, "host_id": host_id})
        if parts[4] == "connect" and method == "POST":
            status, payload = await relay_offer(host_id, document)
            return await reply(send, status, payload)
    return await reply(send, 404, error("not_found", "No such endpoint."))


async def admin(scope, receive, send):
    method, path = scope["method"], scope["path"]
    body = await read_body(receive)
    document = json.loads(body) if body else {}
    if path == "/requests" and method == "GET":
        return await reply(send, 200, {"requests": STATE.requests})
    if path == "/reset" and method == "POST":
        STATE.reset()
    elif path == "/rules" and method == "POST":
        STATE.rules.extend(document.get("rules", []))
    elif path == "/config" and method == "POST":
        for key in ("users", "hosts", "ice_servers", "host_control"):
            if key in document:
                setattr(STATE, key, document[key])
    elif path == "/expire" and method == "POST":
        STATE.access.clear()
    else:
        return await reply(send, 404, {"error": "no such admin path"})
    await reply(send, 200, {"ok": True})


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] != "http":
        return
    if scope["scheme"] == "https":
        await api(scope, receive, send)
    else:
        await admin(scope, receive, send)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1:443")
    parser.add_argument("--h1-bind")
    parser.add_argument("--admin", default="127.0.0.1:8080")
    parser.add_argument("--turn", action="append", default=[])
    parser.add_argument("--turn-user", default="")
    parser.add_argument("--turn-credential", default="")
    parser.add_argument("--host-control")
    parser.add_argument("--ready")
    args = parser.parse_args()

    global STATE
    ice = [{"urls": args.turn, "username": args.turn_user,
            "credential": args.turn_credential}] if args.turn else []
    STATE = State(ice, args.host_control)

    main_config = Config()
    main_config.certfile, main_config.keyfile = args.cert, args.key
    main_config.bind = [args.bind]
    main_config.insecure_bind = [args.admin]
    main_config.keep_alive_timeout = 30
    main_config.accesslog = None
    configs = [main_config]
    if args.h1_bind:
        h1 = Config()
        h1.certfile, h1.keyfile = args.cert, args.key
        h1.bind = [args.h1_bind]
        h1.alpn_protocols = ["http/1.1"]
        configs.append(h1)

    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    async def run():
        servers = [asyncio.ensure_future(serve(app, c, shutdown_trigger=stop.wait))
                   for c in configs]
        if args.ready:
            # Up once every listener accepts a connection.
            for target in [args.bind, args.admin] + ([args.h1_bind] if args.h1_bind else []):
                host, port = target.rsplit(":", 1)
                for _ in range(500):
                    try:
                        _, w = await asyncio.open_connection(host, int(port))
                        w.close()
                        break
                    except OSError:
                        await asyncio.sleep(0.01)
            with open(args.ready, "w") as f:
                f.write("ready\n")
        await asyncio.gather(*servers)

    loop.run_until_complete(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
