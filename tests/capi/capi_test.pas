{ The C interface from FreePascal through the comlink_c unit: data over
  TCP, a pty and a pipe pair, reasons and the version. Writes each failed
  check; exits 0 when all held. }
program capi_test;

uses BaseUnix, Sockets, SysUtils, comlink_c;

const
  NoHandle = COMLINK_NO_HANDLE;

function posix_openpt(flags: cint): cint; cdecl; external 'c';
function grantpt(fd: cint): cint; cdecl; external 'c';
function unlockpt(fd: cint): cint; cdecl; external 'c';
function ptsname(fd: cint): PChar; cdecl; external 'c';

const
  Size = 3000;

var
  failures: Integer = 0;
  sent, got: array[0..Size - 1] of Byte;

procedure Check(ok: Boolean; const what: string);
begin
  if not ok then
  begin
    Inc(failures);
    WriteLn(StdErr, 'FAILED: ', what);
  end;
end;

{ Polls a channel until n bytes came or five seconds passed. }
function ReadAll(c: Pointer; n: Integer): Boolean;
var
  have, pass: Integer;
begin
  have := 0;
  pass := 0;
  while (have < n) and (pass < 5000) do
  begin
    if comlink_bytes_ready(c) = 0 then
    begin
      Sleep(1);
      Inc(pass);
    end
    else
      have := have + comlink_read_bytes(c, @got[have], n - have);
  end;
  ReadAll := (have = n) and CompareMem(@sent[0], @got[0], n);
end;

procedure Tcp;
var
  server, client: Pointer;
  addr: TInetSockAddr;
  len: TSockLen;
  pass: Integer;
  accepted: Word;
begin
  server := comlink_tcpip_create;
  client := comlink_tcpip_create;
  Check(comlink_tcpip_initialize(server, 0, 0) = 1, 'tcp: listens');
  len := SizeOf(addr);
  fpgetsockname(comlink_tcpip_get_listen_socket(server), @addr, @len);
  Check(comlink_tcpip_connect_server(client, '127.0.0.1', NToHs(addr.sin_port)) = 1, 'tcp: connects');
  accepted := 0;
  pass := 0;
  while (accepted = 0) and (pass < 5000) do
  begin
    accepted := comlink_tcpip_wait_client(server);
    if accepted = 0 then Sleep(1);
    Inc(pass);
  end;
  Check(accepted <> 0, 'tcp: accepts');
  comlink_send_bytes(comlink_tcpip_com(client), @sent[0], Size);
  Check(ReadAll(comlink_tcpip_com(server), Size), 'tcp: client to server');
  comlink_buffer_bytes(comlink_tcpip_com(server), @sent[0], Size);
  comlink_unbuffer_bytes(comlink_tcpip_com(server));
  Check(ReadAll(comlink_tcpip_com(client), Size), 'tcp: server to client');
  Check(comlink_carrier(comlink_tcpip_com(client)) = 1, 'tcp: carrier');
  comlink_destroy(comlink_tcpip_com(client));
  comlink_destroy(comlink_tcpip_com(server));
end;

procedure Pty;
var
  master, n, have, pass: cint;
  port, c: Pointer;
  ready: pollfd;
begin
  master := posix_openpt(O_RDWR or O_NOCTTY);
  Check((master >= 0) and (grantpt(master) = 0) and (unlockpt(master) = 0), 'pty: opens');
  port := comlink_serial_create;
  c := comlink_serial_com(port);
  Check(comlink_serial_set_port_name(port, ptsname(master)) = 1, 'pty: name');
  Check(comlink_serial_initialize(port) = 1, 'pty: port opens');
  Check(fpWrite(master, sent[0], 2000) = 2000, 'pty: master writes');
  Check(ReadAll(c, 2000), 'pty: master to port');
  comlink_send_bytes(c, @sent[0], 2000);
  have := 0;
  pass := 0;
  FillChar(got, SizeOf(got), 0);
  while (have < 2000) and (pass < 100) do
  begin
    ready.fd := master;
    ready.events := POLLIN;
    n := 0;
    if fpPoll(@ready, 1, 100) > 0 then n := fpRead(master, got[have], 2000 - have);
    if n > 0 then have := have + n else Inc(pass);
  end;
  Check((have = 2000) and CompareMem(@sent[0], @got[0], 2000), 'pty: port to master');
  comlink_destroy(c);
  fpClose(master);
end;

procedure Pipes;
var
  a, b: Pointer;
begin
  a := comlink_pipe_create;
  b := comlink_pipe_create;
  Check(comlink_pipe_initialize(a) = 1, 'pipe: creates');
  Check(comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
    comlink_pipe_get_peer_write_handle(a)) = 1, 'pipe: adopts');
  comlink_send_bytes(comlink_pipe_com(a), @sent[0], Size);
  Check(ReadAll(comlink_pipe_com(b), Size), 'pipe: a to b');
  comlink_send_bytes(comlink_pipe_com(b), @sent[0], Size);
  Check(ReadAll(comlink_pipe_com(a), Size), 'pipe: b to a');
  comlink_pipe_set_read_handle(b, NoHandle);  { a owns them }
  comlink_pipe_set_write_handle(b, NoHandle);
  comlink_destroy(comlink_pipe_com(b));
  comlink_destroy(comlink_pipe_com(a));
end;

{ The additions: reasons, counts past 16 bits, a connect with a limit. }
procedure Reasons;
var
  port, t: Pointer;
  big: array of Byte;
begin
  port := comlink_serial_create;
  Check(comlink_serial_set_port_name(port, '/dev/no-such-port') = 1, 'reasons: name');
  Check(comlink_serial_initialize(port) = 0, 'reasons: no such port');
  Check(comlink_last_error(comlink_serial_com(port)) = COMLINK_NOT_FOUND, 'reasons: not found');
  Check(comlink_serial_set_baud(port, 0) = 0, 'reasons: baud 0 refused');
  Check(comlink_last_error(comlink_serial_com(port)) = COMLINK_BAD_SETTING, 'reasons: bad setting');
  Check(StrPas(comlink_error_text(COMLINK_NOT_FOUND)) = 'no such device or port', 'reasons: text');
  comlink_destroy(comlink_serial_com(port));
  t := comlink_tcpip_create;
  Check(comlink_tcpip_connect(t, 'no-such-host.invalid', 80, 2000) = 0, 'reasons: no name');
  Check(comlink_last_error(comlink_tcpip_com(t)) = COMLINK_NAME_NOT_FOUND, 'reasons: name not found');
  SetLength(big, 70000);
  Check(comlink_send(comlink_tcpip_com(t), @big[0], Length(big)) = 0, 'reasons: not connected');
  comlink_destroy(comlink_tcpip_com(t));
  Check(StrPas(comlink_version) = COMLINK_VERSION_STRING, 'version');
end;

{ The machine's ports through the record the unit declares, and a wait on
  a pipe whose layout of arguments is the header's. }
procedure PortsAndWaits;
var
  list: PComlinkPort;
  n, i: LongInt;
  p: Pointer;
  chans: array[0..0] of Pointer;
  ready: array[0..0] of Byte;
  b: Byte;
begin
  list := nil;
  n := comlink_ports(@list);
  Check((n >= 0) and (list <> nil), 'ports: a list');
  for i := 0 to n - 1 do
    Check((list[i].name <> nil) and (list[i].name[0] = '/') and (list[i].serial_number <> nil)
          and ((list[i].usb_vid < 0) = (list[i].usb_pid < 0)), 'ports: entry');
  comlink_ports_free(list);
  p := comlink_pipe_create;
  Check(comlink_pipe_initialize(p) = 1, 'wait: pipes');
  chans[0] := comlink_pipe_com(p);
  Check(comlink_wait(@chans[0], 1, @ready[0], 0) = 0, 'wait: nothing yet');
  b := 42;
  Check(fpWrite(LongInt(PtrUInt(comlink_pipe_get_peer_write_handle(p))), b, 1) = 1, 'wait: write');
  Check((comlink_wait(@chans[0], 1, @ready[0], 5000) = 1) and (ready[0] = 1), 'wait: ready');
  Check(comlink_input_waiting(chans[0]) = 1, 'wait: one byte waits');
  comlink_destroy(chans[0]);
end;

var
  i: Integer;
begin
  for i := 0 to Size - 1 do sent[i] := Byte(i * 7 + 3);
  PortsAndWaits;
  Tcp;
  Pty;
  Pipes;
  Reasons;
  if failures = 0 then WriteLn('pascal client: ok') else WriteLn('pascal client: ', failures, ' failed');
  if failures <> 0 then Halt(1);
end.
