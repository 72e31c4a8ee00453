// Glass to glass on loopback: the host, agent and gate on a private Xvfb,
// the viewer page in Debian's chromium. Three measures, each over many
// samples, all on wall clocks of this machine:
//   flip   the X root turns from one solid colour to another (xsetroot, which
//          returns once the server has painted; "flip*" counts from its
//          start instead) -> the page's
//          requestAnimationFrame after the first drawImage that shows it;
//   noise  the same with a full-screen binary noise picture recoloured, so
//          every frame is a busy one for the encoder and the decoder;
//   click  the page's pointerdown (its event time) -> the X ButtonPress's
//          arrival at a test window, stamped by that window's own process
//          (bench/tools/x_event_stamp, found beside the first build's
//          binaries); "click@xev" is the same for the clicks that land on
//          an xev window beside it, timed when node reads xev's line, as
//          this benchmark measured before. Clicks take turns between the
//          two windows.
// For the pictures it also splits the time at the page: until the frame that
// shows the change reaches createImageBitmap ("at page": capture, encode,
// the agent's pipe, the host, the socket) and the decode itself.
// The page's clock is mapped to ours by the evaluate round trip with the
// least delay. Usage: node bench/glass_to_glass.mjs BIN_DIR [BASELINE_DIR]
// (CORVANE_G2G_SAMPLES, CORVANE_G2G_SIZE=WxH, CORVANE_G2G_QUALITY,
// CORVANE_G2G_ROUNDS, CORVANE_G2G_ONLY=flip,noise,click for some of the
// measures). With a baseline (the binaries of another build), the two take
// turns in rounds on the same X server and browser, so that a load
// that comes and goes on the machine falls on both alike; each gets
// SAMPLES of each measure in all.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  browserTools, cleanup, launchBrowser, now, sleep, startEventStamp, startHost, startXev, startXvfb, stop, until,
} from "../tests/browser/harness.mjs";

const builds = [process.argv[2] || "build-bench/bin", process.argv[3]].filter(Boolean);
const rounds = Math.max(1, Number(process.env.CORVANE_G2G_ROUNDS || (builds.length > 1 ? 4 : 1)));
const samples = Math.max(rounds, Number(process.env.CORVANE_G2G_SAMPLES || 100));
const [W, H] = (process.env.CORVANE_G2G_SIZE || "1920x1080").split("x").map(Number);
const quality = process.env.CORVANE_G2G_QUALITY || "balanced";
// Which measures run: all, or those CORVANE_G2G_ONLY lists ("flip,noise,click").
const only = (process.env.CORVANE_G2G_ONLY || "flip,noise,click").split(",");
// One stamping window for every build: the baseline may be a build from before it.
const stampTool = builds.map(b => join(b, "x_event_stamp")).find(existsSync);
const tools = browserTools();
if (tools.skip) {
  console.log("glass_to_glass skipped: " + tools.skip);
  process.exit(0);
}
for (const what of ["unhandledRejection", "uncaughtException"])
  process.on(what, e => {
    console.error(e);
    process.exit(1);
  });
setTimeout(() => {
  console.error("glass_to_glass: took longer than 10 minutes");
  process.exit(1);
}, 600000).unref();

const display = await startXvfb(W, H);
const xenv = { ...process.env, DISPLAY: display };
const x = (cmd, ...a) => execFileSync(cmd, a, { env: xenv });
const dir = mkdtempSync(join(tmpdir(), "corvane-g2g-"));

// One noise bitmap for the whole screen, recoloured by xsetroot's -fg/-bg.
{
  const rowBytes = Math.ceil(W / 8), bytes = new Uint8Array(rowBytes * H);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (Math.random() * 256) | 0;
  const hex = Array.from(bytes, b => "0x" + b.toString(16).padStart(2, "0"));
  let text = `#define noise_width ${W}\n#define noise_height ${H}\nstatic unsigned char noise_bits[] = {\n`;
  for (let i = 0; i < hex.length; i += 16) text += hex.slice(i, i + 16).join(",") + ",\n";
  writeFileSync(join(dir, "noise.xbm"), text.replace(/,\n$/, "};\n"));
}
const looks = {
  flipA: { set: () => x("xsetroot", "-solid", "#2050a0"), is: c => c[2] > c[0] + 30 },
  flipB: { set: () => x("xsetroot", "-solid", "#e0a020"), is: c => c[0] > c[2] + 30 },
  noiseA: { set: () => x("xsetroot", "-bitmap", join(dir, "noise.xbm"), "-fg", "#ff0000", "-bg", "#000000"),
            is: c => c[0] > Math.max(c[1], c[2]) + 15 },
  noiseB: { set: () => x("xsetroot", "-bitmap", join(dir, "noise.xbm"), "-fg", "#00ff00", "-bg", "#0000ff"),
            is: c => Math.min(c[1], c[2]) > c[0] + 15 },
};
looks.flipA.set();
x("xdotool", "mousemove", String(W - 1), String(H - 1));

const browser = await launchBrowser(tools);
let page = null, clock = null;

// One viewing session of `bin`: its host, a fresh page, connected.
async function openSession(bin) {
  const { url, host } = await startHost(bin, display, ["--allow-input", "--quality", quality]);
  page = await browser.newPage();
  await page.setViewport({ width: W + 40, height: H + 120 });
  // Every draw of the picture: the average colour of the middle 16x16 after
  // it, stamped by the animation frame that shows it.
  await page.evaluateOnNewDocument(() => {
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    const bench = window.__bench = { draws: [], downs: [] };
    const clock = () => performance.timeOrigin + performance.now();
    // When each bitmap's frame reached the decoder and when it came out.
    const decodes = new WeakMap(), decode = window.createImageBitmap;
    window.createImageBitmap = function (...a) {
      const asked = clock();
      return decode.apply(this, a).then(b => {
        decodes.set(b, { asked, decoded: clock() });
        return b;
      });
    };
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      const r = draw.apply(this, a);
      const c = this.canvas, d = this.getImageData((c.width >> 1) - 8, (c.height >> 1) - 8, 16, 16).data;
      const rgb = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) rgb[k] += d[i + k] / 256;
      const when = decodes.get(a[0]) || {};
      requestAnimationFrame(t => bench.draws.push({ t: performance.timeOrigin + t, rgb, ...when }));
      return r;
    };
    // Each press: its event time, when the page's handlers began (this one
    // runs first), and when the page handed its "down" to the socket.
    window.addEventListener("pointerdown", e => bench.downs.push({ event: performance.timeOrigin + e.timeStamp,
                                                                   handler: clock() }), true);
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string" && data.startsWith('{"type":"pointer"') && data.includes('"action":"down"')) {
        const last = bench.downs[bench.downs.length - 1];
        if (last && last.sent === undefined) last.sent = clock();
      }
      return send.call(this, data);
    };
  });
  await page.goto(url);
  await page.waitForFunction(() => window.__corvane.frames > 0 && window.__corvane.state === "Connected", { timeout: 15000 });
  return host;
}

// page time - our time, from the round trip with the least delay.
async function clockOffset() {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 40; i++) {
    const a = now();
    const p = await page.evaluate(() => performance.timeOrigin + performance.now());
    const b = now();
    if (b - a < best.rtt) best = { rtt: b - a, offset: p - (a + b) / 2 };
  }
  return best;
}


function figures(name, v, digits = 1) {
  v.sort((a, b) => a - b);
  const at = q => v[Math.min(v.length - 1, Math.ceil(q * v.length) - 1)];
  const ms = t => t.toFixed(digits);
  console.log(`${name.padEnd(6)} n=${v.length}  p50 ${ms(at(0.5))} ms  p99 ${ms(at(0.99))} ms  ` +
              `(min ${ms(v[0])}, max ${ms(v[v.length - 1])})`);
}

const measures = () => ({ out: [], tool: [], fromStart: [], atPage: [], decoding: [], lost: 0, clicks: [] });

async function pictureChanges(r, n, a, b) {
  const { out, tool, fromStart, atPage, decoding } = r;
  for (let i = 0; i < n; i++) {
    const to = i % 2 ? looks[a] : looks[b];
    const from = await page.evaluate(() => window.__bench.draws.length);
    // The change is done when the tool returns (the primary figure), but on
    // a loaded machine its return may be noticed late; from the tool's start
    // is the bound the other way.
    const start = now();
    to.set();
    const t0 = now();
    tool.push(t0 - start);
    const seen = await until(async () => page.evaluate(from => window.__bench.draws.slice(from), from)
      .then(d => d.find(e => to.is(e.rgb.map(Math.round)))), 3000, 2);
    if (seen) {
      out.push(seen.t - clock.offset - t0);
      fromStart.push(seen.t - clock.offset - start);
      if (seen.asked !== undefined) {
        atPage.push(seen.asked - clock.offset - t0);
        decoding.push(seen.decoded - seen.asked);
      }
    }
    else r.lost++;
    await sleep(40 + Math.random() * 80);  // off the capture's beat
  }
  if (!out.length) {
    r.lastDraws = JSON.stringify(await page.evaluate(() => window.__bench.draws.slice(-3)));
  }
}

function pictureFigures(name, r) {
  const { out, tool, fromStart, atPage, decoding, lost } = r;
  if (!out.length) {
    console.log(`${name}: no change was shown; the last draws: ${r.lastDraws}`);
    return;
  }
  figures(name, out);
  figures(name + "*", fromStart);
  if (atPage.length) {
    const median = v => v.sort((p, q) => p - q)[v.length >> 1].toFixed(1);
    console.log(`${name}: p50 at page ${median(atPage)} ms, decode ${median(decoding)} ms; the rest is the draw ` +
                "and the wait for the animation frame");
  }
  tool.sort((p, q) => p - q);
  console.log(`${name}* counts from xsetroot's start; its own run takes p50 ${tool[tool.length >> 1].toFixed(1)} ms`);
  if (lost) console.log(`${name}: ${lost} changes never shown within 3 s`);
}

async function clicks(r, n) {
  // The stamping window on the right half, xev on the left (or all of it).
  const half = stampTool ? Math.floor(W / 2) : W;
  const xev = await startXev(display, `${half}x${H}+0+0`);
  const stamp = stampTool ? await startEventStamp(stampTool, display, `${W - half}x${H}+${half}+0`) : null;
  await sleep(300);
  await page.click("#control");
  const box = await (await page.$("#screen")).boundingBox();
  for (let i = 0; i < n; i++) {
    const onStamp = stamp && i % 2 === 0;
    const seen = onStamp ? stamp : xev;
    const fx = !stamp ? 0.3 + 0.4 * Math.random() : onStamp ? 0.52 + 0.18 * Math.random() : 0.3 + 0.18 * Math.random();
    const px = box.x + box.width * fx, py = box.y + box.height * (0.3 + 0.4 * Math.random());
    await page.mouse.move(px, py);
    await sleep(30);
    const pressesBefore = seen.events.filter(e => e.type === "ButtonPress").length;
    const downsBefore = await page.evaluate(() => window.__bench.downs.length);
    await page.mouse.down();
    const press = await until(() => seen.events.filter(e => e.type === "ButtonPress")[pressesBefore], 3000, 1);
    await page.mouse.up();
    const down = await page.evaluate(n => window.__bench.downs[n], downsBefore);
    if (press && down) {
      (onStamp ? r.clicks : r.clicksXev).push(press.at - (down.event - clock.offset));
      if (onStamp && down.sent !== undefined) {
        r.clickHandler.push(down.handler - down.event);
        r.clickSent.push(down.sent - down.event);
        r.clickFromSend.push(press.at - (down.sent - clock.offset));
      }
    }
    await sleep(20 + Math.random() * 40);
  }
  // Their windows cover the root, whose pictures the next round changes, and
  // the pointer goes back out of the sampled middle.
  await stop(xev.process);
  if (stamp) await stop(stamp.process);
  x("xdotool", "mousemove", String(W - 1), String(H - 1));
}

console.log(`glass to glass: ${W}x${H}, "${quality}", ${samples} samples of each measure` +
            (builds.length > 1 ? ` per build, in ${rounds} rounds taking turns` : ""));
const results = builds.map(() => ({ flip: measures(), noise: measures(), clicks: [], clicksXev: [],
                                     clickHandler: [], clickSent: [], clickFromSend: [] }));
for (let round = 0; round < rounds; round++) {
  // This round's share of the samples, the remainder spread over the first rounds.
  const n = Math.floor(samples / rounds) + (round < samples % rounds ? 1 : 0);
  for (let k = 0; k < builds.length; k++) {
    const r = results[k];
    looks.flipA.set();
    const host = await openSession(builds[k]);
    clock = await clockOffset();
    if (round === 0) console.log(`${builds[k]}: clock offset ${clock.offset.toFixed(2)} ms (round trip ${clock.rtt.toFixed(2)} ms)`);
    if (only.includes("flip")) await pictureChanges(r.flip, n, "flipA", "flipB");
    if (only.includes("noise")) {
      looks.noiseA.set();
      await sleep(500);
      clock = await clockOffset();
      await pictureChanges(r.noise, n, "noiseA", "noiseB");
    }
    clock = await clockOffset();
    // Both windows get this round's share of clicks.
    if (only.includes("click")) await clicks(r, stampTool ? 2 * n : n);
    await page.close();
    await stop(host);
  }
}
for (let k = 0; k < builds.length; k++) {
  if (builds.length > 1) console.log(`-- ${builds[k]}${k ? " (baseline)" : ""}`);
  if (only.includes("flip")) pictureFigures("flip", results[k].flip);
  if (only.includes("noise")) pictureFigures("noise", results[k].noise);
  if (!only.includes("click")) continue;
  if (stampTool) {
    const r = results[k];
    if (r.clicks.length) figures("click", r.clicks, 2);
    else console.log("click: no press reached the stamping window");
    if (r.clickFromSend.length) {
      const q = (v, f) => (v.sort((a, b) => a - b), v[Math.min(v.length - 1, Math.ceil(f * v.length) - 1)].toFixed(2));
      console.log(`click: in chromium until the page's handler p50 ${q(r.clickHandler, 0.5)} / p99 ` +
                  `${q(r.clickHandler, 0.99)} ms, until its socket send ${q(r.clickSent, 0.5)} / ` +
                  `${q(r.clickSent, 0.99)} ms (the page's clock is coarse, 0.1 ms)`);
      figures("click from the socket send", r.clickFromSend, 2);
    }
  }
  if (results[k].clicksXev.length) figures(stampTool ? "click@xev" : "click", results[k].clicksXev, 2);
  else console.log("click: no press reached xev");
}
await browser.close();
cleanup();
rmSync(dir, { recursive: true, force: true });
process.exit(0);
