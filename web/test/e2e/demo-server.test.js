// The demo's static server over real sockets: the isolation headers, the
// files it serves, and every way out of its folder refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { serve, WEB_ROOT } from '../../server/serve.js';

let isolated;
let plain;
let tmp;
let jail;

before(async () => {
  isolated = await serve({ port: 0 });
  plain = await serve({ port: 0, isolated: false });
  // A root of the test's own, with a secret beside it and links in and out.
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelp-serve-'));
  fs.mkdirSync(path.join(tmp, 'root', 'sub'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'secret.txt'), 'secret');
  fs.writeFileSync(path.join(tmp, 'root', 'sub', 'index.html'), '<p>sub</p>');
  fs.writeFileSync(path.join(tmp, 'root', 'a.css'), 'p{}');
  fs.symlinkSync(path.join(tmp, 'secret.txt'), path.join(tmp, 'root', 'out.txt'));
  fs.symlinkSync(path.join(tmp, 'root', 'a.css'), path.join(tmp, 'root', 'in.css'));
  jail = await serve({ port: 0, root: path.join(tmp, 'root') });
});

after(async () => {
  await isolated?.close();
  await plain?.close();
  await jail?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The request target goes out exactly as written: no client-side normalising.
function get(server, target, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: target, method }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('files of web/ come with the headers that make a page cross-origin isolated', async () => {
  const r = await get(isolated, '/index.js?port=1&token=x');
  assert.equal(r.status, 200);
  assert.equal(r.body, fs.readFileSync(path.join(WEB_ROOT, 'index.js'), 'utf8'));
  assert.equal(r.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.equal(r.headers['cross-origin-opener-policy'], 'same-origin');
  assert.equal(r.headers['cross-origin-embedder-policy'], 'require-corp');
  assert.equal(r.headers['cross-origin-resource-policy'], 'same-origin');
  // Errors too: a page that is a 404 is still isolated.
  const missing = await get(isolated, '/no-such-file.html');
  assert.equal(missing.status, 404);
  assert.equal(missing.headers['cross-origin-embedder-policy'], 'require-corp');
});

test('without isolation the same files come without COOP and COEP', async () => {
  const r = await get(plain, '/src/plugin-node.js');
  assert.equal(r.status, 200);
  assert.equal(r.headers['cross-origin-opener-policy'], undefined);
  assert.equal(r.headers['cross-origin-embedder-policy'], undefined);
});

test('the root leads to the demo, a folder to its index page', async () => {
  const root = await get(isolated, '/');
  assert.equal(root.status, 302);
  assert.equal(root.headers.location, '/demo/');
  // The query (the demo's port and token) goes along.
  assert.equal((await get(isolated, '/?port=1&token=ab')).headers.location, '/demo/?port=1&token=ab');
  const folder = await get(jail, '/sub');
  assert.equal(folder.status, 301);
  assert.equal(folder.headers.location, '/sub/');
  assert.equal((await get(jail, '/sub?port=1')).headers.location, '/sub/?port=1');
  const index = await get(jail, '/sub/');
  assert.equal(index.status, 200);
  assert.equal(index.body, '<p>sub</p>');
  assert.equal((await get(jail, '/a.css')).headers['content-type'], 'text/css; charset=utf-8');
});

test('only GET and HEAD are served', async () => {
  const head = await get(isolated, '/index.js', 'HEAD');
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
  assert.ok(Number(head.headers['content-length']) > 0);
  const post = await get(isolated, '/index.js', 'POST');
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('nothing outside the served folder, hidden, or under node_modules is served', async () => {
  const cases = [
    [jail, '/../secret.txt'],
    [jail, '/sub/../../secret.txt'],
    [jail, '/%2e%2e/secret.txt'],
    [jail, '/sub/%2e%2e%2f%2e%2e%2fsecret.txt'],
    [jail, '/..%5csecret.txt'],
    [jail, '/out.txt'], // a link that leads outside
    [jail, '/a.css%00.html'],
    [jail, '/%E0%A4%A'], // not decodable
    [isolated, '/node_modules/playwright-core/package.json'],
    [isolated, '/.gitignore'],
    [isolated, '/test/%2e%2e/%2e%2e/%2e%2e/README.md'],
    [isolated, '//etc/passwd'],
  ];
  for (const [server, target] of cases) {
    const r = await get(server, target);
    assert.ok(r.status === 404 || r.status === 400, `${target}: ${r.status}`);
    assert.ok(!r.body.includes('secret') && !r.body.includes('root:'), target);
  }
  // A link that stays inside is followed.
  const inside = await get(jail, '/in.css');
  assert.equal(inside.status, 200);
  assert.equal(inside.body, 'p{}');
});

test('the command line serves web/ and says where', async () => {
  const { spawn } = await import('node:child_process');
  const child = spawn(process.execPath, [path.join(WEB_ROOT, 'server', 'serve.js'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const line = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(String(d))));
    const origin = line.match(/at (http:\/\/127\.0\.0\.1:\d+)\//)[1];
    const r = await get({ port: Number(new URL(origin).port) }, '/index.js');
    assert.equal(r.status, 200);
    assert.equal(r.headers['cross-origin-opener-policy'], 'same-origin');
  } finally {
    child.kill();
  }
  const bad = spawn(process.execPath, [path.join(WEB_ROOT, 'server', 'serve.js'), '--port', 'x'], { stdio: 'ignore' });
  assert.equal(await new Promise((resolve) => bad.once('exit', resolve)), 2);
});
