{ comlink_c: the comlink C interface for Free Pascal and Delphi, one for one
  with comlink_c.h (see comlink_c(3) for each function's contract).

    uses comlink_c;
    var port: Pointer;
    begin
      port := comlink_serial_create;
      if comlink_serial_set_port_name(port, '/dev/ttyUSB0') = 0 then Halt(1);
      if comlink_serial_initialize(port) = 0 then
        WriteLn(comlink_error_text(comlink_last_error(comlink_serial_com(port))));
    end.

  On Windows every function is stdcall in comlink_c.dll; elsewhere cdecl in
  libcomlink_c. Handles are Pointers; counts of the classes are Words, the
  others NativeUInt (size_t). }
unit comlink_c;

{$IFDEF FPC}
{$MODE objfpc}
{$ENDIF}

interface

{$IFDEF FPC}
uses ctypes;
{$ENDIF}

const
{$IFDEF MSWINDOWS}
  lib = 'comlink_c.dll';
{$ELSE}
  lib = 'comlink_c';
{$ENDIF}
  { The version of this unit, as comlink_c.h's macros. }
  COMLINK_VERSION_MAJOR = 0;
  COMLINK_VERSION_MINOR = 2;
  COMLINK_VERSION_PATCH = 0;
  COMLINK_VERSION_STRING = '0.2.0';
  { A handle that is none (a pipe end, a closed port). }
  COMLINK_NO_HANDLE = Pointer(-1);
  COMLINK_OK = 0;
  COMLINK_NOT_FOUND = 1;
  COMLINK_BUSY = 2;
  COMLINK_ACCESS_DENIED = 3;
  COMLINK_REFUSED = 4;
  COMLINK_RESET = 5;
  COMLINK_TIMED_OUT = 6;
  COMLINK_UNREACHABLE = 7;
  COMLINK_NAME_NOT_FOUND = 8;
  COMLINK_BAD_SETTING = 9;
  COMLINK_NAME_TOO_LONG = 10;
  COMLINK_NOT_OPEN = 11;
  COMLINK_ABORTED = 12;
  COMLINK_ENDED = 13;
  COMLINK_ADDRESS_IN_USE = 14;
  COMLINK_NOT_A_PORT = 15;
  COMLINK_NO_MEMORY = 16;
  COMLINK_BAD_ARGUMENT = 17;
  COMLINK_FAILED = 99;
  COMLINK_FLOW_NONE = 0;
  COMLINK_FLOW_RTSCTS = 1;
  COMLINK_FLOW_XONXOFF = 2;
  COMLINK_CTS = 1;
  COMLINK_DSR = 2;
  COMLINK_RI = 4;
  COMLINK_DCD = 8;

type
{$IFDEF FPC}
  TCLong = clong;
{$ELSE}
  TCLong = LongInt;  { Delphi: Windows, where C's long is 32 bits }
{$ENDIF}
  PLongWord = ^LongWord;
  { One serial port of the machine (comlink_ports); strings never nil. }
  TComlinkPort = record
    name, by_id, description, manufacturer, product, serial_number: PAnsiChar;
    usb_vid, usb_pid: LongInt;  { -1 when not a USB port }
  end;
  PComlinkPort = ^TComlinkPort;
  PPComlinkPort = ^PComlinkPort;

function comlink_last_error(c: Pointer): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_last_os_error(c: Pointer): TCLong; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_error_text(code: LongInt): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_version: PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_destroy(c: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_bytes_ready(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_buffer_byte(c: Pointer; byte: Byte); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_buffer_bytes(c: Pointer; data: PByte; count: Word); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_carrier(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_clear_outbound(c: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_clear_inbound(c: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_read_byte(c: Pointer): Byte; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_read_bytes(c: Pointer; data: PByte; count: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_send_byte(c: Pointer; byte: Byte); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_send_bytes(c: Pointer; data: PByte; count: Word); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_unbuffer_bytes(c: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_get_abort(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_set_abort(c: Pointer; abort: Word); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_get_inbound_count(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_get_outbound_count(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_send(c: Pointer; data: PByte; count: NativeUInt): NativeUInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_buffer(c: Pointer; data: PByte; count: NativeUInt): NativeUInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_read(c: Pointer; data: PByte; count: NativeUInt): NativeUInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_wait_input(c: Pointer; ms: LongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_wait(channels: PPointer; count: NativeUInt; ready: PByte; timeout_ms: TCLong): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_drain(c: Pointer; ms: LongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_output_waiting(c: Pointer): TCLong; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_input_waiting(c: Pointer): TCLong; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_ports(list: PPComlinkPort): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_ports_free(list: PComlinkPort); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_break(s: Pointer; ms: LongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_break(s: Pointer; on_: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_create: Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_serial_destroy(s: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_com(s: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_initialize(s: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_parameters(s: Pointer; baud: LongWord; data_bits: Word; parity: Byte; stop_bits: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_dtr(s: Pointer; level: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_rts(s: Pointer; level: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_flow(s: Pointer; flow: LongInt): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_modem_lines(s: Pointer; lines: PLongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_port_name(s: Pointer; name: PAnsiChar): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_port_name(s: Pointer): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_baud(s: Pointer; baud: LongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_baud(s: Pointer): LongWord; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_data_bits(s: Pointer; bits: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_data_bits(s: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_stop_bits(s: Pointer; bits: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_stop_bits(s: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_set_parity(s: Pointer; parity: Byte): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_parity(s: Pointer): Byte; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_serial_get_port_handle(s: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_create: Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_tcpip_destroy(t: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_com(t: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_initialize(t: Pointer; port: Word; socket: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_connect_server(t: Pointer; host: PAnsiChar; port: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_wait_client(t: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_tcpip_close_port(t: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_peer_address(t: Pointer): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_peer_name(t: Pointer): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_local_address(t: Pointer): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_local_ip(t: Pointer): LongWord; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_data_socket(t: Pointer): LongWord; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_tcpip_set_data_socket(t: Pointer; socket: LongWord); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_listen_socket(t: Pointer): LongWord; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_tcpip_set_listen_socket(t: Pointer; socket: LongWord); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_get_connection_lost(t: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_connect(t: Pointer; host: PAnsiChar; port: Word; ms: LongWord): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_listen(t: Pointer; address: PAnsiChar; port: Word): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_bound_port(t: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_peer_text(t: Pointer; buf: PAnsiChar; size: NativeUInt): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_tcpip_local_text(t: Pointer; buf: PAnsiChar; size: NativeUInt): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_create: Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_pipe_destroy(p: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_com(p: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_initialize(p: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_connect_server(p: Pointer; read_handle: Pointer; write_handle: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_get_peer_read_handle(p: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_pipe_set_peer_read_handle(p: Pointer; h: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_get_peer_write_handle(p: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_pipe_set_peer_write_handle(p: Pointer; h: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_get_read_handle(p: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_pipe_set_read_handle(p: Pointer; h: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_pipe_get_write_handle(p: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_pipe_set_write_handle(p: Pointer; h: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_stdio_create: Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
procedure comlink_stdio_destroy(c: Pointer); {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_stdio_com(c: Pointer): Pointer; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;
function comlink_stdio_initialize(c: Pointer): Word; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external lib;

implementation

end.
