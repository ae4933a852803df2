// Reads a zorb container while it downloads, with nothing but what the
// browser has: the header and chunk map as soon as their bytes are in, the
// initial load segment (everything a player needs to start) inflated with
// DecompressionStream("deflate"), then each chunk as its last byte arrives.
//
//   const reader = new ZorbReader();
//   reader.addEventListener("member", (e) => show(e.detail));
//   await reader.read((await fetch("movie.zorb")).body);
//
// Events (CustomEvent, the figures in `detail`):
//   header    the header and the map: byte order, form, size, compressors
//   chunk     a chunk's expanded bytes (index, tag, bytes, placement)
//   start     the player could start: cast libraries, members, score order
//   member    a member whose every chunk is in (cast library, number, type,
//             name, properties, positions in the score, its chunks)
//   progress  after every network read
//   done      the whole container was read and every chunk checked
//   error     what is wrong and where; nothing follows it
// Each detail also has `bytes` (the container's bytes received when the
// event fired), `read` (the size of the network read that brought the last
// of them) and `time` (milliseconds since read() began).
//
// Every container is taken as hostile: a size it states is allocated only
// once the bytes that prove it have arrived (an expanded chunk grows as the
// inflater hands out its output, and stops at the size its map entry
// records), and anything out of place is an `error` with a message.

const NULL_COMPRESSOR = "{045d0028-4fa1-4460-9c14-cf96a2a1b7dd}";
const ZLIB_COMPRESSORS = new Set([
  "{3b8dbf45-bd3c-4326-82b2-2d8981aaed25}", // the standard compressor
  "{4adadb81-0abc-4e7c-b28a-37898c288626}", // the general deflate compressor
]);
const FORMAT_VERSION = 0x501;
const SEGMENT_INDEX = 2;
// The compressor table is a few entries; a "table" expanding past this is
// not one.
const MAX_TABLE_BYTES = 1 << 20;
// The smallest map entry: five one-byte numbers and a tag.
const MIN_ENTRY_BYTES = 9;
// Deflate expands at most about 1032 to 1; a map entry claiming more than
// that of its stored bytes cannot be right.
const MAX_DEFLATE_RATIO = 1032;
const MEMBER_TYPES = { 1: "bitmap", 2: "sound", 3: "text", 4: "script", 5: "other" };

class ZorbError extends Error {}

export function tagText(tag) {
  let text = "";
  for (let shift = 24; shift >= 0; shift -= 8) {
    const c = (tag >>> shift) & 0xff;
    text += c >= 0x20 && c < 0x7f && c !== 0x5c ? String.fromCharCode(c) : "\\x" + c.toString(16).padStart(2, "0");
  }
  return text;
}

// chunk 17 ("BITD"), the way messages name a chunk.
export function chunkName(index, tag) {
  return `chunk ${index} ("${tagText(tag)}")`;
}

function hex(value, digits) {
  return value.toString(16).padStart(digits, "0");
}

// Fixed-width numbers in the container's byte order, over a view that
// refuses to read past its end.
class Fields {
  constructor(bytes, bigEndian, what) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.big = bigEndian;
    this.what = what;
    this.at = 0;
  }
  get left() {
    return this.bytes.length - this.at;
  }
  need(n, field) {
    if (n > this.left) {
      throw new ZorbError(`${this.what}: ${field} at byte ${this.at} runs past its end (${this.bytes.length} bytes)`);
    }
  }
  u32(field) {
    this.need(4, field);
    const v = this.view.getUint32(this.at, !this.big);
    this.at += 4;
    return v;
  }
  u16(field) {
    this.need(2, field);
    const v = this.view.getUint16(this.at, !this.big);
    this.at += 2;
    return v;
  }
  u16be(field) {
    this.need(2, field);
    const v = this.view.getUint16(this.at, false);
    this.at += 2;
    return v;
  }
  take(n, field) {
    this.need(n, field);
    const part = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return part;
  }
  // A length-prefixed text.
  text(field) {
    const n = this.u32(field + "'s length");
    return utf8(this.take(n, field));
  }
  // Zero bytes up to a multiple of 4 from `start`.
  padFrom(start, field) {
    const pad = (4 - ((this.at - start) % 4)) % 4;
    this.take(pad, field + "'s padding");
  }
  varint(field) {
    return readVarInt(this.bytes, this.at, this.what, field, (next) => (this.at = next));
  }
}

const decoder = new TextDecoder("utf-8");
function utf8(bytes) {
  return decoder.decode(bytes);
}

// A variable-length integer at `at`: seven bits a byte, most significant
// group first, every byte but the last with its top bit set; at most five
// bytes and 32 bits. Returns the value, or undefined when the bytes end
// before it does.
function readVarInt(bytes, at, what, field, advance) {
  let value = 0;
  for (let i = 0; i < 5; ++i) {
    if (at + i >= bytes.length) {
      if (advance === undefined) return undefined;
      throw new ZorbError(`${what}: ${field} at byte ${at} runs past its end`);
    }
    const b = bytes[at + i];
    value = value * 128 + (b & 0x7f);
    if ((b & 0x80) === 0) {
      if (value > 0xffffffff) throw new ZorbError(`${what}: ${field} at byte ${at} is larger than 32 bits`);
      if (advance !== undefined) advance(at + i + 1);
      return value;
    }
  }
  throw new ZorbError(`${what}: ${field} at byte ${at} is longer than five bytes`);
}

const signed = (v) => v | 0;

// The bytes of a zlib stream, inflated; at most `limit` bytes, and exactly
// that many when `exact`.
async function inflate(bytes, limit, exact, name) {
  if (typeof DecompressionStream !== "function") {
    throw new ZorbError("this browser has no DecompressionStream to inflate the chunks with");
  }
  const stream = new DecompressionStream("deflate");
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  const parts = [];
  let total = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        reader.cancel().catch(() => {});
        throw new ZorbError(`${name}: expands past the ${limit} bytes ${exact ? "its map entry records" : "it may have"}`);
      }
      parts.push(value);
    }
  } catch (e) {
    if (e instanceof ZorbError) throw e;
    throw new ZorbError(`${name}: corrupt zlib data (${e.message})`);
  }
  if (exact && total !== limit) {
    throw new ZorbError(`${name}: expands to ${total} bytes, but its map entry records ${limit}`);
  }
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A property list: count, then name, kind (1 integer, 2 symbol, 3 string)
// and value, each property padded to a multiple of 4 bytes.
function readProperties(f) {
  const props = {};
  const count = f.u32("the property count");
  // Each property takes at least 12 bytes: no count can ask for more.
  if (count > f.left / 12) throw new ZorbError(`${f.what}: ${count} properties cannot fit in ${f.left} bytes`);
  for (let k = 0; k < count; ++k) {
    const start = f.at;
    const name = f.text(`property ${k + 1}'s name`);
    const kind = f.u32(`property ${k + 1}'s kind`);
    let value;
    if (kind === 1) {
      value = signed(f.u32(`property "${name}"`));
    } else if (kind === 2 || kind === 3) {
      value = f.text(`property "${name}"`);
      if (kind === 2) value = { symbol: value };
    } else {
      throw new ZorbError(`${f.what}: property "${name}" is of kind ${kind}, not 1, 2 or 3`);
    }
    f.padFrom(start, `property "${name}"`);
    props[name] = value;
  }
  return props;
}

function compressorKind(c) {
  if (c.id === NULL_COMPRESSOR) return "stored";
  if (ZLIB_COMPRESSORS.has(c.id)) return "zlib";
  return "unknown";
}

export class ZorbReader extends EventTarget {
  constructor() {
    super();
    this.received = 0;
    this.pieces = []; // {start, bytes} of what arrived and may still be needed
    this.size = null; // the container's size, from its header
    this.header = null;
    this.entries = null;
    this.started = false;
    this.failed = false;
  }

  // Reads the stream to its end, or to the first error. Resolves either
  // way; an error is an event, never a rejection.
  async read(stream) {
    this.t0 = performance.now();
    this.lastRead = 0;
    const reader = stream.getReader();
    try {
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch (e) {
          throw new ZorbError(`the download failed after ${this.received} bytes: ${e.message}`);
        }
        if (chunk.done) break;
        const bytes = chunk.value;
        if (bytes.length === 0) continue;
        this.lastRead = bytes.length;
        this.pieces.push({ start: this.received, bytes });
        this.received += bytes.length;
        if (this.size !== null && this.received > this.size) {
          throw new ZorbError(`bytes follow the container's end at byte ${this.size}, which its header gives`);
        }
        await this.advance();
        this.emit("progress", { total: this.size, chunksDone: this.chunksDone ?? 0, chunks: this.dataChunks?.length ?? 0 });
      }
      this.finish();
      this.emit("done", {
        size: this.received,
        chunks: this.chunksDone,
        members: this.members.length,
      });
    } catch (e) {
      reader.cancel().catch(() => {});
      this.failed = true;
      this.emit("error", { message: e instanceof ZorbError ? e.message : `the reader failed: ${e.message}` });
    }
  }

  emit(type, detail) {
    detail.bytes = this.received;
    detail.read = this.lastRead;
    detail.time = performance.now() - this.t0;
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // The bytes [start, end) of the container, which have all arrived.
  take(start, end) {
    const out = new Uint8Array(end - start);
    for (const p of this.pieces) {
      const pEnd = p.start + p.bytes.length;
      if (pEnd <= start || p.start >= end) continue;
      const from = Math.max(start, p.start);
      const to = Math.min(end, pEnd);
      out.set(p.bytes.subarray(from - p.start, to - p.start), from - start);
    }
    return out;
  }

  // Lets go of the pieces before `keep`: nothing needs them any more.
  drop(keep) {
    let n = 0;
    while (n < this.pieces.length && this.pieces[n].start + this.pieces[n].bytes.length <= keep) ++n;
    if (n > 0) this.pieces.splice(0, n);
  }

  async advance() {
    if (this.header === null && !(await this.readHeader())) return;
    await this.readChunks();
  }

  // The outer header and the four sections once their bytes are in; false
  // while they are not.
  async readHeader() {
    if (this.received < (this.headerNeed ?? 12)) return false;
    const head = this.take(0, 12);
    const magic = utf8(head.subarray(0, 4));
    if (magic !== "RIFX" && magic !== "XFIR") {
      throw new ZorbError(`not a container: it begins "${tagText(new DataView(head.buffer).getUint32(0, false))}", not "RIFX" or "XFIR"`);
    }
    const big = magic === "RIFX";
    const f = new Fields(head, big, "the header");
    f.u32("the magic");
    const length = f.u32("the length");
    const form = f.u32("the form type");
    const formName = tagText(form);
    if (formName !== "FGDM" && formName !== "FGDC") {
      throw new ZorbError(`not a container: its form type is "${formName}", not "FGDM" or "FGDC"`);
    }
    // Walk the sections as far as the bytes go.
    const sections = [];
    let at = 12;
    const window = this.take(0, Math.min(this.received, length + 8));
    for (const expected of ["Fver", "Fcdr", "ABMP", "FGEI"]) {
      if (at + 4 > window.length) return this.waitHeader(length, at + 9);
      const tag = new Fields(window.subarray(at, at + 4), big, expected).u32("tag");
      if (tagText(tag) !== expected) {
        throw new ZorbError(`section at byte ${at}: "${tagText(tag)}" where "${expected}" belongs`);
      }
      let bodyAt = 0;
      const body = readVarInt(window, at + 4, expected, "the length", undefined);
      if (body === undefined) return this.waitHeader(length, at + 9);
      readVarInt(window, at + 4, expected, "the length", (next) => (bodyAt = next));
      if (bodyAt + body > length + 8) {
        throw new ZorbError(`${expected}: its ${body} bytes at byte ${bodyAt} pass the container's end at ${length + 8}`);
      }
      if (expected === "FGEI" && body !== 0) throw new ZorbError(`FGEI: its length is ${body}, not 0`);
      if (bodyAt + body > window.length) return this.waitHeader(length, bodyAt + body);
      sections.push({ tag: expected, offset: at, body: window.subarray(bodyAt, bodyAt + body) });
      at = bodyAt + body;
    }
    this.size = length + 8;
    if (this.received > this.size) {
      throw new ZorbError(`bytes follow the container's end at byte ${this.size}, which its header gives`);
    }
    const h = { bigEndian: big, form: formName === "FGDM" ? "movie" : "cast library", size: this.size, dataStart: at };
    // "Fver": the format's version, the source's two version words, a text.
    const fver = new Fields(sections[0].body, big, "Fver");
    h.formatVersion = fver.varint("the format version");
    if (h.formatVersion !== FORMAT_VERSION) {
      throw new ZorbError(`Fver: format version 0x${hex(h.formatVersion, 3)}; this reader knows 0x501`);
    }
    h.sourceVersionA = fver.varint("the first source version");
    h.sourceVersionB = fver.varint("the second source version");
    fver.need(1, "the text's length");
    h.versionText = utf8(fver.take(fver.bytes[fver.at++], "the text"));
    // "Fcdr": the compressor table, inflated.
    const table = await inflate(sections[1].body, MAX_TABLE_BYTES, false, "Fcdr");
    h.compressors = this.readCompressors(new Fields(table, big, "Fcdr"));
    // "ABMP": the map, inflated with the compressor it names.
    const abmp = new Fields(sections[2].body, big, "ABMP");
    const mapCompressor = signed(abmp.varint("the compressor index"));
    const mapLength = abmp.varint("the map's length");
    const packed = abmp.take(abmp.left, "the map");
    const c = h.compressors[mapCompressor];
    if (c === undefined) throw new ZorbError(`ABMP: compressor ${mapCompressor} is not in the table`);
    let map;
    if (compressorKind(c) === "stored") {
      if (packed.length !== mapLength) {
        throw new ZorbError(`ABMP: stored map body has ${packed.length} bytes, ${mapLength} recorded`);
      }
      map = packed;
    } else if (compressorKind(c) === "zlib") {
      if (mapLength > packed.length * MAX_DEFLATE_RATIO + 64) {
        throw new ZorbError(`ABMP: ${packed.length} bytes cannot expand to the ${mapLength} recorded`);
      }
      map = await inflate(packed, mapLength, true, "ABMP");
    } else {
      throw new ZorbError(`ABMP: map compressed by unknown compressor ${c.id} ("${c.name}")`);
    }
    this.readMap(new Fields(map, big, "ABMP"), h);
    this.header = h;
    this.emit("header", {
      byteOrder: big ? "big" : "little",
      form: h.form,
      size: h.size,
      dataStart: h.dataStart,
      formatVersion: h.formatVersion,
      versionText: h.versionText,
      compressors: h.compressors.map((k) => ({ id: k.id, name: k.name })),
      entries: this.entries.length,
      startBytes: h.dataStart + this.segment.compressedSize,
    });
    return true;
  }

  // Waits for the header's next `need` bytes (at most its end), unless the
  // bytes it claims could never come.
  waitHeader(length, need) {
    if (this.received >= length + 8) throw new ZorbError(`the header's sections run past the container's end at ${length + 8}`);
    this.headerNeed = Math.min(need, length + 8);
    return false;
  }

  readCompressors(f) {
    const count = f.u16("the count");
    if (count > 32767 || count * 16 > f.left) {
      throw new ZorbError(`Fcdr: ${count} compressors cannot fit in ${f.bytes.length} bytes`);
    }
    const list = [];
    for (let i = 0; i < count; ++i) {
      const d1 = f.u32("an identifier");
      const d2 = f.u16("an identifier");
      const d3 = f.u16("an identifier");
      const d4 = Array.from(f.take(8, "an identifier"), (b) => hex(b, 2)).join("");
      list.push({ id: `{${hex(d1, 8)}-${hex(d2, 4)}-${hex(d3, 4)}-${d4.slice(0, 4)}-${d4.slice(4)}}` });
    }
    for (const c of list) {
      const end = f.bytes.indexOf(0, f.at);
      if (end === -1) throw new ZorbError(`Fcdr: the name of compressor ${list.indexOf(c)} has no end`);
      c.name = utf8(f.bytes.subarray(f.at, end));
      f.at = end + 1;
    }
    return list;
  }

  readMap(f, h) {
    const version = f.varint("the source version");
    if (version !== h.sourceVersionA) {
      throw new ZorbError(`ABMP: source version ${version}, but Fver says ${h.sourceVersionA}`);
    }
    const lastIndex = signed(f.varint("the last index"));
    const count = f.varint("the entry count");
    if (count > f.left / MIN_ENTRY_BYTES) {
      throw new ZorbError(`ABMP: ${count} entries cannot fit in the map's ${f.bytes.length} bytes`);
    }
    const entries = [];
    const dataBytes = h.size - h.dataStart;
    for (let i = 0; i < count; ++i) {
      const e = {};
      e.index = signed(f.varint(`entry ${i}'s index`));
      e.offset = signed(f.varint(`entry ${i}'s offset`));
      e.compressedSize = f.varint(`entry ${i}'s stored size`);
      e.uncompressedSize = f.varint(`entry ${i}'s expanded size`);
      e.compressorIndex = signed(f.varint(`entry ${i}'s compressor`));
      e.tag = f.u32(`entry ${i}'s tag`);
      const name = chunkName(e.index, e.tag);
      e.name = name;
      if (e.index < 0 || (i > 0 && e.index <= entries[i - 1].index)) {
        throw new ZorbError(`ABMP: entry ${i} has index ${e.index}, not above the one before it`);
      }
      if (e.index > lastIndex) throw new ZorbError(`ABMP: ${name} is past the last index, ${lastIndex}`);
      if (e.offset < -1) throw new ZorbError(`${name}: offset ${e.offset}`);
      if (e.offset >= 0) {
        if (e.offset + e.compressedSize > dataBytes) {
          throw new ZorbError(
            `${name}: its ${e.compressedSize} bytes at ${e.offset} of the data area pass the container's end (${dataBytes} bytes of data)`,
          );
        }
        const c = h.compressors[e.compressorIndex];
        if (c === undefined) throw new ZorbError(`${name}: compressor ${e.compressorIndex} is not in the table`);
        e.kind = compressorKind(c);
        if (e.kind === "unknown") throw new ZorbError(`${name}: compressed by unknown compressor ${c.id} ("${c.name}")`);
        if (e.kind === "stored" && e.compressedSize !== e.uncompressedSize) {
          throw new ZorbError(`${name}: stored as is, but its sizes differ (${e.compressedSize} and ${e.uncompressedSize})`);
        }
        if (e.kind === "zlib" && e.uncompressedSize > e.compressedSize * MAX_DEFLATE_RATIO + 64) {
          throw new ZorbError(`${name}: ${e.compressedSize} bytes cannot expand to the ${e.uncompressedSize} recorded`);
        }
        e.start = h.dataStart + e.offset;
        e.end = e.start + e.compressedSize;
      } else if (e.compressedSize !== e.uncompressedSize) {
        throw new ZorbError(`${name}: held in the initial load segment, but its sizes differ`);
      }
      entries.push(e);
    }
    if (f.left !== 0) throw new ZorbError(`ABMP: ${f.left} bytes follow the last entry`);
    this.entries = entries;
    this.byIndex = new Map(entries.map((e) => [e.index, e]));
    const segment = this.byIndex.get(SEGMENT_INDEX);
    if (segment === undefined || segment.offset !== 0) {
      throw new ZorbError("the map has no initial load segment at the data area's start (entry 2)");
    }
    this.segment = segment;
    // What the data area holds, by where each piece ends: a chunk is read
    // as soon as its last byte is in.
    this.dataChunks = entries.filter((e) => e.offset >= 0).sort((a, b) => a.end - b.end || a.start - b.start);
    this.byStart = this.dataChunks.slice().sort((a, b) => a.start - b.start);
    this.nextChunk = 0;
    this.nextStart = 0;
    this.chunksDone = 0;
  }

  // Every chunk of the data area whose bytes are all in, in the order they
  // came.
  async readChunks() {
    while (this.nextChunk < this.dataChunks.length && this.dataChunks[this.nextChunk].end <= this.received) {
      const e = this.dataChunks[this.nextChunk++];
      const stored = this.take(e.start, e.end);
      const bytes = e.kind === "stored" ? stored : await inflate(stored, e.uncompressedSize, true, e.name);
      e.done = true;
      ++this.chunksDone;
      if (e.index === SEGMENT_INDEX) {
        this.readSegment(bytes);
      } else {
        this.emit("chunk", { index: e.index, tag: tagText(e.tag), placement: "data area", data: bytes });
        if (this.started) this.arrived(e, bytes);
        else (this.early ??= []).push([e, bytes]);
      }
      while (this.nextStart < this.byStart.length && this.byStart[this.nextStart].done) ++this.nextStart;
      this.drop(this.nextStart < this.byStart.length ? this.byStart[this.nextStart].start : this.received);
    }
  }

  // The initial load segment: each chunk index followed by that chunk's
  // bytes, as many as its map entry says.
  readSegment(segment) {
    const held = new Map();
    let at = 0;
    while (at < segment.length) {
      let next = 0;
      const index = signed(readVarInt(segment, at, "the initial load segment", "a chunk index", (n) => (next = n)));
      const e = this.byIndex.get(index);
      if (e === undefined) throw new ZorbError(`the initial load segment holds chunk ${index} at byte ${at}, which the map does not list`);
      if (e.offset !== -1) throw new ZorbError(`the initial load segment holds ${e.name}, which the map places in the data area`);
      if (held.has(index)) throw new ZorbError(`the initial load segment holds ${e.name} twice`);
      if (next + e.uncompressedSize > segment.length) {
        throw new ZorbError(`the initial load segment ends inside ${e.name} (${e.uncompressedSize} bytes at ${next})`);
      }
      held.set(index, segment.subarray(next, next + e.uncompressedSize));
      at = next + e.uncompressedSize;
    }
    for (const e of this.entries) {
      if (e.offset !== -1 || held.has(e.index)) continue;
      if (e.uncompressedSize !== 0) throw new ZorbError(`${e.name}: the map places it in the initial load segment, which does not hold it`);
      e.notWritten = true;
    }
    this.held = held;
    for (const [index, data] of held) {
      const e = this.byIndex.get(index);
      this.emit("chunk", { index, tag: tagText(e.tag), placement: "initial load segment", data });
    }
    this.readStructures();
  }

  // The one chunk of a tag in the segment, or null; a second is an error.
  only(tag) {
    let found = null;
    for (const [index, data] of this.held) {
      const e = this.byIndex.get(index);
      if (tagText(e.tag) !== tag) continue;
      if (found !== null) throw new ZorbError(`${e.name}: a second "${tag}" after chunk ${found.index}; a movie has one`);
      found = { index, data, e };
    }
    return found;
  }

  readStructures() {
    const big = this.header.bigEndian;
    const castList = this.only("MCsL");
    if (castList === null) throw new ZorbError('the container holds no cast list ("MCsL")');
    const keyTable = this.only("KEY*");
    if (keyTable === null) throw new ZorbError('the container holds no key table ("KEY*")');
    const scoreOrder = this.only("Sord");

    // The cast libraries: number, its slots' chunk, version, name.
    const f = new Fields(castList.data, big, castList.e.name);
    const count = f.u32("the library count");
    if (count > f.left / 16) throw new ZorbError(`${castList.e.name}: ${count} libraries cannot fit in ${f.bytes.length} bytes`);
    const libraries = [];
    for (let k = 0; k < count; ++k) {
      const start = f.at;
      const lib = { number: f.u32("a library's number"), slots: f.u32("a library's slots"), version: signed(f.u32("a library's version")) };
      lib.name = f.text("a library's name");
      f.padFrom(start, "a library entry");
      libraries.push(lib);
    }

    // The members: a slot of a held "CAS*" naming a held record; a record
    // two slots name counts once, for the first.
    const members = [];
    const byRecord = new Map();
    const slotsSeen = new Set();
    for (const lib of libraries) {
      const slots = this.held.get(lib.slots);
      if (slots === undefined || slotsSeen.has(lib.slots)) continue;
      slotsSeen.add(lib.slots);
      const s = new Fields(slots, big, chunkName(lib.slots, this.byIndex.get(lib.slots).tag));
      for (let slot = 0; s.left >= 4; ++slot) {
        const record = s.u32("a slot");
        if (record === 0 || byRecord.has(record)) continue;
        const data = this.held.get(record);
        const re = this.byIndex.get(record);
        if (data === undefined || tagText(re.tag) !== "CASt") continue;
        const r = new Fields(data, big, re.name);
        const type = r.u32("the member type");
        const properties = readProperties(r);
        const m = {
          castLib: lib.number,
          castLibName: lib.name,
          number: slot + 1,
          record,
          type: MEMBER_TYPES[type] ?? "other",
          typeNumber: type,
          name: typeof properties.name === "string" ? properties.name : "",
          properties,
          positions: [],
          chunks: [],
          pending: 0,
          expectedBytes: this.header.dataStart + this.segment.compressedSize,
        };
        byRecord.set(record, m);
        members.push(m);
      }
    }

    // The chunks each member owns, by the key table.
    const k = new Fields(keyTable.data, big, keyTable.e.name);
    const entrySize = k.u32("the entry size");
    if (entrySize !== 12) throw new ZorbError(`${keyTable.e.name}: entry size ${entrySize}, not 12`);
    const keys = k.u32("the entry count");
    if (keys * 12 > k.left) throw new ZorbError(`${keyTable.e.name}: ${keys} entries run past the end of the chunk`);
    this.owners = new Map();
    for (let i = 0; i < keys; ++i) {
      const child = k.u32("a child");
      const owner = k.u32("an owner");
      k.u32("a tag");
      const m = byRecord.get(owner);
      const e = this.byIndex.get(child);
      if (m === undefined || e === undefined || child <= SEGMENT_INDEX || e.notWritten) continue;
      const c = { index: child, tag: tagText(e.tag), placement: e.offset === -1 ? "initial load segment" : "data area" };
      if (e.offset === -1) c.data = this.held.get(child);
      else {
        ++m.pending;
        m.expectedBytes = Math.max(m.expectedBytes, e.end);
        const list = this.owners.get(child) ?? [];
        list.push(m);
        this.owners.set(child, list);
      }
      m.chunks.push(c);
    }

    // The score order: 20 bytes, then (cast library, member) as 16-bit
    // big-endian numbers, whatever the container's order.
    const order = [];
    if (scoreOrder !== null && scoreOrder.data.length >= 20) {
      const o = new Fields(scoreOrder.data.subarray(20), true, scoreOrder.e.name);
      const byRef = new Map(members.map((m) => [`${m.castLib}:${m.number}`, m]));
      while (o.left >= 4) {
        const ref = { castLib: o.u16be("a cast library"), number: o.u16be("a member") };
        order.push(ref);
        const m = byRef.get(`${ref.castLib}:${ref.number}`);
        if (m !== undefined) m.positions.push(order.length);
      }
    } else if (this.header.form === "cast library") {
      // A cast library without a score plays in the order of its members.
      for (const m of members) {
        order.push({ castLib: m.castLib, number: m.number });
        m.positions.push(order.length);
      }
    }
    // In the order they come: by the score, then those it never names.
    members.sort((a, b) => (a.positions[0] ?? Infinity) - (b.positions[0] ?? Infinity));
    this.members = members;
    this.started = true;
    this.emit("start", {
      libraries: libraries.map(({ number, name, version }) => ({ number, name, version })),
      scoreOrder: order,
      members: members.map((m) => this.describe(m)),
      startBytes: this.header.dataStart + this.segment.compressedSize,
    });
    for (const m of members) if (m.pending === 0) this.complete(m);
    for (const [e, bytes] of this.early ?? []) this.arrived(e, bytes);
    this.early = null;
  }

  describe(m) {
    return {
      castLib: m.castLib,
      castLibName: m.castLibName,
      number: m.number,
      type: m.type,
      name: m.name,
      properties: m.properties,
      positions: m.positions,
      expectedBytes: m.expectedBytes,
    };
  }

  arrived(e, bytes) {
    for (const m of this.owners.get(e.index) ?? []) {
      const c = m.chunks.find((x) => x.index === e.index);
      c.data = bytes;
      if (--m.pending === 0) this.complete(m);
    }
  }

  complete(m) {
    const d = this.describe(m);
    d.chunks = m.chunks.map(({ index, tag, placement, data }) => ({ index, tag, placement, data }));
    // The listeners have the bytes; the reader keeps none of them.
    for (const c of m.chunks) delete c.data;
    this.emit("member", d);
  }

  // At the end of the download: everything the header promised is in.
  finish() {
    if (this.header === null) {
      throw new ZorbError(
        this.received < 12
          ? `the container ends after ${this.received} bytes, inside its first 12`
          : `the container ends after ${this.received} bytes, inside its header`,
      );
    }
    if (this.received < this.size) {
      const e = this.dataChunks[this.nextChunk];
      const where = e !== undefined ? `${e.name}: the download ended after ${Math.max(0, this.received - e.start)} of its ${e.compressedSize} bytes` : "the download ended early";
      throw new ZorbError(`${where} (${this.received} of the container's ${this.size} bytes)`);
    }
  }
}
