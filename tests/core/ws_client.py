#!/usr/bin/python3
"""A WebSocket client from outside our code (Debian's python3-websockets) against a ws listener.

Usage: ws_client.py MODE URL [HANDSHAKE_HEX]
  noproto    offers no subprotocol, and waits for the server's close
  otherproto offers only "other", and waits for the server's close
  text       offers "6007", reads the node's handshake, sends a text message, waits for the close
  handshake  offers "6007", sends HANDSHAKE_HEX (a link handshake message) as binary messages cut
             at odd places, reads the node's 106-byte handshake, then reads on until the close
Prints one line per step; "closed CODE REASON" last.
"""
import asyncio
import sys

import websockets


async def wait_close(ws):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 30)
    except websockets.ConnectionClosed as e:
        print("closed", e.code, e.reason, flush=True)


async def main():
    mode, url = sys.argv[1], sys.argv[2]
    protocols = {"noproto": None, "otherproto": ["other"]}.get(mode, ["6007"])
    async with websockets.connect(url, subprotocols=protocols, ping_interval=None,
                                  max_size=None) as ws:
        print("subprotocol", ws.subprotocol, flush=True)
        if mode == "text":
            first = await ws.recv()
            print("got", type(first).__name__, len(first), flush=True)
            await ws.send("not binary")
        elif mode == "handshake":
            message = bytes.fromhex(sys.argv[3])
            at = 0
            for size in (1, 5, 37, 63):  # 106 bytes in four binary messages
                await ws.send(message[at:at + size])
                at += size
            got = b""
            while len(got) < 106:
                part = await ws.recv()
                assert isinstance(part, bytes), "the node sent text"
                got += part
            print("handshake", got[:10].hex(), flush=True)
        await wait_close(ws)


asyncio.run(main())
