// Shared parts of the detail page tests (detail.test.mjs, console.test.mjs): the real
// program with server folders running the fake game server, and helpers to open a page and
// watch a server's state.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { startProgram, launchBrowser, newPage, writeFakeServer, apiCall, until } from '../harness.mjs';

// The program and browser of the running suite, set by useDetailEnv's hooks.
export const env = { prog: null, browser: null };
// The lines the server "printer" prints when started.
export const PRINTED = 3300;

// A zip of stored entries (enough for a mod jar the program reads).
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const packed = deflateRawSync(data);
    const fname = Buffer.from(name);
    const crc = crc32(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(8, 8);
    head.writeUInt32LE(crc, 14); head.writeUInt32LE(packed.length, 18); head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(fname.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE(20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt16LE(8, 10);
    cen.writeUInt32LE(crc, 16); cen.writeUInt32LE(packed.length, 20); cen.writeUInt32LE(data.length, 24);
    cen.writeUInt16LE(fname.length, 28); cen.writeUInt32LE(offset, 42);
    locals.push(head, fname, packed);
    centrals.push(cen, fname);
    offset += head.length + fname.length + packed.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// The printed console: plain, warning, error, stack and echo-like lines in turn.
export function printedLine(i) {
  switch (i % 5) {
    case 1: return `[12:00:00] [Server thread/WARN]: warn ${i}`;
    case 2: return `[12:00:00] [Server thread/ERROR]: error ${i}`;
    case 3: return `\tat frame.f${i}(F.java:1)`;
    default: return `[12:00:00] [Server thread/INFO]: line ${i}`;
  }
}

// Starts the program and the browser before the suite's tests, and ends them after.
export function useDetailEnv() {
  before(async () => {
    env.prog = await startProgram(async (dir) => {
      await writeFakeServer(dir, 'alpha', { props: 'max-players=20\n' });
      await writeFakeServer(dir, 'beta');
      await writeFakeServer(dir, 'prox', { core: 'velocity', mc: '3.3.0' });
      const fab = await writeFakeServer(dir, 'fab', { core: 'fabric' });
      mkdirSync(join(fab, 'mods'));
      writeFileSync(join(fab, 'mods', 'needs.jar'), zipOf({
        'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'needs', version: '1.0.0', name: 'Needs', depends: { java: '>=21' } }),
      }));
      const printer = await writeFakeServer(dir, 'printer');
      const lines = Array.from({ length: PRINTED }, (_, i) => printedLine(i));
      writeFileSync(join(printer, 'printed.txt'), `${lines.join('\n')}\n`);
      writeFileSync(join(printer, 'fakeserver.properties'), `printFile=${join(printer, 'printed.txt')}\n`);
    });
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.prog) await env.prog.stop();
  });
  return env;
}

// Opens `hash` in a new page once the list was drawn; resolves when the detail page is.
export async function detailPage(hash, { before: prep } = {}) {
  const page = await newPage(env.browser);
  if (prep) await prep(page);
  await page.goto(env.prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
  await page.evaluate((h) => { location.hash = h; }, hash);
  await until(page, () => document.querySelector('.detail-page:not([aria-busy])'));
  return page;
}

export const tabIds = (page) => page.$$eval('.det-tabs a', (as) => as.map((a) => a.dataset.tab));
export const rowTexts = (page) => page.$$eval('#con-out .con-line', (rs) => rs.map((r) => r.textContent));
export const status = async (name) => (await apiCall(env.prog, '/api/instances')).data.find((s) => s.name === name).status;
export const waitStatus = async (name, want) => {
  for (let i = 0; i < 300 && (await status(name)) !== want; i++) await new Promise((r) => setTimeout(r, 100));
  const list = await apiCall(env.prog, '/api/instances');
  assert.equal(list.data.find((s) => s.name === name).status, want, JSON.stringify(list.data.find((s) => s.name === name)));
};
