#!/usr/bin/python3
"""Reference Modbus TCP client for bench_modbus: one holding-register read after the other
from 127.0.0.1:PORT, unit 1, addresses 0..TAGS-1 in turn, for SECONDS.

Prints one line: "requests=<n> seconds=<elapsed> errors=<failed reads>".
"""
import argparse
import logging
import time

from pymodbus.client import ModbusTcpClient


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tags", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    client = ModbusTcpClient("127.0.0.1", port=args.port)
    if not client.connect():
        print("requests=0 seconds=0 errors=1", flush=True)
        return
    requests = errors = 0
    start = time.perf_counter()
    while time.perf_counter() - start < args.seconds:
        reply = client.read_holding_registers(requests % args.tags, 1, slave=1)
        if reply.isError():
            errors += 1
        requests += 1
    elapsed = time.perf_counter() - start
    client.close()
    print(f"requests={requests} seconds={elapsed:.6f} errors={errors}", flush=True)


if __name__ == "__main__":
    main()
