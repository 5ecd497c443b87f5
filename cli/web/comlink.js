// The web terminal: xterm.js on a WebSocket to the shared session.
//
// Binary messages carry the line's bytes both ways. Text messages carry the
// session's state to the page as JSON ({"you": "writer"|"watcher"|"viewer",
// "writer": ADDRESS or null, "clients": N, "device": "present"|"gone"} and
// {"notice": TEXT}); the page sends one text message of its own, "take", to
// take over.
(function () {
  "use strict";
  const view = new URLSearchParams(location.search).has("view");
  const $ = (id) => document.getElementById(id);
  const term = new Terminal({ cols: 100, rows: 30, scrollback: 10000 });
  window.comlinkTerminal = term;  // for tests and the curious: its buffer API
  // As many columns and rows as the window has room for, kept so when it
  // changes (a device has no window size to be told of).
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open($("terminal"));
  const refit = () => { try { fit.fit(); } catch (e) { /* not laid out yet */ } };
  refit();
  new ResizeObserver(refit).observe($("terminal"));
  window.addEventListener("resize", refit);
  term.focus();

  const encoder = new TextEncoder();
  let socket = null;
  let wait = 250;  // before connecting again, doubled up to 10 s
  let you = view ? "viewer" : "";

  function state(text, kind) {
    const s = $("state");
    s.textContent = text;
    s.className = "state " + kind;
    window.comlinkState = kind;
  }

  function show(st) {
    you = st.you;
    $("role").textContent = st.you === "writer" ? "you write" :
      st.you === "viewer" ? "view only" : "you watch";
    $("writer").textContent = st.writer ? "writer: " + st.writer : "nobody writes";
    // The device behind the session: it may go (unplugged) and come back.
    const device = st.device || "present";
    $("device").textContent = device === "gone" ? "device gone" : "device present";
    $("device").className = "state " + (device === "gone" ? "closed" : "open");
    window.comlinkDevice = device;
    $("take").hidden = st.you !== "watcher";
    window.comlinkRole = st.you;
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + "/ws" + (view ? "?view" : ""));
    socket.binaryType = "arraybuffer";
    state("connecting", "");
    socket.onopen = () => { wait = 250; state("connected", "open"); };
    socket.onmessage = (e) => {
      if (typeof e.data !== "string") {
        term.write(new Uint8Array(e.data));
        return;
      }
      const m = JSON.parse(e.data);
      if (m.notice !== undefined) $("notice").textContent = m.notice;
      if (m.you !== undefined) show(m);
    };
    socket.onclose = (e) => {
      socket = null;
      const why = e.reason ? " (" + e.reason + ")" : "";
      state("disconnected" + why + ", reconnecting", "closed");
      $("take").hidden = true;
      setTimeout(connect, wait);
      wait = Math.min(wait * 2, 10000);
    };
  }

  function send(bytes) {
    // A watcher's typing goes too: the session tells it why it is not sent.
    if (!view && socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
  }
  term.onData((d) => send(encoder.encode(d)));
  // Bytes the terminal gives as they are (mouse reports in X10 mode).
  term.onBinary((d) => send(Uint8Array.from(d, (c) => c.charCodeAt(0) & 0xff)));
  $("take").onclick = () => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send("take");
    term.focus();
  };
  connect();
})();
