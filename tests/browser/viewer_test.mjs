// The viewer page in a real Chromium (Debian's, driven by puppeteer-core)
// against the real host, agent and gate on a private Xvfb: the page shows
// the desktop, a click in the page lands on the matching X position, and
// closing the page stops the agent. Exits 77 (skipped) without chromium or
// puppeteer-core. Usage: node viewer_test.mjs BIN_DIR
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

const SKIP = 77;
const bin = process.argv[2];
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find(existsSync);
let puppeteer;
try {
  puppeteer = createRequire(import.meta.url)("puppeteer-core");
} catch {
  console.log("skipped: puppeteer-core is not installed (scripts/setup installs it)");
  process.exit(SKIP);
}
if (!chromium) {
  console.log("skipped: no chromium");
  process.exit(SKIP);
}

const started = [];
const deadline = setTimeout(() => fail("took longer than 45 s"), 45000);
function cleanup() {
  for (const p of started.reverse()) if (p.exitCode === null) p.kill("SIGKILL");
}
function fail(why) {
  console.error("FAILED: " + why);
  cleanup();
  process.exit(1);
}
function check(ok, what) {
  if (!ok) fail(what);
  console.log("ok: " + what);
}
const sleep = ms => new Promise(r => setTimeout(r, ms));

// A private X server; -displayfd tells which number it took.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    started.push(x);
    let out = "";
    x.stdio[3].on("data", d => {
      out += d;
      if (out.includes("\n")) resolve(":" + out.trim());
    });
    x.on("exit", () => reject(new Error("Xvfb ended")));
  });
}

function startHost(display) {
  return new Promise((resolve, reject) => {
    const port = 20000 + Math.floor(Math.random() * 20000);
    const h = spawn(bin + "/corvane_host", ["--port", String(port), "--allow-input"],
                    { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] });
    started.push(h);
    let out = "";
    h.stdout.on("data", d => {
      out += d;
      const line = out.split("\n").find(l => l.startsWith("http://"));
      if (line) resolve({ host: h, url: line.trim() });
    });
    h.on("exit", code => reject(new Error("host ended with " + code)));
  });
}

function agentsOf(pid) {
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

const display = await startXvfb();
const xenv = { ...process.env, DISPLAY: display };
// A window of one colour over most of the screen (the root's own
// background is not reliably painted without a desktop).
const paint = spawn("xterm", ["-bg", "#3060a0", "-geometry", "200x60+0+0", "-e", "sleep 60"],
                    { env: xenv, stdio: "ignore" });
started.push(paint);
await sleep(500);
const { host, url } = await startHost(display);
const browser = await puppeteer.launch({
  executablePath: chromium, headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--window-size=1400,900"],
});
started.push(browser.process());
const page = await browser.newPage();
await page.setViewport({ width: 1400, height: 900 });
await page.goto(url);
await page.waitForFunction(() => window.__corvane.frames > 0 && window.__corvane.state === "Connected", { timeout: 15000 });

// The page's picture is the X screen: the window's colour away from the
// pointer, which sits at the centre (the window may map after the first frame).
let rgb = [];
const near = (a, b) => Math.abs(a - b) < 30;
for (let i = 0; i < 100; i++) {
  rgb = await page.evaluate(() => {
    const c = document.getElementById("screen");
    const d = c.getContext("2d").getImageData(600, 300, 1, 1).data;
    return [d[0], d[1], d[2], c.width, c.height];
  });
  if (near(rgb[0], 0x30) && near(rgb[1], 0x60) && near(rgb[2], 0xa0)) break;
  await sleep(50);
}
check(rgb[3] === 1280 && rgb[4] === 720, `the picture has the screen's size (${rgb[3]}x${rgb[4]})`);
check(near(rgb[0], 0x30) && near(rgb[1], 0x60) && near(rgb[2], 0xa0),
      `the picture shows the desktop's colour (${rgb.slice(0, 3)})`);

// Control on, then a click at picture pixel (300, 200).
await page.click("#control");
const box = await (await page.$("#screen")).boundingBox();
const sx = box.width / 1280, sy = box.height / 720;
await page.mouse.click(box.x + (300 + 0.5) * sx, box.y + (200 + 0.5) * sy);
let where = "";
for (let i = 0; i < 50 && !where.startsWith("x:300 y:200"); i++) {
  await sleep(50);
  where = execFileSync("xdotool", ["getmouselocation"], { env: xenv }).toString();
}
check(where.startsWith("x:300 y:200"), "the click lands at the matching X position (" + where.trim() + ")");

check(agentsOf(host.pid) === 1, "one agent runs for the viewer");
await page.close();
let gone = false;
for (let i = 0; i < 100 && !gone; i++) {
  await sleep(50);
  gone = agentsOf(host.pid) === 0;
}
check(gone, "closing the page stops the agent");
await browser.close();
clearTimeout(deadline);
cleanup();
console.log("browser test passed");
process.exit(0);
