"""Reads the service's standard output from stdin and writes it to a file with
the CLOCK_MONOTONIC time of each read: records of (8-byte time in ns, 4-byte
length, bytes). The service writes each generated piece to standard output
just before it hands the piece to the connection, so these stamps tell when
the generation thread produced a piece. It runs as its own process so that
the benchmark's client does not delay the reads.

usage: stdout_stamper.py OUT_FILE
"""

import os
import struct
import sys
import time


def main():
    with open(sys.argv[1], "wb", buffering=0) as out:
        while True:
            data = os.read(0, 1 << 16)
            now = time.monotonic_ns()
            if not data:
                return
            out.write(struct.pack("<qI", now, len(data)) + data)


if __name__ == "__main__":
    main()
