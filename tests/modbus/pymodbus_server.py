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
request of it that the server handled; with --print-reads every holding register a client
reads is printed with the value it was given: "READ <unit> <address> <value>". A line
"set <unit> <address> <value>" on standard input changes a holding register from the
server's side, printed in turn among the others as "SET <unit> <address> <value>".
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
    """Holding registers whose writes (and reads, with print_reads) are printed."""

    def __init__(self, number, address, values, print_reads=False):
        super().__init__(address, values)
        self.number = number
        self.print_reads = print_reads

    def getValues(self, address, count=1):
        values = super().getValues(address, count)
        if self.print_reads:
            for offset, value in enumerate(values):
                print(f"READ {self.number} {address + offset} {value}", flush=True)
        return values

    def set_from_server(self, address, value):
        ModbusSequentialDataBlock.setValues(self, address, [value])
        print(f"SET {self.number} {address} {value}", flush=True)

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


def unit(number, print_writes, print_reads=False):
    flip = number == 2
    holding = [number * 1000 + a for a in range(SIZE)]
    holding[SIZE - 1] = 65535
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(a % 2) ^ flip for a in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [((a + 1) % 2) ^ flip for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [number * 100 + a for a in range(SIZE)]),
        hr=PrintedBlock(number, 0, holding, print_reads) if print_writes or print_reads
        else ModbusSequentialDataBlock(0, holding),
        zero_mode=True,
    )


def exit_with_parent(loop, units):
    """Takes the "set" lines of standard input until it closes, then ends the server."""
    for line in sys.stdin:
        words = line.split()
        if len(words) == 4 and words[0] == "set" and int(words[1]) in units:
            block = units[int(words[1])].store["h"]
            if isinstance(block, PrintedBlock):
                loop.call_soon_threadsafe(block.set_from_server, int(words[2]), int(words[3]))
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--print-writes", action="store_true")
    parser.add_argument("--print-closes", action="store_true")
    parser.add_argument("--print-reads", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    units = {n: unit(n, args.print_writes, args.print_reads) for n in (1, 2)}
    threading.Thread(target=exit_with_parent, args=(asyncio.get_running_loop(), units), daemon=True).start()
    context = ModbusServerContext(slaves=units, single=False)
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
