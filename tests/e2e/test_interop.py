"""A WebSocket client this project did not write (Debian's python3-websockets)
talks to the helper: it checks the upgrade and the framing itself."""

import asyncio
import json

import harness
from harness import HELPER_VERSION, check, hello_request


async def hello_exchange(origin=None):
    import websockets  # Debian's python3-websockets, imported here so the skip is clear

    async with websockets.connect(
            "ws://127.0.0.1:%d/" % harness.PORT, origin=origin, compression=None,
            ping_interval=None, close_timeout=2, open_timeout=harness.REPLY_TIMEOUT,
            max_size=1 << 20) as ws:
        first = hello_request()
        await ws.send(json.dumps(first))
        reply = await asyncio.wait_for(ws.recv(), harness.REPLY_TIMEOUT)
        check(isinstance(reply, str), "reply is not a text message: %r" % reply)
        hello = json.loads(reply)
        # A later request on the same connection, framed by the library too.
        probe = {"protocol_version": 2, "request_id": harness.new_request_id(),
                 "session_id": hello.get("result", {}).get("session_id"), "sequence": 1,
                 "command": "QV_E2E_PROBE", "payload": {}}
        await ws.send(json.dumps(probe))
        refused = json.loads(await asyncio.wait_for(ws.recv(), harness.REPLY_TIMEOUT))
        return first, hello, probe, refused


def websockets_client_hello(ctx):
    with ctx.start():
        first, hello, probe, refused = asyncio.run(hello_exchange())
        harness.check_hello_reply(hello, first)
        check(hello["result"]["helper_version"] == HELPER_VERSION, "helper_version in %r" % hello)
        check(hello["result"]["platform"] == "macos", "platform in %r" % hello)
        harness.expect_error(refused, probe["request_id"], "COMMAND_NOT_ALLOWED")


def websockets_client_with_panel_origin(ctx):
    # The panel's own origin is not a web origin and is served.
    with ctx.start():
        first, hello, _, _ = asyncio.run(hello_exchange(origin="uxp://com.example.talvern.panel"))
        harness.check_hello_reply(hello, first)


def websockets_client_with_web_origin_refused(ctx):
    import websockets

    with ctx.start():
        try:
            asyncio.run(hello_exchange(origin="https://example.com"))
        except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
                ConnectionError, EOFError) as e:
            check("101" not in str(e), "unexpected handshake failure: %r" % e)
            return
        raise harness.Failure("a web origin was served")


if __name__ == "__main__":
    harness.main({
        "websockets_client_hello": websockets_client_hello,
        "websockets_client_with_panel_origin": websockets_client_with_panel_origin,
        "websockets_client_with_web_origin_refused": websockets_client_with_web_origin_refused,
    })
