#pragma once
// The viewer page, served from the binary: plain HTML, CSS and script, no
// build step. Frames arrive as binary WebSocket messages holding a JPEG and
// are decoded off the main thread by createImageBitmap; only the newest
// frame waits while one is being decoded.
//
// The pointer is shown once. While the viewer watches, the agent draws it
// into the picture (the stream's cursor on), which moves it even on a still
// screen, because its motion is a change of the picture. While the viewer
// controls, the picture leaves it out and the browser's own pointer is the
// remote one: it follows the hand at once instead of one frame later.

namespace corvane::host {

inline constexpr const char* kInUsePage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Corvane: in use</title></head>
<body style="font-family:sans-serif;background:#222;color:#eee;padding:2em">
<h1>This desktop is already in use</h1>
<p>Someone else is viewing this desktop. Only one viewer at a time can connect; try again when they have left.</p>
</body></html>
)html";

inline constexpr const char* kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Corvane viewer</title>
<style>
 body{margin:0;font-family:sans-serif;background:#1d1f21;color:#ddd}
 #bar{display:flex;flex-wrap:wrap;gap:.8em;align-items:center;padding:.4em .8em;background:#2b2e31;font-size:14px}
 #state{font-weight:bold} #state.ok{color:#7c7} #state.bad{color:#e77}
 #stage{position:relative;display:inline-block;margin:.5em;outline:none}
 #screen{display:block;max-width:calc(100vw - 1em);max-height:calc(100vh - 6em);background:#000;cursor:default}
 #log{font-size:13px;padding:0 .8em;max-height:5em;overflow:auto}
 #log div.error{color:#e77} #log div.warning{color:#ec6} #log div.info{color:#9bd}
 label{white-space:nowrap}
</style></head>
<body>
<div id="bar">
 <span id="state">Connecting…</span>
 <label>Display <select id="monitor"></select></label>
 <label>Quality <select id="quality"><option>quality</option><option selected>balanced</option><option>performance</option></select></label>
 <label><input type="checkbox" id="control"> Control</label>
 <label><input type="checkbox" id="privacy"> Privacy</label>
 <label><input type="checkbox" id="block"> Block local input</label>
 <button id="sound">Sound on</button>
 <button id="again" hidden>Show the picture again</button>
 <span id="note"></span>
</div>
<div id="log"></div>
<div id="stage" tabindex="0" class="view"><canvas id="screen" width="320" height="180"></canvas></div>
<script>
"use strict";
const $ = id => document.getElementById(id);
const canvas = $("screen"), g = canvas.getContext("2d"), stage = $("stage"), again = $("again");
const token = new URLSearchParams(location.search).get("token") || "";
const stats = window.__corvane = {frames: 0, lastDraw: 0, messages: [], state: "connecting", denied: [], cursor: null};
let ws, control = false, controlGranted = false, decoding = false, pendingFrame = null, advancedId = 0;
let audioCtx = null, audioAt = 0, ended = false;

function setState(text, cls) { const s = $("state"); s.textContent = text; s.className = cls || ""; stats.state = text; }
function log(kind, text) {
  stats.messages.push({kind, text});
  const d = document.createElement("div"); d.className = kind; d.textContent = text;
  const l = $("log"); l.appendChild(d); while (l.childNodes.length > 50) l.removeChild(l.firstChild);
  l.scrollTop = l.scrollHeight;
}
function send(obj) { if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj)); }

function drawFrame(buf) {
  if (decoding) { pendingFrame = buf; return; }
  decoding = true;
  createImageBitmap(new Blob([buf], {type: "image/jpeg"})).then(bmp => {
    if (canvas.width !== bmp.width || canvas.height !== bmp.height) { canvas.width = bmp.width; canvas.height = bmp.height; }
    g.drawImage(bmp, 0, 0); bmp.close();
    requestAnimationFrame(t => { stats.frames++; stats.lastDraw = performance.timeOrigin + t; });
  }).catch(() => log("warning", "A frame could not be decoded.")).finally(() => {
    decoding = false;
    if (pendingFrame) { const next = pendingFrame; pendingFrame = null; drawFrame(next); }
  });
}

function playAudio(p) {
  if (!audioCtx || !p.pcm) return;
  const bin = atob(p.pcm), bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const ch = p.channels === 2 ? 2 : 1, samples = new Float32Array(bytes.buffer, 0, bytes.length >> 2);
  const frames = Math.floor(samples.length / ch); if (!frames) return;
  const b = audioCtx.createBuffer(ch, frames, p.sampleRate);
  for (let c = 0; c < ch; c++) { const out = b.getChannelData(c); for (let i = 0; i < frames; i++) out[i] = samples[i * ch + c]; }
  const src = audioCtx.createBufferSource(); src.buffer = b; src.connect(audioCtx.destination);
  const now = audioCtx.currentTime;
  if (audioAt < now + 0.02 || audioAt > now + 0.5) audioAt = now + 0.06;  // resync after a gap or a pile-up
  src.start(audioAt); audioAt += frames / p.sampleRate;
}

function onPacket(p) {
  switch (p.type) {
    // Answered at once: a hidden tab's timers may be slowed far below the
    // host's window, but its socket's messages are still handled.
    case "heartbeat": send({type: "heartbeat"}); break;
    case "session":
      controlGranted = !!p.control; $("control").disabled = !controlGranted;
      $("privacy").disabled = $("block").disabled = !controlGranted;
      if (!controlGranted) $("note").textContent = "View only: this host grants no input.";
      $("quality").value = p.quality || "balanced";
      if (!p.audio) $("sound").disabled = true;
      setState("Connected", "ok"); break;
    case "monitors": {
      const sel = $("monitor"); sel.innerHTML = "";
      (p.monitors || []).forEach((m, i) => { const o = document.createElement("option"); o.value = i; o.textContent = m.name; sel.appendChild(o); });
      break;
    }
    case "cursor": stats.cursor = {x: p.x, y: p.y}; break;
    case "windowFocus": break;
    case "audio": playAudio(p); break;
    case "advancedResult":
      if (!p.ok) {
        log("error", "The desktop refused " + (p.id.startsWith("privacy") ? "privacy" : "blocking local input") + ".");
        (p.id.startsWith("privacy") ? $("privacy") : $("block")).checked = false;
      }
      break;
    case "denied":
      stats.denied.push(p.what);
      log("error", p.what === "audio" ? "Sound is denied for this session." : "Input is denied for this session.");
      $("note").textContent = p.what === "audio" ? "Sound denied" : "Input denied"; break;
    case "error":
      log("error", "Error: " + p.message + (p.code !== undefined ? " (" + p.code + ")" : ""));
      // The host starts the picture again behind the next choice of display
      // or quality; the button makes the same choice again.
      again.hidden = false; break;
    case "warning": log("warning", "Warning: " + p.message); break;
    case "ended": ended = true; log("info", p.message); setState("Ended", "bad"); break;
    default: break;
  }
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  ws = new WebSocket(scheme + "//" + location.host + "/ws?token=" + encodeURIComponent(token));
  ws.binaryType = "arraybuffer";
  ws.onopen = () => setState("Starting…");
  ws.onmessage = e => {
    if (typeof e.data !== "string") { if (!again.hidden) again.hidden = true; drawFrame(e.data); return; }
    let p; try { p = JSON.parse(e.data); } catch (_) { return; }
    onPacket(p);
  };
  ws.onclose = () => { setState(ended ? "Ended" : "Disconnected", "bad"); if (!ended) log("error", "The connection to the host is closed."); };
  ws.onerror = () => log("error", "The connection to the host failed.");
}
setInterval(() => send({type: "heartbeat"}), 1000);

$("monitor").onchange = e => send({type: "monitor", index: Number(e.target.value)});
$("quality").onchange = e => send({type: "quality", quality: e.target.value});
again.onclick = () => send({type: "quality", quality: $("quality").value});
$("control").onchange = e => {
  if (!e.target.checked) letGo();
  control = e.target.checked && controlGranted; stage.className = control ? "" : "view"; lastMove = null;
  send({type: "cursorMode", mode: control ? "hide" : "show"});
  if (control) stage.focus();
};
$("privacy").onchange = e => send({type: "advanced", id: "privacy" + (++advancedId), action: "privacy", enabled: e.target.checked});
$("block").onchange = e => send({type: "advanced", id: "inputBlock" + (++advancedId), action: "inputBlock", enabled: e.target.checked});
$("sound").onclick = () => {
  if (!audioCtx) { audioCtx = new AudioContext(); $("sound").textContent = "Sound off"; }
  else { audioCtx.close(); audioCtx = null; $("sound").textContent = "Sound on"; }
};

// The agent puts fraction x at x * (width - 1): the last pixel is 1, not one past it.
function position(e) {
  const r = canvas.getBoundingClientRect();
  const px = Math.floor((e.clientX - r.left) * canvas.width / r.width);
  const py = Math.floor((e.clientY - r.top) * canvas.height / r.height);
  const clamp = v => Math.min(1, Math.max(0, v));
  return {x: clamp(px / Math.max(canvas.width - 1, 1)), y: clamp(py / Math.max(canvas.height - 1, 1))};
}
// A press or release where the pointer last moved to goes to the place that
// move was sent to, without measuring the page again: reading the canvas's
// place just after the browser changed the page's state for the press would
// make it lay the page out first, ahead of the send. Anywhere else it is
// measured.
let lastMove = null;
function placeOf(e) {
  if (lastMove && lastMove.clientX === e.clientX && lastMove.clientY === e.clientY) return lastMove.at;
  return position(e);
}
const held = new Set();
const heldButtons = new Map();  // button -> where it went down
canvas.addEventListener("pointermove", e => {
  if (!control) return;
  const p = position(e); lastMove = {clientX: e.clientX, clientY: e.clientY, at: p};
  send({type: "pointer", x: p.x, y: p.y, button: 0, action: "move"});
});
canvas.addEventListener("pointerleave", () => { lastMove = null; });
// The press goes out first: focus and capture restyle the page, which the
// desktop need not wait for.
canvas.addEventListener("pointerdown", e => {
  if (!control || e.button > 2) return;
  const p = placeOf(e); send({type: "pointer", x: p.x, y: p.y, button: e.button, action: "down"});
  heldButtons.set(e.button, p);
  e.preventDefault(); stage.focus(); canvas.setPointerCapture(e.pointerId);
});
canvas.addEventListener("pointerup", e => {
  const wasHeld = heldButtons.delete(e.button);
  if ((!control && !wasHeld) || e.button > 2) return;
  const p = placeOf(e); send({type: "pointer", x: p.x, y: p.y, button: e.button, action: "up"});
  e.preventDefault();
});
canvas.addEventListener("contextmenu", e => { if (control) e.preventDefault(); });
canvas.addEventListener("wheel", e => {
  if (!control) return; e.preventDefault();
  const scale = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
  const d = Math.max(-1200, Math.min(1200, Math.round(e.deltaY * scale)));
  if (d) send({type: "wheel", delta: d});
}, {passive: false});
// Keys by physical position: KeyboardEvent.code is the agent's key name.
stage.addEventListener("keydown", e => { if (!control || !e.code) return; e.preventDefault(); held.add(e.code); send({type: "key", code: e.code, action: "down"}); });
stage.addEventListener("keyup", e => {
  if (!e.code) return;
  const wasHeld = held.delete(e.code);
  if (!control && !wasHeld) return;
  e.preventDefault(); send({type: "key", code: e.code, action: "up"});
});
// A key or button whose release will not reach the picture (the page left,
// the focus went to another control, control went off) would stay held on
// the desktop: it is let go now.
function letGo() {
  for (const c of held) send({type: "key", code: c, action: "up"});
  held.clear();
  for (const [button, p] of heldButtons) send({type: "pointer", x: p.x, y: p.y, button, action: "up"});
  heldButtons.clear();
}
window.addEventListener("blur", letGo);
stage.addEventListener("focusout", letGo);
connect();
</script>
</body></html>
)html";

}  // namespace corvane::host
