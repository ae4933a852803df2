// The player page in headless Chromium, driven through its DevTools
// protocol (puppeteer-core against the installed browser), reading
// containers that `zorb serve` hands out:
//
// - a movie of about 20 MB (JPEG, 32- and 16-bit bitmaps, PCM sounds, texts)
//   at 8 Mbit/s: `start` and each `member` fire at the byte figures `zorb
//   inspect --stream --json` gives (plus at most the network read that
//   brought them), in the order those figures give; `start` comes before a
//   quarter of the download has passed; every chunk the browser inflated
//   hashes the same as the chunk `zorb expand` writes; the predicted and
//   observed times are printed as a table;
// - the same kind of movie little-endian, and one whose data area is laid
//   out against the score: both load, at their own figures;
// - truncated, damaged and crafted containers: an `error` naming what is
//   wrong, within a second;
// - no message on the console, and `zorb serve` refusing paths outside its
//   folder and stopping on SIGINT with 130.
//
// Screenshots (mid-download, desktop and phone width) are left in SHOTS.
//
// node player_test.mjs ZORB WORK SHOTS MODULES
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import zlib from "node:zlib";

const [zorb, work, shots, modules] = process.argv.slice(2);
const puppeteer = createRequire(path.join(modules, "package.json"))("puppeteer-core");
const RATE = "8M";
const RATE_BITS = 8e6;

let failures = 0;
let checks = 0;
function check(ok, what) {
  ++checks;
  if (!ok) {
    ++failures;
    console.log(`FAILED: ${what}`);
  }
}

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(path.join(work, "serve"), { recursive: true });
fs.mkdirSync(shots, { recursive: true });
const served = (name) => path.join(work, "serve", name);
const run = (...args) => execFileSync(zorb, args, { encoding: "utf8", maxBuffer: 1 << 28 });

// ---- media and movies ----------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; ++x) {
      const [r, g, b] = pixel(x, y);
      raw[row + 1 + x * 3] = r;
      raw[row + 2 + x * 3] = g;
      raw[row + 3 + x * 3] = b;
    }
  }
  const chunk = (tag, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(tag, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
function wav(rate, channels, bits, seconds, tone) {
  const frames = Math.round(rate * seconds);
  const bytes = frames * channels * (bits / 8);
  const out = Buffer.alloc(44 + bytes);
  out.write("RIFF", 0, "latin1");
  out.writeUInt32LE(36 + bytes, 4);
  out.write("WAVEfmt ", 8, "latin1");
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(channels, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE((rate * channels * bits) / 8, 28);
  out.writeUInt16LE((channels * bits) / 8, 32);
  out.writeUInt16LE(bits, 34);
  out.write("data", 36, "latin1");
  out.writeUInt32LE(bytes, 40);
  let seed = 7;
  for (let i = 0; i < frames; ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const v = 0.5 * Math.sin((2 * Math.PI * tone * i) / rate) + ((seed >>> 16) / 65536 - 0.5) * 0.2;
    for (let c = 0; c < channels; ++c) {
      const at = 44 + (i * channels + c) * (bits / 8);
      if (bits === 16) out.writeInt16LE(Math.round(v * 30000), at);
      else out[at] = Math.round(128 + v * 120);
    }
  }
  return out;
}
const noise = (x, y, s) => (((x * 73856093) ^ (y * 19349663) ^ s) >>> 0) % 41;
const photo = (s) => (x, y) => [
  Math.min(255, (x * 255) / 1024 + noise(x, y, s)),
  Math.min(255, (y * 255) / 768 + noise(y, x, s)),
  Math.min(255, ((x + y + s) % 256) * 0.6 + noise(x, y, s + 1)),
];
const flat = (s) => (x, y) => (Math.floor(x / 100) + Math.floor(y / 80) + s) % 3 === 0 ? [40, 90, 200] : y % 80 < 20 ? [230, 230, 235] : [250, 250, 250];

function makeMovie(dir, byteOrder, full) {
  const media = path.join(dir, "media");
  fs.mkdirSync(media, { recursive: true });
  const members = [];
  const put = (file, bytes) => fs.writeFileSync(path.join(media, file), bytes);
  const photos = full ? 4 : 1;
  for (let i = 0; i < photos; ++i) {
    put(`photo${i}.png`, png(1024, 768, photo(i * 37)));
    members.push({ name: `photo${i}`, type: "bitmap", image: `media/photo${i}.png`, depth: 32, imageCompression: "Jpeg", imageQuality: 70 });
  }
  for (let i = 0; i < (full ? 2 : 1); ++i) {
    put(`screen${i}.png`, png(800, 600, flat(i)));
    members.push({ name: `screen${i}`, type: "bitmap", image: `media/screen${i}.png`, depth: 32, imageCompression: "Standard" });
    put(`panel${i}.png`, png(800, 600, flat(i + 1)));
    members.push({ name: `panel${i}`, type: "bitmap", image: `media/panel${i}.png`, depth: 16, imageCompression: "Standard" });
  }
  put("music.wav", wav(44100, 2, 16, full ? 10 : 1, 440));
  members.push({ name: "music", type: "sound", sound: "media/music.wav" });
  put("click.wav", wav(22050, 1, 8, full ? 3 : 0.5, 880));
  members.push({ name: "click", type: "sound", sound: "media/click.wav" });
  for (let i = 0; i < (full ? 6 : 2); ++i) {
    members.push({ name: `text${i}`, type: "text", text: `Scene ${i}: ` + "the quick brown fox jumps over the lazy dog. ".repeat(40 + 60 * i) });
  }
  members.push({ name: "main", type: "script", script: 'on startMovie\n  play "music"\nend\n' });
  members.push({ name: "odd", type: "other", chunks: [{ tag: "XMED", hex: "0a0b0c0d" }] });
  // The score takes them in an order of its own: texts and sounds among
  // the pictures.
  const order = members.map((m) => m.name).sort((a, b) => ((a.charCodeAt(a.length - 1) * 7 + a.length) % 11) - ((b.charCodeAt(b.length - 1) * 7 + b.length) % 11) || (a < b ? -1 : 1));
  const manifest = {
    byteOrder,
    config: { version: 2000 },
    castLibraries: [{ name: "Internal", version: 2000, members }],
    scoreOrder: order.map((n) => ["Internal", n]),
  };
  fs.writeFileSync(path.join(dir, "movie.json"), JSON.stringify(manifest));
  const movie = path.join(dir, "movie.pkmv");
  run("build", path.join(dir, "movie.json"), "-o", movie, "-q");
  return movie;
}

// The chunks of a movie file, by index: its memory map names each.
function movieChunks(file) {
  const b = fs.readFileSync(file);
  const big = b.toString("latin1", 0, 4) === "RIFX";
  const u32 = (at) => (big ? b.readUInt32BE(at) : b.readUInt32LE(at));
  const mmap = u32(12 + 8 + 4);
  const count = u32(mmap + 8 + 4);
  const chunks = new Map();
  for (let i = 0; i < count; ++i) {
    const e = mmap + 16 + i * 16;
    if (u32(e + 12) & 1) continue;
    const size = u32(e + 4), offset = u32(e + 8);
    chunks.set(i, b.subarray(offset + 8, offset + 8 + size));
  }
  return chunks;
}
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

// ---- containers laid out by hand -----------------------------------------

function putVarInt(value) {
  const groups = [];
  let v = value >>> 0;
  do {
    groups.unshift(v & 0x7f);
    v = Math.floor(v / 128);
  } while (v > 0);
  return Buffer.from(groups.map((g, i) => (i < groups.length - 1 ? g | 0x80 : g)));
}
function getVarInt(b, at) {
  let v = 0;
  for (;;) {
    const x = b[at++];
    v = v * 128 + (x & 0x7f);
    if (!(x & 0x80)) return [v, at];
  }
}
// A container's sections and map, to lay out again.
function parseContainer(b) {
  const big = b.toString("latin1", 0, 4) === "RIFX";
  const sections = [];
  let at = 12;
  for (let i = 0; i < 4; ++i) {
    const tag = b.subarray(at, at + 4);
    const [length, body] = getVarInt(b, at + 4);
    sections.push({ tag, body: b.subarray(body, body + length) });
    at = body + length;
  }
  const abmp = sections[2].body;
  let [compressor, p] = getVarInt(abmp, 0);
  [, p] = getVarInt(abmp, p);
  const map = zlib.inflateSync(abmp.subarray(p));
  let q = 0;
  const field = () => {
    const [v, n] = getVarInt(map, q);
    q = n;
    return v;
  };
  const version = field(), last = field(), count = field();
  const entries = [];
  for (let i = 0; i < count; ++i) {
    const e = { index: field(), offset: field() | 0, compressedSize: field(), uncompressedSize: field(), compressorIndex: field() | 0 };
    e.tag = map.subarray(q, q + 4);
    q += 4;
    entries.push(e);
  }
  return { b, big, head: b.subarray(0, 12), sections, compressor, version, last, entries, dataStart: at };
}
// The container again, the data area's pieces in `order` (entry 2 first);
// `mapBody` may replace the map, `edit` change the entries once placed.
function layOut(c, order, mapBody, edit) {
  const data = [];
  let offset = 0;
  const moved = c.entries.map((e) => ({ ...e }));
  for (const index of order) {
    const e = moved.find((x) => x.index === index);
    const old = c.entries.find((x) => x.index === index);
    data.push(c.b.subarray(c.dataStart + old.offset, c.dataStart + old.offset + old.compressedSize));
    e.offset = offset;
    offset += e.compressedSize;
  }
  edit?.(moved);
  const body =
    mapBody ??
    Buffer.concat([
      putVarInt(c.version),
      putVarInt(c.last),
      putVarInt(moved.length),
      ...moved.flatMap((e) => [putVarInt(e.index), putVarInt(e.offset), putVarInt(e.compressedSize), putVarInt(e.uncompressedSize), putVarInt(e.compressorIndex), e.tag]),
    ]);
  const abmp = Buffer.concat([putVarInt(c.compressor), putVarInt(body.length), zlib.deflateSync(body)]);
  const section = (s, bodyBytes) => Buffer.concat([s.tag, putVarInt(bodyBytes.length), bodyBytes]);
  const out = Buffer.concat([
    c.head,
    section(c.sections[0], c.sections[0].body),
    section(c.sections[1], c.sections[1].body),
    section(c.sections[2], abmp),
    section(c.sections[3], Buffer.alloc(0)),
    ...data,
  ]);
  if (c.big) out.writeUInt32BE(out.length - 8, 4);
  else out.writeUInt32LE(out.length - 8, 4);
  return out;
}
const inDataArea = (c) => c.entries.filter((e) => e.offset >= 0).sort((a, b) => a.offset - b.offset);

// ---- the server and the browser ------------------------------------------

function serve(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(zorb, ["serve", path.join(work, "serve"), "--port", "0", "-q", ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) resolve({ child, base: `http://127.0.0.1:${m[1]}/`, port: +m[1] });
    });
    child.stderr.on("data", (d) => (child.errors = (child.errors ?? "") + d));
    child.on("exit", (code) => reject(new Error(`zorb serve ended with ${code} before it listened: ${child.errors ?? ""}`)));
  });
}
function stop(server) {
  return new Promise((resolve) => {
    server.child.removeAllListeners("exit");
    server.child.on("exit", (code, signal) => resolve({ code, signal, errors: server.child.errors ?? "" }));
    server.child.kill("SIGINT");
  });
}
function get(port, rawPath, headers = {}) {
  return new Promise((resolve) => {
    http.get({ host: "127.0.0.1", port, path: rawPath, headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
  });
}

function chromium() {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  }
  throw new Error("chromium is not installed; make test installs it (Debian's package chromium)");
}

const console_ = [];
async function open(browser, url, width, height) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.on("console", (m) => console_.push(`${url}: console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => console_.push(`${url}: page error: ${e.message}`));
  await page.goto(url);
  return page;
}
async function finished(page, seconds = 60) {
  await page.waitForFunction(() => ["done", "error"].includes(window.zorbPlayer?.state), { timeout: seconds * 1000 });
  return page.evaluate(() => window.zorbPlayer);
}

// ---- the test -------------------------------------------------------------

const t0 = Date.now();
const movie = makeMovie(path.join(work, "big"), "big", true);
run("compress", movie, "-o", served("movie.zorb"), "-q");
const again = path.join(work, "again.pkmv");
run("expand", served("movie.zorb"), "-o", again, "-q");
const model = JSON.parse(run("inspect", "--stream", "--json", "--rate", RATE, served("movie.zorb")));
const little = makeMovie(path.join(work, "little"), "little", false);
run("compress", little, "-o", served("little.zorb"), "-q");
run("expand", served("little.zorb"), "-o", path.join(work, "little-again.pkmv"), "-q");
const littleModel = JSON.parse(run("inspect", "--stream", "--json", served("little.zorb")));

// Against the score: the data area's chunks from the highest index down.
const c = parseContainer(fs.readFileSync(served("movie.zorb")));
const descending = [2, ...inDataArea(c).filter((e) => e.index !== 2).map((e) => e.index).sort((a, b) => b - a)];
fs.writeFileSync(served("against.zorb"), layOut(c, descending));
run("test", served("against.zorb"), "-q");
const againstModel = JSON.parse(run("inspect", "--stream", "--json", served("against.zorb")));

// Cut inside a chunk of the data area, and one byte changed inside a
// deflated chunk.
const pieces = inDataArea(c);
const cutIn = pieces[Math.floor(pieces.length / 2)];
const cutAt = c.dataStart + cutIn.offset + Math.floor(cutIn.compressedSize / 2);
fs.writeFileSync(served("truncated.zorb"), c.b.subarray(0, cutAt));
const zlibIndex = JSON.parse(run("inspect", "--json", served("movie.zorb")))
  .chunks.filter((e) => e.compressor && /deflate/.test(e.compressor.name) && e.index > 2 && e.compressedSize > 1000)
  .map((e) => e.index);
const hurt = c.entries.find((e) => e.index === zlibIndex[Math.floor(zlibIndex.length / 2)]);
const damaged = Buffer.from(c.b);
damaged[c.dataStart + hurt.offset + Math.floor(hurt.compressedSize / 2)] ^= 0x5a;
fs.writeFileSync(served("damaged.zorb"), damaged);
// Containers whose header lies, each with the words its error must hold.
const order = inDataArea(c).map((e) => e.index);
const lying = (edit) => layOut(c, order, undefined, edit);
const tagOf = (e) => e.tag.toString("latin1");
const hostile = [
  ["garbage", Buffer.from("not a container at all, only words"), /not a container/],
  ["header-cut", c.b.subarray(0, 40), /header|ends after 40 bytes/],
  ["count-bomb", layOut(c, order, Buffer.concat([putVarInt(c.version), putVarInt(0x0fffffff), putVarInt(0x0fffffff), Buffer.alloc(30)])), /entries cannot fit/],
  ["size-lie", lying((x) => (x.find((e) => e.index === hurt.index).uncompressedSize = 0xfffffff0)), new RegExp(`chunk ${hurt.index} \\("${tagOf(hurt)}"\\)`)],
  ["past-end", lying((x) => (x.find((e) => e.index === hurt.index).compressedSize += 1 << 30)), new RegExp(`chunk ${hurt.index} .*pass the container's end`)],
];
for (const [name, bytes] of hostile) fs.writeFileSync(served(`${name}.zorb`), bytes);
const movieBytes = fs.statSync(movie).size;
console.log(`movies made in ${((Date.now() - t0) / 1000).toFixed(1)} s: movie ${movieBytes} bytes, container ${model.container.bytes} bytes`);

const slow = await serve("--rate", RATE);
const fast = await serve();
const root = process.getuid?.() === 0;
const browser = await puppeteer.launch({
  executablePath: chromium(),
  headless: true,
  userDataDir: fs.mkdtempSync(path.join(work, "profile-")),
  args: [
    ...(root ? ["--no-sandbox"] : []),
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
try {
  // -- the movie at 8 Mbit/s --
  const page = await open(browser, `${slow.base}player.html?src=movie.zorb&rate=${RATE}&hash=1`, 1280, 800);
  await page.waitForFunction(
    () => {
      const p = window.zorbPlayer.events.filter((e) => e.type === "progress").pop();
      return window.zorbPlayer.state !== "loading" || (p && p.bytes > p.total * 0.45);
    },
    { timeout: 60000 },
  );
  await page.screenshot({ path: path.join(shots, "player-mid-download.png") });
  const log = await finished(page);
  await page.screenshot({ path: path.join(shots, "player-1280x800.png") });
  await page.setViewport({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(shots, "player-phone.png") });
  check(log.state === "done", `movie.zorb: the page ended in "${log.state}": ${JSON.stringify(log.events.filter((e) => e.type === "error"))}`);

  const byType = (t) => log.events.filter((e) => e.type === t);
  const within = (e, bytes) => e !== undefined && e.bytes >= bytes && e.bytes - e.read < bytes;
  const start = byType("start")[0];
  const done = byType("done")[0];
  check(within(start, model.container.start.bytes), `start at ${start?.bytes} bytes (read ${start?.read}), the model gives ${model.container.start.bytes}`);
  check(start.time < done.time / 4, `start after ${start.time} ms, not before a quarter of the download's ${done.time} ms`);
  const members = byType("member");
  const positions = model.positions.filter((p) => p.inContainer);
  check(members.length === positions.length, `${members.length} member events for the score's ${positions.length} held members`);
  const rows = [];
  for (const p of positions) {
    const e = members.find((m) => m.castLib === p.castLib && m.number === p.member);
    check(within(e, p.bytes), `position ${p.position} (${p.name}) at ${e?.bytes} bytes (read ${e?.read}), the model gives ${p.bytes}`);
    check(e?.expectedBytes === p.bytes, `position ${p.position}: the page predicts ${e?.expectedBytes} bytes, the model ${p.bytes}`);
    rows.push([p.position, `${p.castLib}:${p.member} ${p.name}`, p.type, p.bytes, p.seconds, (e?.time ?? NaN) / 1000]);
  }
  // The order the figures give: by the bytes each needs, the score's order
  // among equals.
  const expected = positions.slice().sort((a, b) => a.bytes - b.bytes || a.position - b.position).map((p) => p.name);
  check(JSON.stringify(members.map((m) => m.name)) === JSON.stringify(expected), `members came as ${members.map((m) => m.name)}, not ${expected}`);

  // Every chunk the browser inflated against the one expand wrote.
  const chunks = movieChunks(again);
  const inflated = Object.keys(log.hashes).map(Number).filter((i) => i > 2);
  const written = c.entries.filter((e) => e.index > 2 && (e.offset >= 0 || e.uncompressedSize > 0)).length;
  check(inflated.length === written, `the browser inflated ${inflated.length} chunks of the ${written} the container holds`);
  const differ = inflated.filter((i) => !chunks.has(i) || sha(chunks.get(i)) !== log.hashes[i]);
  check(differ.length === 0, `chunks ${differ.join(", ")} differ from the ones zorb expand writes`);

  console.log(`\nmovie.zorb at ${RATE}bit/s: ${model.container.bytes} bytes, start predicted ${model.container.start.seconds.toFixed(3)} s, observed ${(start.time / 1000).toFixed(3)} s; whole ${model.container.whole.seconds.toFixed(3)} s, observed ${(done.time / 1000).toFixed(3)} s`);
  console.log("| position | member | type | bytes | predicted s | observed s |");
  console.log("|---:|---|---|---:|---:|---:|");
  for (const [pos, name, type, bytes, p, o] of rows) console.log(`| ${pos} | ${name} | ${type} | ${bytes} | ${p.toFixed(3)} | ${o.toFixed(3)} |`);
  console.log(`${inflated.length} chunks inflated by the browser, each equal to zorb expand's; screenshots in ${shots}\n`);
  await page.close();

  // -- little-endian, and a layout against the score, on the fast server --
  for (const [name, m, expandedFile] of [
    ["little.zorb", littleModel, path.join(work, "little-again.pkmv")],
    ["against.zorb", againstModel, again],
  ]) {
    const p = await open(browser, `${fast.base}player.html?src=${name}&hash=1`, 1280, 800);
    const l = await finished(p);
    check(l.state === "done", `${name}: the page ended in "${l.state}" ${JSON.stringify(l.events.filter((e) => e.type === "error"))}`);
    const ms = l.events.filter((e) => e.type === "member");
    for (const q of m.positions.filter((x) => x.inContainer)) {
      const e = ms.find((x) => x.castLib === q.castLib && x.number === q.member);
      check(within(e, q.bytes), `${name}: position ${q.position} at ${e?.bytes} bytes (read ${e?.read}), the model gives ${q.bytes}`);
    }
    const ch = movieChunks(expandedFile);
    const bad = Object.entries(l.hashes).filter(([i]) => +i > 2 && (!ch.has(+i) || sha(ch.get(+i)) !== l.hashes[i]));
    check(bad.length === 0 && Object.keys(l.hashes).length > 5, `${name}: chunks ${bad.map(([i]) => i)} differ from zorb expand's`);
    if (name === "against.zorb") {
      const got = ms.map((x) => x.positions[0]);
      check(got.some((x, i) => i > 0 && x < got[i - 1]), `against.zorb: the members came in score order (${got}), so the layout tested nothing`);
    }
    if (name === "little.zorb") await p.screenshot({ path: path.join(shots, "player-little-endian.png") });
    await p.close();
  }

  // -- damaged and crafted containers --
  const cases = [
    ["truncated.zorb", new RegExp(`chunk ${cutIn.index} \\("${tagOf(cutIn)}"\\)`)],
    ["damaged.zorb", new RegExp(`chunk ${hurt.index} \\("${tagOf(hurt)}"\\)`)],
    ...hostile.map(([n, , words]) => [`${n}.zorb`, words]),
  ];
  for (const [name, words] of cases) {
    const p = await open(browser, `${fast.base}player.html?src=${name}`, 1280, 800);
    const l = await finished(p, 10);
    const error = l.events.find((e) => e.type === "error");
    check(l.state === "error" && error !== undefined, `${name}: ended in "${l.state}", not an error`);
    check(words.test(error?.message ?? ""), `${name}: the error "${error?.message}" does not match ${words}`);
    check(error !== undefined && error.time < 1000, `${name}: the error came after ${error?.time} ms`);
    console.log(`${name}: ${error?.message} (after ${Math.round(error?.time)} ms)`);
    if (name === "damaged.zorb") await p.screenshot({ path: path.join(shots, "player-damaged.png") });
    await p.close();
  }
} finally {
  await browser.close();
}
check(console_.length === 0, `the console says:\n  ${console_.join("\n  ")}`);

// The server: paths outside its folder, and a clean stop.
fs.symlinkSync("/etc/passwd", served("escape"));
for (const [p, status] of [
  ["/movie.zorb", 200],
  ["/../movie.zorb", 403],
  ["/%2e%2e/%2e%2e/etc/passwd", 403],
  ["/escape", 403],
  ["/missing.zorb", 404],
]) {
  const got = await get(fast.port, p);
  check(got === status, `GET ${p}: ${got}, not ${status}`);
}
// Ranges: inside the file, its last byte, and past its end.
const servedSize = fs.statSync(served("movie.zorb")).size;
for (const [range, status] of [
  ["bytes=0-9", 206],
  [`bytes=${servedSize - 1}-`, 206],
  ["bytes=-1", 206],
  [`bytes=${servedSize}-`, 416],
  [`bytes=${servedSize + 100}-${servedSize + 200}`, 416],
]) {
  const got = await get(fast.port, "/movie.zorb", { Range: range });
  check(got === status, `GET /movie.zorb with Range: ${range}: ${got}, not ${status}`);
}
for (const s of [slow, fast]) {
  const { code, errors } = await stop(s);
  check(code === 130 && /zorb serve: stopped/.test(errors), `zorb serve after SIGINT: exit ${code}, "${errors.trim()}"`);
}
console.log(`${checks - failures} passed, ${failures} failed`);
// The movies are large and made again every run; a failed run keeps them.
if (failures === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);
