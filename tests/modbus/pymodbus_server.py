#!/usr/bin/python3
"""Modbus TCP server for the tests, on the given port of 127.0.0.1 (or of --host).

Units 1 and 2 serve 100 entries in each table, with values that tell the unit, the table
and the address apart:
  discrete inputs  unit 1: address % 2        unit 2: the opposite
  coils            unit 1: (address + 1) % 2  unit 2: the opposite
  input registers  unit u: u * 100 + address
  holding regs     unit u: u * 1000 + address, and 65535 at address 99
Prints "READY" on standard output once it listens; exits when its standard input closes,
so that it never outlives the test that started it.
"""
import argparse
import asyncio
import logging
import os
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

SIZE = 100


def unit(number):
    flip = number == 2
    holding = [number * 1000 + a for a in range(SIZE)]
    holding[SIZE - 1] = 65535
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(a % 2) ^ flip for a in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [((a + 1) % 2) ^ flip for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [number * 100 + a for a in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, holding),
        zero_mode=True,
    )


def exit_with_parent():
    sys.stdin.read()
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    context = ModbusServerContext(slaves={1: unit(1), 2: unit(2)}, single=False)
    server = ModbusTcpServer(context, address=(args.host, args.port), allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("READY", flush=True)
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
