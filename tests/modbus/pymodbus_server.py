#!/usr/bin/python3
"""Modbus TCP server for the tests, on the given port of 127.0.0.1 (or of --host).

Units 1 and 2 serve 100 entries in each table, with values that tell the unit, the table
and the address apart:
  discrete inputs  unit 1: address % 2        unit 2: the opposite
  coils            unit 1: (address + 1) % 2  unit 2: the opposite
  input registers  unit u: u * 100 + address
  holding regs     unit u: u * 1000 + address, and 65535 at address 99
Prints "READY" on standard output once it listens; exits when its standard input closes,
so that it never outlives the test that started it. With --print-writes every value written
to a holding register is printed as it is stored: "WRITE <unit> <address> <value>"; with
--print-closes "CLOSED" is printed when a client's connection has ended, after the last
request of it that the server handled.
"""
import argparse
import asyncio
import logging
import os
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer

SIZE = 100


class PrintedBlock(ModbusSequentialDataBlock):
    """Holding registers whose writes are printed."""

    def __init__(self, number, address, values):
        super().__init__(address, values)
        self.number = number

    def setValues(self, address, values):
        super().setValues(address, values)
        values = values if isinstance(values, list) else [values]
        for offset, value in enumerate(values):
            print(f"WRITE {self.number} {address + offset} {value}", flush=True)


class ClosePrintingHandler(ModbusConnectedRequestHandler):
    """A client session that says when it has ended: the requests it did not handle by then
    are never handled."""

    def connection_lost(self, call_exc):
        super().connection_lost(call_exc)
        print("CLOSED", flush=True)


def unit(number, print_writes):
    flip = number == 2
    holding = [number * 1000 + a for a in range(SIZE)]
    holding[SIZE - 1] = 65535
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(a % 2) ^ flip for a in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [((a + 1) % 2) ^ flip for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [number * 100 + a for a in range(SIZE)]),
        hr=PrintedBlock(number, 0, holding) if print_writes else ModbusSequentialDataBlock(0, holding),
        zero_mode=True,
    )


def exit_with_parent():
    sys.stdin.read()
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--print-writes", action="store_true")
    parser.add_argument("--print-closes", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    context = ModbusServerContext(slaves={1: unit(1, args.print_writes), 2: unit(2, args.print_writes)}, single=False)
    handler = ClosePrintingHandler if args.print_closes else None
    server = ModbusTcpServer(context, address=(args.host, args.port), handler=handler, allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("READY", flush=True)
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
