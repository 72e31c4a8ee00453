// The viewer page in a real Chromium (Debian's, driven by puppeteer-core)
// against the real host, agent and gate on a private Xvfb. One browser for
// every case; a host with the input grant, then one without. Exits 77
// (skipped) without chromium or puppeteer-core. Usage: node viewer_test.mjs BIN_DIR
import { execFileSync, spawn } from "node:child_process";
import { get } from "node:http";
import {
  SKIP, agentsOf, browserTools, cleanup, launchBrowser, sleep, startHost, startXev, startXvfb, stop, track,
  until, xScreen, xServers,
} from "./harness.mjs";

const bin = process.argv[2];
const tools = browserTools();
if (tools.skip) {
  console.log("skipped: " + tools.skip);
  process.exit(SKIP);
}

const deadline = setTimeout(() => fail("took longer than 50 s"), 50000);
function fail(why) {
  console.error("FAILED: " + why);
  cleanup();
  process.exit(1);
}
function check(ok, what) {
  if (!ok) fail(what);
  console.log("ok: " + what);
}
process.on("unhandledRejection", e => fail(String(e && e.stack || e)));

const W = 1280, H = 720;
const display = await startXvfb(W, H);
const xenv = { ...process.env, DISPLAY: display };
const xdotool = (...a) => execFileSync("xdotool", a, { env: xenv }).toString();

// A desktop with something to see: a blue window over most of the screen, a
// red one, and the test window (xev, white) that reports what X delivers.
const BLUE = [0x30, 0x60, 0xa0], RED = [0xc0, 0x40, 0x20];
// One after the other, so that they stack in this order.
track(spawn("xterm", ["-bg", "#3060a0", "-geometry", "220x60+0+0", "-e", "sleep 120"], { env: xenv, stdio: "ignore" }));
check(await until(() => near(xScreen(display).rgb(600, 200), BLUE), 5000, 50), "the blue window is up");
track(spawn("xterm", ["-bg", "#c04020", "-geometry", "50x16+800+80", "-e", "sleep 120"], { env: xenv, stdio: "ignore" }));
check(await until(() => near(xScreen(display).rgb(900, 150), RED), 5000, 50), "the red window is up");
const xev = await startXev(display, "400x250+100+400");
check(await until(() => near(xScreen(display).rgb(300, 500), [255, 255, 255]), 5000, 50), "the test window is up");
xdotool("mousemove", String(W - 1), String(H - 1));  // the drawn pointer out of the way

function near(a, b, tolerance = 40) {
  return a.every((v, i) => Math.abs(v - b[i]) < tolerance);
}
function status(url) {
  return new Promise(resolve => {
    get(url, r => {
      r.resume();
      resolve(r.statusCode);
    }).on("error", () => resolve(0));
  });
}
// The page's picture on a grid, in picture pixels, away from the pointer corner.
const grid = [];
for (let y = 20; y < H - 40; y += 40) for (let x = 20; x < W - 40; x += 40) grid.push([x, y]);
async function pagePicture(page) {
  return page.evaluate(points => {
    const c = document.getElementById("screen");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return { width: c.width, height: c.height,
             rgb: points.map(([x, y]) => Array.from(d.subarray((y * c.width + x) * 4, (y * c.width + x) * 4 + 3))) };
  }, grid);
}
// The share of grid points where the page and the X screen agree.
function agreement(picture, screen) {
  let same = 0;
  grid.forEach(([x, y], i) => { if (near(picture.rgb[i], screen.rgb(x, y))) same++; });
  return same / grid.length;
}

const browser = await launchBrowser(tools);

// --- a host that grants input ----------------------------------------------
const a = await startHost(bin, display, ["--allow-input"]);
const base = `http://127.0.0.1:${a.port}`;

// The door: a wrong token is 403 for the page and the socket, and starts nothing.
for (const t of ["/", "/?token=", "/?token=" + "0".repeat(32), "/ws?token=abc"])
  check(await status(base + t) === 403, `${t} answers 403`);
{
  const p = await browser.newPage();
  const r = await p.goto(base + "/?token=" + "f".repeat(32));
  check(r.status() === 403, "the page with a wrong token is 403");
  await p.close();
}
check(agentsOf(a.host.pid) === 0, "a wrong token starts no agent");

// The page with the token shows the desktop.
const page = await browser.newPage();
await page.setViewport({ width: 1400, height: 900 });
await page.goto(a.url);
await page.waitForFunction(() => window.__corvane.frames > 0 && window.__corvane.state === "Connected", { timeout: 15000 });
let screen = xScreen(display), picture = null, share = 0;
await until(async () => {
  picture = await pagePicture(page);
  share = agreement(picture, screen);
  return share > 0.97;
}, 5000, 50);
check(picture.width === W && picture.height === H, `the picture has the screen's size (${picture.width}x${picture.height})`);
check(share > 0.97, `the page's picture is the X screen (${(share * 100).toFixed(1)}% of the grid agrees)`);

// A second viewer is refused while the first one watches.
{
  const p = await browser.newPage();
  const r = await p.goto(a.url);
  const text = await p.evaluate(() => document.body.innerText);
  check(r.status() === 409 && /already in use/.test(text), "a second viewer gets \"already in use\"");
  await p.close();
  check(agentsOf(a.host.pid) === 1, "one agent runs, for the first viewer");
}

// The pointer shows once. While the viewer watches, it is drawn into the
// picture (it moves there even on a still screen).
// Pixels of the 24x24 square at (x0, y0) far from the colour rgb.
const unlike = (x0, y0, rgb) => page.evaluate(([x0, y0, rgb]) => {
  const d = document.getElementById("screen").getContext("2d").getImageData(x0, y0, 24, 24).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4)
    if (Math.abs(d[i] - rgb[0]) + Math.abs(d[i + 1] - rgb[1]) + Math.abs(d[i + 2] - rgb[2]) > 90) n++;
  return n;
}, [x0, y0, rgb]);
xdotool("mousemove", "600", "200");
check(await until(async () => await unlike(588, 188, BLUE) > 10, 5000, 50), "while watching, the pointer is in the picture");

// Control: a click in the page lands at the matching X position.
await page.click("#control");
const box = await (await page.$("#screen")).boundingBox();
const at = (x, y) => [box.x + (x + 0.5) * box.width / W, box.y + (y + 0.5) * box.height / H];
await page.mouse.click(...at(300, 520));
const press = await until(() => xev.events.find(e => e.type === "ButtonPress" && e.button === 1));
check(press && press.x === 300 && press.y === 520,
      `the click reaches the test window at the matching X position (${press && [press.x, press.y]})`);

// In control the picture leaves the pointer out: the browser's own pointer
// is the remote one, without a frame's delay.
check(await until(async () => await unlike(288, 508, [255, 255, 255]) === 0, 5000, 50) &&
      await page.evaluate(() => getComputedStyle(document.getElementById("screen")).cursor !== "none"),
      "in control the picture leaves the pointer out and the browser's pointer shows");

// Typed text reaches the test window (it has the focus under the pointer).
await page.keyboard.type("hello");
const typed = () => xev.events.filter(e => e.type === "KeyPress" && e.text).map(e => e.text).join("");
await until(() => typed() === "hello");
check(typed() === "hello", `typed text reaches the test window ("${typed()}")`);

// The wheel scrolls: down is X button 5, up is 4.
await page.mouse.move(...at(200, 500));
await page.mouse.wheel({ deltaY: 100 });
await until(() => xev.events.some(e => e.type === "ButtonPress" && e.button === 5));
await page.mouse.wheel({ deltaY: -100 });
await until(() => xev.events.some(e => e.type === "ButtonPress" && e.button === 4));
check(xev.events.some(e => e.button === 5) && xev.events.some(e => e.button === 4), "the wheel scrolls down and up");

// A key held down in the picture is let go on the desktop when control goes
// off or the focus leaves the picture, though its own release then reaches
// another part of the page or none.
const shiftEvents = type => xev.events.filter(e => e.type === type && e.keysym === "Shift_L").length;
// Control is switched off from the keyboard's side (the focus stays on the
// picture), or the focus moves away.
const setControl = on => page.evaluate(on => {
  const box = document.getElementById("control");
  box.checked = on;
  box.dispatchEvent(new Event("change"));
}, on);
for (const [how, leave, back] of [
  ["control goes off", () => setControl(false), async () => { await setControl(true); await page.focus("#stage"); }],
  ["the focus moves to another control", () => page.focus("#quality"), () => page.focus("#stage")],
]) {
  const pressed = shiftEvents("KeyPress"), released = shiftEvents("KeyRelease");
  await page.keyboard.down("ShiftLeft");
  await until(() => shiftEvents("KeyPress") > pressed);
  await leave();
  const letGo = await until(() => shiftEvents("KeyRelease") > released, 3000);
  await page.keyboard.up("ShiftLeft");
  await back();
  check(letGo && shiftEvents("KeyPress") > pressed, `a key held when ${how} is let go on the desktop`);
}
check(await page.evaluate(() => document.getElementById("control").checked), "control is on again");

// Privacy: the X screen goes dark under the overlays, the page still shows
// the desktop, and a change beneath them still reaches the page.
await page.click("#privacy");
const dark = () => {
  const s = xScreen(display);
  return grid.filter(([x, y]) => s.rgb(x, y).every(v => v < 40)).length / grid.length;
};
await until(() => dark() > 0.8, 5000, 50);
check(dark() > 0.8, `"Privacy" on: the X screen shows the overlay (${(dark() * 100).toFixed(0)}% dark)`);
xdotool("search", "--name", "^Event Tester$", "windowmove", "%@", "700", "400");
await until(async () => near((await pagePicture(page)).rgb[grid.findIndex(([x, y]) => x === 900 && y === 500)],
                             [255, 255, 255]), 5000, 50);
picture = await pagePicture(page);
const white = picture.rgb[grid.findIndex(([x, y]) => x === 900 && y === 500)];
const blue = picture.rgb[grid.findIndex(([x, y]) => x === 500 && y === 300)];
check(near(white, [255, 255, 255]) && near(blue, BLUE),
      `…while the page shows the desktop beneath it, live (${white}; ${blue})`);
check(!(await page.evaluate(() => window.__corvane.messages.some(m => m.kind === "error"))), "the page shows no error");
await page.click("#privacy");
await until(() => dark() < 0.2, 5000, 50);
check(dark() < 0.2, "\"Privacy\" off: the overlay is gone");

// Closing the page stops the agent.
await page.close();
check(await until(() => agentsOf(a.host.pid) === 0, 5000, 50), "closing the page stops the agent");
await stop(a.host);

// --- a host that grants no input -------------------------------------------
const b = await startHost(bin, display, []);
const viewer = await browser.newPage();
await viewer.setViewport({ width: 1400, height: 900 });
await viewer.goto(b.url);
await viewer.waitForFunction(() => window.__corvane.frames > 0 && window.__corvane.state === "Connected", { timeout: 15000 });
const ui = await viewer.evaluate(() => ({ control: document.getElementById("control").disabled,
                                          note: document.getElementById("note").textContent }));
check(ui.control && /View only/.test(ui.note), `without the grant the page offers no control ("${ui.note}")`);
// Input sent anyway (as a page altered by hand would): the gate denies it.
xdotool("mousemove", "900", "500");  // keys would go to the test window
const seen = xev.events.length;
await viewer.evaluate(() => {
  send({ type: "pointer", x: 0.7, y: 0.7, button: 0, action: "down" });
  send({ type: "pointer", x: 0.7, y: 0.7, button: 0, action: "up" });
  send({ type: "key", code: "KeyQ", action: "down" });
  send({ type: "key", code: "KeyQ", action: "up" });
});
await viewer.waitForFunction(() => window.__corvane.denied.includes("input"), { timeout: 5000 });
const said = await viewer.evaluate(() => document.getElementById("note").textContent + " / " +
                                         window.__corvane.messages.map(m => m.text).join(" | "));
check(/Input denied/.test(said) && /Input is denied/.test(said), `the page says input is denied (${said})`);
await sleep(300);
check(xev.events.length === seen, "no event reaches X");
await viewer.close();
check(await until(() => agentsOf(b.host.pid) === 0, 5000, 50), "closing the page stops the agent");

// --- the X server goes away and comes back ---------------------------------
// The agent reports the lost picture; the page offers to show it again, and
// once the server is back the button brings the picture.
const lone = await startXvfb(640, 360);
const c = await startHost(bin, lone, []);
const again = await browser.newPage();
await again.goto(c.url);
await again.waitForFunction(() => window.__corvane.frames > 0 && window.__corvane.state === "Connected", { timeout: 15000 });
await stop(xServers.get(lone));
const offered = await again.waitForFunction(() => window.__corvane.messages.some(m => m.kind === "error") &&
                                                  !document.getElementById("again").hidden, { timeout: 15000 })
  .then(() => true, () => false);
check(offered, "when the X server goes, the page shows the error and offers to show the picture again");
await startXvfb(640, 360, lone);
const framesBefore = await again.evaluate(() => window.__corvane.frames);
// A press may meet the old display gone (another error) until the agent has
// listed the new one: pressed while it is offered, until a picture comes.
const back = await until(async () => {
  if (await again.evaluate(() => !document.getElementById("again").hidden)) await again.click("#again");
  return again.evaluate(n => window.__corvane.frames > n, framesBefore);
}, 10000, 300);
check(back && await again.evaluate(() => document.getElementById("again").hidden),
      "once it is back, the button brings the picture and goes");
await again.close();
await stop(c.host);

await browser.close();
clearTimeout(deadline);
cleanup();
console.log("browser test passed");
process.exit(0);
