// A fake Modrinth for page tests on the test host: the API v2 under "/v2" (search, most
// downloaded first; projects; a project's versions filtered by loader and game version
// the way Modrinth filters them; one version; version_files by SHA-1) and every
// version's file under "/cdn/". Projects and versions are plain records handed in; `seams()` gives the
// endpoint roles to hand startProgram.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { crc32 } from 'node:zlib';

// A zip of `files` ({name: text}) stored without compression: enough for a mod jar that
// declares its mod id in META-INF/mods.toml.
export function storedZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const n = Buffer.from(name);
    const d = Buffer.from(text);
    const crc = crc32(d);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(d.length, 18); local.writeUInt32LE(d.length, 22); local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6); central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(d.length, 20); central.writeUInt32LE(d.length, 24); central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, d);
    centrals.push(central, n);
    offset += 30 + n.length + d.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  const count = Object.keys(files).length;
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(count, 8); end.writeUInt16LE(count, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// project: {id, slug, title, description?, type? ('mod'), serverSide? ('required'), downloads?}
// version: {id, project, number?, type? ('release'), date?, loaders?, games?, deps?: [{project, type?}],
//           fileName?, content?}
export async function startFakeModrinth({ projects = [], versions = [] } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const u = new URL(req.url, 'http://x');
      requests.push(`${req.method} ${u.pathname}${u.search}`);
      const answer = route(req.method, u, body);
      if (!answer) { res.writeHead(404, { 'Content-Type': 'application/json' }); res.end('{"error":"not_found"}'); return; }
      if (answer.file !== undefined) {
        res.writeHead(200, { 'Content-Type': 'application/java-archive', 'Content-Length': Buffer.byteLength(answer.file) });
        res.end(answer.file);
        return;
      }
      const text = JSON.stringify(answer.json);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;

  const full = versions.map((v) => {
    const content = v.content ?? `jar of ${v.id} ${'x'.repeat(64)}`;
    return { loaders: ['fabric'], games: ['1.20.1'], number: '1.0.0', type: 'release', deps: [], ...v, content,
      fileName: v.fileName ?? `${v.project}-${v.number ?? '1.0.0'}.jar`,
      sha1: createHash('sha1').update(content).digest('hex'), sha512: createHash('sha512').update(content).digest('hex') };
  });
  const byProject = (p) => projects.find((x) => x.id === p || x.slug === p);
  const versionJSON = (v) => ({
    id: v.id, project_id: v.project, version_number: v.number, version_type: v.type,
    date_published: v.date ?? '2024-01-01T00:00:00Z', loaders: v.loaders, game_versions: v.games,
    dependencies: v.deps.map((d) => ({ dependency_type: d.type ?? 'required', project_id: d.project, version_id: null, file_name: null })),
    files: [{ url: `${origin}/cdn/${v.id}/${v.fileName}`, filename: v.fileName, primary: true,
      size: Buffer.byteLength(v.content), hashes: { sha1: v.sha1, sha512: v.sha512 } }],
  });
  const projectJSON = (p) => ({ id: p.id, slug: p.slug, title: p.title, description: p.description ?? '',
    project_type: p.type ?? 'mod', server_side: p.serverSide ?? 'required', client_side: 'optional',
    license: { id: 'MIT', name: 'MIT License' }, icon_url: '' });
  const list = (u, key) => { try { return JSON.parse(u.searchParams.get(key) ?? '[]'); } catch { return []; } };

  function route(method, u, body) {
    const p = u.pathname;
    if (method === 'GET' && p === '/v2/search') {
      const q = (u.searchParams.get('query') ?? '').toLowerCase();
      const hits = projects.filter((x) => !q || x.title.toLowerCase().includes(q) || x.slug.includes(q)).map((x) => ({
        project_id: x.id, slug: x.slug, title: x.title, description: x.description ?? '', downloads: x.downloads ?? 1000,
        icon_url: '', license: 'MIT', server_side: x.serverSide ?? 'required', project_type: x.type ?? 'mod' }))
        .sort((a, b) => b.downloads - a.downloads);
      return { json: { hits, offset: 0, limit: 20, total_hits: hits.length } };
    }
    if (method === 'GET' && p === '/v2/projects') {
      return { json: list(u, 'ids').map(byProject).filter(Boolean).map(projectJSON) };
    }
    let m = /^\/v2\/project\/([^/]+)\/version$/.exec(p);
    if (method === 'GET' && m) {
      const proj = byProject(decodeURIComponent(m[1]));
      if (!proj) return null;
      const loaders = list(u, 'loaders');
      const games = list(u, 'game_versions');
      return { json: full.filter((v) => v.project === proj.id
        && (!loaders.length || v.loaders.some((l) => loaders.includes(l)))
        && (!games.length || v.games.some((g) => games.includes(g)))).map(versionJSON) };
    }
    m = /^\/v2\/project\/([^/]+)$/.exec(p);
    if (method === 'GET' && m) {
      const proj = byProject(decodeURIComponent(m[1]));
      return proj ? { json: projectJSON(proj) } : null;
    }
    m = /^\/v2\/version\/([^/]+)$/.exec(p);
    if (method === 'GET' && m) {
      const v = full.find((x) => x.id === m[1]);
      return v ? { json: versionJSON(v) } : null;
    }
    if (method === 'POST' && p === '/v2/version_files') {
      let hashes = [];
      try { hashes = JSON.parse(body).hashes ?? []; } catch { /* none */ }
      const out = {};
      for (const h of hashes) {
        const v = full.find((x) => x.sha1 === h || x.sha512 === h);
        if (v) out[h] = versionJSON(v);
      }
      return { json: out };
    }
    m = /^\/cdn\/([^/]+)\/([^/]+)$/.exec(p);
    if (method === 'GET' && m) {
      const v = full.find((x) => x.id === m[1] && x.fileName === decodeURIComponent(m[2]));
      return v ? { file: v.content } : null;
    }
    return null;
  }

  return {
    origin,
    requests,
    seams: () => ({ modrinth_api: `${origin}/v2`, modrinth_cdn: origin, modrinth_web: origin }),
    stop: () => new Promise((r) => server.close(r)),
  };
}
