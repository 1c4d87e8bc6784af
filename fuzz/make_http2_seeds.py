#!/usr/bin/python3
"""Makes the session seeds of fuzz/http2.cpp: what a server sends to a client that has opened
stream 1, built with python3-hyperframe and python3-hpack (Debian packages; run with Debian's
interpreter). The header-block seeds beside them are kept as they are. The fuzz target also reads
these files as header blocks, which fail early and cost nothing.
Run from anywhere: /usr/bin/python3 fuzz/make_http2_seeds.py"""
import os

from hpack import Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "corpus", "http2")

class RawFrame:
    def __init__(self, raw):
        self.raw = raw

    def serialize(self):
        return self.raw


# An extension frame of type 0xFA, written by hand: hyperframe leaves its length at 0.
UNKNOWN_FRAME = RawFrame(bytes([0, 0, 7, 0xFA, 0, 0, 0, 0, 0]) + b"unknown")

encoder = Encoder()  # one server encoder per seed file, so the dynamic table carries over


def block(fields):
    return encoder.encode(fields)


def settings(**values):
    return SettingsFrame(0, settings={getattr(SettingsFrame, k): v for k, v in values.items()})


def response(stream, end=False, extra=()):
    flags = ["END_HEADERS"] + (["END_STREAM"] if end else [])
    fields = [(":status", "200"), ("content-type", "text/plain")] + list(extra)
    return HeadersFrame(stream, data=block(fields), flags=flags)


def seeds():
    global encoder
    out = {}

    encoder = Encoder()
    out["session-response"] = [
        settings(MAX_FRAME_SIZE=20000, HEADER_TABLE_SIZE=256, INITIAL_WINDOW_SIZE=100000, ENABLE_PUSH=0),
        SettingsFrame(0, flags=["ACK"]),
        response(1, extra=[("x-trace", "abc"), ("set-cookie", "a=b")]),
        DataFrame(1, data=b"padded", flags=["PADDED"], pad_length=10),
        PingFrame(0, opaque_data=b"12345678"),
        WindowUpdateFrame(0, window_increment=1000),
        WindowUpdateFrame(1, window_increment=1000),
        DataFrame(1, data=b"end", flags=["END_STREAM"]),
    ]

    encoder = Encoder()
    raw = block([(":status", "200"), ("x-long", "v" * 300), ("x-other", "w" * 100)])
    pieces = [raw[i:i + 100] for i in range(0, len(raw), 100)]
    frames = [settings(), HeadersFrame(1, data=pieces[0])]
    for i, piece in enumerate(pieces[1:]):
        frames.append(ContinuationFrame(1, data=piece, flags=["END_HEADERS"] if i == len(pieces) - 2 else []))
    frames.append(DataFrame(1, data=b"body", flags=["END_STREAM"]))
    out["session-continuation"] = frames

    encoder = Encoder()
    out["session-push"] = [
        settings(),
        PushPromiseFrame(1, promised_stream_id=2, flags=["END_HEADERS"],
                         data=block([(":method", "GET"), (":scheme", "https"), (":authority", "example.test"),
                                     (":path", "/pushed")])),
        response(2),
        DataFrame(2, data=b"pushed", flags=["END_STREAM"]),
        response(1, end=True),
    ]

    encoder = Encoder()
    out["session-reset-goaway"] = [
        settings(MAX_CONCURRENT_STREAMS=1),
        PriorityFrame(1, depends_on=0, stream_weight=16),
        UNKNOWN_FRAME,
        RstStreamFrame(1, error_code=8),
        GoAwayFrame(0, last_stream_id=1, error_code=2, additional_data=b"bye"),
    ]

    encoder = Encoder()
    out["session-windows"] = [settings(), response(1)] + [DataFrame(1, data=bytes(1000)) for _ in range(34)] + [
        HeadersFrame(1, data=block([("grpc-status", "0")]), flags=["END_HEADERS", "END_STREAM"])]

    encoder = Encoder()
    out["session-graceful-goaway"] = [
        settings(), response(1),
        GoAwayFrame(0, last_stream_id=1, error_code=0),
        DataFrame(1, data=b"after", flags=["END_STREAM"]),
    ]
    return out


def main():
    for name, frames in seeds().items():
        with open(os.path.join(SEEDS, name), "wb") as f:
            f.write(b"".join(frame.serialize() for frame in frames))


if __name__ == "__main__":
    main()
