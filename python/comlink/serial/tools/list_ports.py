"""The serial ports of this machine, as pyserial's serial.tools.list_ports
gives them: comports() is a list of ListPortInfo (device, name,
description, hwid, vid, pid, serial_number, manufacturer, product, ...),
from comlink.list_ports().

    python3 -m comlink.serial.tools.list_ports [-v] [REGEXP]
"""
import argparse
import os
import re
import sys

import comlink

__all__ = ["ListPortInfo", "comports", "grep", "main"]

_FIELDS = ("device", "name", "description", "hwid", "vid", "pid", "serial_number", "location",
           "manufacturer", "product", "interface")


class ListPortInfo:
    """One port. Also unpacks as (device, description, hwid)."""

    def __init__(self, device, skip_link_detection=False):
        self.device = device
        self.name = os.path.basename(device)
        self.description = "n/a"
        self.hwid = "n/a"
        self.vid = self.pid = self.serial_number = self.location = None
        self.manufacturer = self.product = self.interface = None
        self.by_id = None
        if not skip_link_detection and device and os.path.islink(device):
            self.hwid = "LINK=%s" % os.path.realpath(device)

    @classmethod
    def _of(cls, port):
        info = cls(getattr(port, "device"), skip_link_detection=True)
        for field in _FIELDS + ("by_id",):
            value = getattr(port, field, None)
            if value is not None:
                setattr(info, field, value)
        if not info.name:
            info.name = os.path.basename(info.device)
        return info

    def usb_description(self):
        if self.interface is not None:
            return "%s - %s" % (self.product, self.interface)
        if self.product is not None:
            return self.product
        return self.name

    def usb_info(self):
        return "USB VID:PID=%04X:%04X%s%s" % (
            self.vid or 0, self.pid or 0,
            " SER=%s" % self.serial_number if self.serial_number is not None else "",
            " LOCATION=%s" % self.location if self.location is not None else "")

    def apply_usb_info(self):
        self.description = self.usb_description()
        self.hwid = self.usb_info()

    def _key(self):
        # ttyS10 after ttyS9: runs of digits compare as numbers.
        return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", self.device)]

    def __eq__(self, other):
        return isinstance(other, ListPortInfo) and self.device == other.device

    def __hash__(self):
        return hash(self.device)

    def __lt__(self, other):
        if not isinstance(other, ListPortInfo):
            return NotImplemented
        return self._key() < other._key()

    def __str__(self):
        return "%s - %s" % (self.device, self.description)

    def __repr__(self):
        return "ListPortInfo(%r)" % (self.device,)

    def __getitem__(self, index):
        return (self.device, self.description, self.hwid)[index]

    def __iter__(self):
        return iter((self.device, self.description, self.hwid))

    def __len__(self):
        return 3


def comports(include_links=False):
    """Every serial port as a ListPortInfo; with include_links also the
    stable /dev/serial/by-id/ names, as ports of their own."""
    list_ports = getattr(comlink, "list_ports", None)
    if list_ports is None:
        raise OSError("this comlink has no list_ports()")
    ports = [ListPortInfo._of(p) for p in list_ports()]
    if include_links:
        links = []
        for p in ports:
            by_id = p.by_id
            if by_id and by_id != p.device:
                link = ListPortInfo._of(p)
                link.device = by_id
                link.name = os.path.basename(by_id)
                link.hwid = "%s LINK=%s" % (p.hwid, p.device)
                links.append(link)
        ports += links
    return ports


def grep(regexp, include_links=False):
    """The ports whose device, description or hwid match regexp."""
    r = re.compile(regexp, re.I)
    for info in comports(include_links):
        if r.search(info.device) or r.search(info.description) or r.search(info.hwid):
            yield info


def main(argv=None):
    ap = argparse.ArgumentParser(description="Serial port enumeration")
    ap.add_argument("regexp", nargs="?", help="only the ports that match")
    ap.add_argument("-v", "--verbose", action="store_true", help="description and hardware id")
    ap.add_argument("-q", "--quiet", action="store_true", help="no count at the end")
    ap.add_argument("-n", type=int, help="only the Nth port (from 1)")
    ap.add_argument("-s", "--include-links", action="store_true",
                    help="the by-id links too")
    a = ap.parse_args(argv)
    found = sorted(grep(a.regexp, a.include_links) if a.regexp else comports(a.include_links))
    for n, info in enumerate(found, 1):
        if a.n is None or a.n == n:
            sys.stdout.write("%-20s\n" % info.device)
            if a.verbose:
                sys.stdout.write("    desc: %s\n    hwid: %s\n" % (info.description, info.hwid))
    if not a.quiet:
        sys.stderr.write("%d ports found\n" % len(found) if found else "no ports found\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
