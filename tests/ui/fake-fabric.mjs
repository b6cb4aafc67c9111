// A fake Fabric metadata service for page tests on the test host: the game versions,
// the loader builds of a game version (an unstable one first, as the real list may
// have), the installer versions and the server launcher jar, which is the fake game
// server behind a preamble that brings it over the least size of that download. Every
// other path answers 404, so "/mirror" below it stands for a download mirror that has
// nothing and sends the program on to the official bases. `seams()` gives the endpoint
// roles to hand startProgram.
import { createServer } from 'node:http';
import { paddedFakeServerJar } from './harness.mjs';

// games: the game versions the service lists; loaders: the loader builds of each, newest
// first, [{version, stable}]; installer: the installer version.
export async function startFakeFabric({
  games = ['1.20.4', '1.20.1'],
  loaders = [{ version: '0.17.0-beta.1', stable: false }, { version: '0.16.9', stable: true }, { version: '0.16.8', stable: true }],
  installer = '1.0.1',
} = {}) {
  const launcher = paddedFakeServerJar(50000);
  const requests = [];
  const json = (res, value) => {
    const text = JSON.stringify(value);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push(`${req.method} ${path}`);
    if (req.method === 'GET' && path === '/v2/versions/game') {
      json(res, games.map((version) => ({ version, stable: true })));
      return;
    }
    if (req.method === 'GET' && path === '/v2/versions/installer') {
      json(res, [{ maven: `net.fabricmc:fabric-installer:${installer}`, version: installer, stable: true }]);
      return;
    }
    let m = /^\/v2\/versions\/loader\/([^/]+)$/.exec(path);
    if (req.method === 'GET' && m) {
      const game = decodeURIComponent(m[1]);
      json(res, games.includes(game) ? loaders.map((l) => ({ loader: { separator: '.', build: 0, maven: `net.fabricmc:fabric-loader:${l.version}`, ...l },
        intermediary: { maven: `net.fabricmc:intermediary:${game}`, version: game, stable: true } })) : []);
      return;
    }
    m = /^\/v2\/versions\/loader\/([^/]+)\/([^/]+)\/([^/]+)\/server\/jar$/.exec(path);
    if (req.method === 'GET' && m && games.includes(decodeURIComponent(m[1]))
        && loaders.some((l) => l.version === decodeURIComponent(m[2])) && decodeURIComponent(m[3]) === installer) {
      res.writeHead(200, { 'Content-Type': 'application/java-archive', 'Content-Length': launcher.length });
      res.end(launcher);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not here');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    seams: () => ({ fabric_meta: origin, mirror: `${origin}/mirror` }),
    stop: () => new Promise((r) => server.close(r)),
  };
}
