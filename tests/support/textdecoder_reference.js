// Prints random chunked byte streams together with the text that a streaming
// WHATWG decoder (Node's TextDecoder with {stream: true}) produces for each
// chunk, for the piece decoder's comparison test.
//
// Usage: node textdecoder_reference.js <seed> <cases>
// Output, per case: one line per chunk, "<chunk bytes> <text bytes>" in hex
// ("." for none), then a line "END".
//
// The byte-order mark is sniffed as the standard's decode algorithm does: a
// UTF-8 mark at the very start is dropped, a UTF-16 mark selects UTF-16 of its
// byte order for the rest. The choice is made as soon as the first bytes can no
// longer begin a mark; the chosen decoder is then fed with ignoreBOM, so that
// any later U+FEFF is text.
'use strict';

function mulberry32(seed) {
  let a = seed >>> 0;
  return function () {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const seed = Number(process.argv[2] || 1);
const cases = Number(process.argv[3] || 100);
const random = mulberry32(seed);
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

// Bytes at the edges of the UTF-8 and UTF-16 rules.
const trickyBytes = [
  0x00, 0x01, 0x1f, 0x20, 0x41, 0x7e, 0x7f, 0x80, 0x81, 0x8f, 0x90, 0x9f, 0xa0, 0xbb, 0xbf,
  0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5,
  0xf7, 0xf8, 0xfe, 0xff, 0xd8, 0xdb, 0xdc, 0xdf, 0x3d, 0xde,
];
const boms = [[0xef, 0xbb, 0xbf], [0xfe, 0xff], [0xff, 0xfe], [0xef, 0xbb], [0xef], [0xfe], [0xff]];

function utf8Of(codePoint) {
  return [...Buffer.from(String.fromCodePoint(codePoint), 'utf8')];
}

function randomCodePoint() {
  switch (below(5)) {
    case 0: return below(0x80);
    case 1: return 0x80 + below(0x800 - 0x80);
    case 2: {
      const cp = 0x800 + below(0x10000 - 0x800);
      return cp >= 0xd800 && cp <= 0xdfff ? 0xfffd : cp;
    }
    case 3: return 0x10000 + below(0x110000 - 0x10000);
    default: return pick([0xfeff, 0xfffd, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff, 0xd7ff, 0xe000]);
  }
}

function utf16Unit(bigEndian) {
  const unit = below(3) === 0 ? 0xd800 + below(0x800) : pick([0x0041, 0xfeff, 0xfffe, below(0x10000)]);
  return bigEndian ? [unit >> 8, unit & 0xff] : [unit & 0xff, unit >> 8];
}

function randomBytes() {
  const bytes = [];
  if (below(3) === 0) bytes.push(...pick(boms));
  const bigEndian = bytes[0] === 0xfe;
  const length = below(24);
  while (bytes.length < length) {
    switch (below(6)) {
      case 0: case 1: bytes.push(pick(trickyBytes)); break;
      case 2: bytes.push(below(256)); break;
      case 3: bytes.push(...utf8Of(randomCodePoint())); break;
      case 4: {
        // A valid sequence cut short, so that the next byte must restart.
        const whole = utf8Of(0x80 + below(0x10ffff - 0x80));
        bytes.push(...whole.slice(0, 1 + below(whole.length)));
        break;
      }
      default: bytes.push(...utf16Unit(bigEndian)); break;
    }
  }
  return bytes;
}

function randomChunks(bytes) {
  const chunks = [];
  let at = 0;
  while (at < bytes.length || (chunks.length === 0 || below(6) === 0)) {
    const size = below(4) === 0 ? 0 : 1 + below(4);
    chunks.push(bytes.slice(at, at + size));
    at += size;
    if (at >= bytes.length && below(2) === 0) break;
  }
  return chunks;
}

// The decode algorithm's start, fed chunk by chunk.
class SniffingDecoder {
  constructor() {
    this.held = [];
    this.decoder = null;
  }

  decode(chunk) {
    if (this.decoder) return this.decoder.decode(Uint8Array.from(chunk), { stream: true });
    this.held.push(...chunk);
    const starts = (mark) => this.held.length >= mark.length && mark.every((b, i) => this.held[i] === b);
    const couldStart = (mark) => this.held.length < mark.length && this.held.every((b, i) => mark[i] === b);
    let encoding = null;
    let skip = 0;
    if (starts([0xef, 0xbb, 0xbf])) [encoding, skip] = ['utf-8', 3];
    else if (starts([0xfe, 0xff])) [encoding, skip] = ['utf-16be', 2];
    else if (starts([0xff, 0xfe])) [encoding, skip] = ['utf-16le', 2];
    else if (couldStart([0xef, 0xbb, 0xbf]) || couldStart([0xfe, 0xff]) || couldStart([0xff, 0xfe])) return '';
    else encoding = 'utf-8';
    this.decoder = new TextDecoder(encoding, { ignoreBOM: true });
    return this.decoder.decode(Uint8Array.from(this.held.slice(skip)), { stream: true });
  }
}

const hex = (bytes) => (bytes.length === 0 ? '.' : Buffer.from(bytes).toString('hex'));
const lines = [];
for (let n = 0; n < cases; n++) {
  const decoder = new SniffingDecoder();
  for (const chunk of randomChunks(randomBytes())) {
    lines.push(`${hex(chunk)} ${hex([...Buffer.from(decoder.decode(chunk), 'utf8')])}`);
  }
  lines.push('END');
}
process.stdout.write(lines.join('\n') + '\n');
