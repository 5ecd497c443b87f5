"""pyserial's serial.tools over comlink: list_ports."""
