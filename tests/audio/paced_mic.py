#!/usr/bin/python3
"""A microphone that speaks at the pace of a real one.

PulseAudio's pipe source reads its fifo as fast as it is written, so this
writes 16 kHz mono 16-bit samples into it in 20 ms blocks on the clock:
silence while nothing is queued, else the queued speech. What nobody reads
is dropped, as a real microphone's sound is when nobody records: the fifo
holds at most half a second, and a block that does not fit pushes the
oldest unread sound out, so a recording never starts with a backlog. Each
line read on
standard input names a raw file (s16le, 16 kHz, mono) to speak next; once its
last block is written, "spoken <path>" is printed on standard output. Ends at
the end of its input or on SIGTERM.

Usage: paced_mic.py FIFO
"""
import collections
import errno
import fcntl
import os
import signal
import sys
import threading
import time

RATE = 16000
BLOCK = RATE // 50  # 20 ms
BLOCK_BYTES = BLOCK * 2
SILENCE = bytes(BLOCK_BYTES)
FIFO_BYTES = 16384  # about half a second
MAX_CATCH_UP = 50  # blocks written at once after this process was held up


def write_block(fd, block):
    """Writes one block whole, dropping the oldest unread sound to make room."""
    while block:
        try:
            n = os.write(fd, block)
            block = block[n:]
        except BlockingIOError:
            try:
                os.read(fd, len(block))
            except BlockingIOError:
                time.sleep(0.001)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    queue = collections.deque()
    lock = threading.Lock()
    done = threading.Event()

    def read_requests():
        for line in sys.stdin:
            path = line.strip()
            if not path:
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as e:
                print(f"unreadable {path}: {e}", flush=True)
                continue
            data += bytes(-len(data) % BLOCK_BYTES)
            with lock:
                queue.append((path, memoryview(data)))
        done.set()

    threading.Thread(target=read_requests, daemon=True).start()
    # O_RDWR: the open does not wait for the reader, and a reader that
    # restarts never makes a write fail with EPIPE.
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
    try:
        fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), FIFO_BYTES)
    except OSError as e:
        if e.errno != errno.EPERM:
            raise
    start = time.monotonic()
    written = 0
    while not done.is_set():
        due = int((time.monotonic() - start) * 50)
        written = max(written, due - MAX_CATCH_UP)
        while written < due:
            with lock:
                block, finished = SILENCE, None
                if queue:
                    path, data = queue[0]
                    block = data[:BLOCK_BYTES]
                    if len(data) <= BLOCK_BYTES:
                        queue.popleft()
                        finished = path
                    else:
                        queue[0] = (path, data[BLOCK_BYTES:])
            write_block(fd, bytes(block))
            written += 1
            if finished:
                print(f"spoken {finished}", flush=True)
        time.sleep(0.005)
    return 0


if __name__ == "__main__":
    sys.exit(main())
