// What the browser test and the glass-to-glass benchmark share: a private
// Xvfb, the host on it, Debian's chromium through puppeteer-core, the X
// screen read back with xwd, and X events seen by an xev window or stamped
// on arrival by bench/tools/x_event_stamp. Only what was started here is
// ever ended, by its own handle.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

export const SKIP = 77;
export const sleep = ms => new Promise(r => setTimeout(r, ms));
export const now = () => performance.timeOrigin + performance.now();

const started = [];
export function cleanup() {
  for (const p of started.reverse()) if (p && p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
  started.length = 0;
}
// Whatever way this process ends, what it started ends with it.
process.on("exit", cleanup);
export function track(p) {
  started.push(p);
  return p;
}

// puppeteer-core and chromium, or the reason the run is skipped.
export function browserTools() {
  const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find(existsSync);
  let puppeteer = null;
  try {
    puppeteer = createRequire(import.meta.url)("puppeteer-core");
  } catch {
    return { skip: "puppeteer-core is not installed (scripts/setup installs it)" };
  }
  if (!chromium) return { skip: "no chromium" };
  return { puppeteer, chromium };
}

export async function launchBrowser({ puppeteer, chromium }) {
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--window-size=1400,900"],
  });
  track(browser.process());
  return browser;
}

// A private X server; -displayfd tells which number it took. With a display
// named, that one (a server started again on the number it had).
export const xServers = new Map();  // display -> its Xvfb process
export function startXvfb(width = 1280, height = 720, display = null) {
  return new Promise((resolve, reject) => {
    const args = [...(display ? [display] : []), "-displayfd", "3", "-screen", "0", `${width}x${height}x24`,
                  "-nolisten", "tcp"];
    const x = track(spawn("Xvfb", args, { stdio: ["ignore", "ignore", "ignore", "pipe"] }));
    let out = "";
    x.stdio[3].on("data", d => {
      out += d;
      if (out.includes("\n")) {
        xServers.set(":" + out.trim(), x);
        resolve(":" + out.trim());
      }
    });
    x.on("exit", () => reject(new Error("Xvfb ended")));
  });
}

export function startHost(bin, display, args = []) {
  return new Promise((resolve, reject) => {
    const port = 20000 + Math.floor(Math.random() * 20000);
    const h = track(spawn(bin + "/corvane_host", ["--port", String(port), ...args],
                          { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] }));
    let out = "";
    h.stdout.on("data", d => {
      out += d;
      const line = out.split("\n").find(l => l.startsWith("http://"));
      if (line) resolve({ host: h, url: line.trim(), port });
    });
    h.on("exit", code => reject(new Error("host ended with " + code)));
  });
}

export function stop(p) {
  return new Promise(resolve => {
    if (p.exitCode !== null || p.signalCode !== null) return resolve();
    p.once("exit", () => resolve());
    p.kill("SIGTERM");
  });
}

// The agents the host runs now (its children named CorvaneNative).
export function agentsOf(pid) {
  let n = 0;
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (stat.includes("(CorvaneNative)") && Number(rest[1]) === pid && rest[0] !== "Z") n++;
    } catch {}
  }
  return n;
}

export async function until(what, ms = 5000, step = 25) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await what();
    if (v || Date.now() > end) return v;
    await sleep(step);
  }
}

// The X screen as xwd writes it: rgb(x, y) of the root window.
export function xScreen(display) {
  const b = execFileSync("xwd", ["-root", "-silent"], { env: { ...process.env, DISPLAY: display },
                                                      maxBuffer: 64 << 20 });
  const f = i => b.readUInt32BE(i * 4);
  const headerSize = f(0), width = f(4), height = f(5), byteOrder = f(7), bpp = f(11), stride = f(12);
  const masks = [f(14), f(15), f(16)], ncolors = f(19);
  if (bpp !== 32) throw new Error("xwd: " + bpp + " bits per pixel");
  const data = headerSize + ncolors * 12;
  const shift = m => 31 - Math.clz32(m & -m);
  return {
    width, height,
    rgb(x, y) {
      const o = data + y * stride + x * 4;
      const v = byteOrder === 0 ? b.readUInt32LE(o) : b.readUInt32BE(o);
      return masks.map(m => (v & m) >>> shift(m));
    },
  };
}

// A window that prints what X delivers to it; `events` holds them parsed.
export async function startXev(display, geometry) {
  const p = track(spawn("stdbuf", ["-oL", "xev", "-geometry", geometry, "-event", "button", "-event", "keyboard"],
                        { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "ignore"] }));
  const xev = { events: [], process: p, ready: false };
  let buf = "", current = null;
  p.stdout.on("data", d => {
    const at = now();
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line.startsWith("Outer window")) xev.ready = true;
      const head = /^(ButtonPress|ButtonRelease|KeyPress|KeyRelease) event/.exec(line);
      if (head) {
        current = { type: head[1], at };
        xev.events.push(current);
        continue;
      }
      if (!current) continue;
      let m;
      if ((m = /root:\((-?\d+),(-?\d+)\)/.exec(line))) { current.x = +m[1]; current.y = +m[2]; }
      if ((m = /button (\d+)/.exec(line))) current.button = +m[1];
      if ((m = /keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]*)\)/.exec(line))) { current.keycode = +m[1]; current.keysym = m[2]; }
      if ((m = /XLookupString gives \d+ bytes: \([0-9a-f ]*\) "(.*)"/.exec(line))) current.text = m[1];
    }
  });
  await until(() => xev.ready, 3000);
  return xev;
}

// Our clock (now()) less CLOCK_MONOTONIC in milliseconds: node's
// performance.now() counts on the monotonic clock from a fixed origin, so
// this is a constant, read here to within a microsecond or so.
function monotonicOffset() {
  let best = { spread: Infinity, offset: 0 };
  for (let i = 0; i < 5; i++) {
    const a = now(), mono = Number(process.hrtime.bigint()) / 1e6, b = now();
    if (b - a < best.spread) best = { spread: b - a, offset: (a + b) / 2 - mono };
  }
  return best.offset;
}

// A window (x_event_stamp from `bin`) that stamps each button and key event
// with the monotonic clock the moment X delivers it; `events` holds them,
// `at` on our clock, so how long its line takes to reach us does not count.
export async function startEventStamp(tool, display, geometry) {
  const p = track(spawn(tool, [geometry], { env: { ...process.env, DISPLAY: display },
                                            stdio: ["pipe", "pipe", "ignore"] }));
  const offset = monotonicOffset();
  const stamp = { events: [], process: p, ready: false };
  let buf = "";
  p.stdout.on("data", d => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const f = buf.slice(0, nl).split(" ");
      buf = buf.slice(nl + 1);
      if (f[0] === "ready") stamp.ready = true;
      else if (f.length === 6)
        stamp.events.push({ type: f[0], at: Number(f[1]) + offset, mono: Number(f[1]), x: +f[3], y: +f[4],
                           button: +f[5] });
    }
  });
  await until(() => stamp.ready, 3000);
  return stamp;
}
