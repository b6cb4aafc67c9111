// Shared parts of the feature tab tests (modcart.test.mjs, music.test.mjs): a tab of the
// detail page opened with its routes answered in the browser, and waits on what those
// routes recorded.
import { newPage, watchToasts, until, sleep } from '../harness.mjs';

// The detail page of server `name` on `tab` at `width` px, with `fake(page)` installing
// the tab's routes first; resolves once `ready` (a selector) is drawn.
export async function openFeatureTab(env, name, tab, fake, ready, { width = 1280 } = {}) {
  const page = await newPage(env.browser);
  await page.setViewport({ width, height: 900 });
  await watchToasts(page);
  if (fake) await fake(page);
  await page.goto(`${env.prog.url}#/inst/${encodeURIComponent(name)}/${tab}`, { waitUntil: 'load' });
  await until(page, (sel) => document.querySelector(sel), ready);
  return page;
}

// Visible text of the first element `sel` finds, white space folded; null when none.
export const textOf = (page, sel) => page.evaluate((s) => document.querySelector(s)?.innerText.replace(/\s+/g, ' ').trim() ?? null, sel);

// Waits until `fn` (run here, over what the fake routes recorded) holds.
export async function settle(fn, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error('the page never sent what was awaited');
    await sleep(50);
  }
}
