#!/usr/bin/python3
"""A pymodbus server for the Modbus tests.

usage: modbus_pyserver.py tcp PORT | rtu DEVICE | ascii DEVICE [unit=N]
                          [hr=ADDR:V,V,...] [ir=...] [co=...] [di=...]

Answers unit N (default 1) from its four tables (zero elsewhere), prints
READY once it serves, and one line "W fc addr v,v,..." for every write it
takes (fc 5/15 for coils, 6/16 for registers as pymodbus reports them).
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import (ModbusAsciiFramer, ModbusRtuFramer,
                                  ModbusSocketFramer)

logging.disable(logging.CRITICAL)


class LoggedBlock(ModbusSequentialDataBlock):
    """A block that reports every write on stdout."""

    def __init__(self, kind, values):
        super().__init__(0, values)
        self.kind = kind

    def setValues(self, address, values):  # noqa: N802 (pymodbus API)
        super().setValues(address, values)
        if not isinstance(values, list):
            values = [values]
        text = ",".join(str(int(v)) for v in values)
        print(f"W {self.kind} {address} {text}", flush=True)


def table(args, key):
    values = [0] * 65536
    for arg in args:
        if not arg.startswith(key + "="):
            continue
        addr, _, vals = arg[len(key) + 1:].partition(":")
        for i, v in enumerate(vals.split(",")):
            values[int(addr) + i] = int(v, 0)
    return values


def main():
    mode, where, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    unit = 1
    for arg in rest:
        if arg.startswith("unit="):
            unit = int(arg[5:])
    slave = ModbusSlaveContext(
        di=LoggedBlock("di", table(rest, "di")),
        co=LoggedBlock("co", table(rest, "co")),
        hr=LoggedBlock("hr", table(rest, "hr")),
        ir=LoggedBlock("ir", table(rest, "ir")),
        zero_mode=True)
    context = ModbusServerContext(slaves={unit: slave}, single=False)

    async def serve():
        if mode == "tcp":
            server = await StartAsyncTcpServer(
                context=context, address=("127.0.0.1", int(where)),
                framer=ModbusSocketFramer, defer_start=True)
            task = asyncio.create_task(server.serve_forever())
            await server.serving
            print("READY", flush=True)
            await task
        else:
            framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
            server = await StartAsyncSerialServer(
                context=context, port=where, framer=framer, baudrate=9600,
                bytesize=8, parity="N", stopbits=1, timeout=0.05,
                ignore_missing_slaves=True, defer_start=True)
            await server.start()
            print("READY", flush=True)
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
