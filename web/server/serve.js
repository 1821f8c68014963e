#!/usr/bin/env node
// A small static server for the demo page and the browser tests: it serves the
// files of web/ and nothing else, with the headers that make a page
// cross-origin isolated, which SharedArrayBuffer (and so PluginNode's shared
// ring) needs. No dependencies beyond Node itself.
//
//   node web/server/serve.js [--port 5173] [--host 127.0.0.1] [--no-isolation]
//
// The bridge's --dev option admits pages from http://localhost:5173 and
// http://127.0.0.1:5173, hence the default port.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/** The folder served by default: web/, the parent of this file's folder. */
export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.ts': 'text/plain; charset=utf-8',
  '.md': 'text/plain; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.wav': 'audio/wav',
  '.mp3': 'audio/mpeg',
  '.ogg': 'audio/ogg',
  '.flac': 'audio/flac',
};

function commonHeaders(isolated) {
  const headers = {
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    // Same-origin resources pass require-corp without this; it is here so the
    // files may also be embedded by another isolated page of this origin.
    'Cross-Origin-Resource-Policy': 'same-origin',
  };
  if (isolated) {
    headers['Cross-Origin-Opener-Policy'] = 'same-origin';
    headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
  }
  return headers;
}

/**
 * Maps a request path to a file under root, or null when the path leaves
 * root, names a hidden entry or node_modules, or cannot be decoded. Pure, so
 * the traversal rules can be tested without a socket.
 * @param {string} root absolute, resolved folder
 * @param {string} urlPath the request target's path, still percent-encoded
 * @returns {string|null}
 */
export function resolveRequestPath(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0') || decoded.includes('\\')) return null;
  const segments = decoded.split('/').filter((s) => s !== '');
  for (const s of segments) {
    if (s === '..' || s.startsWith('.') || s === 'node_modules') return null;
  }
  const file = path.resolve(root, ...segments);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  return file;
}

/**
 * Creates (does not start) the server.
 * @param {{root?: string, isolated?: boolean}} [options] isolated (default
 *   true) sends Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy
 * @returns {http.Server}
 */
export function createStaticServer({ root = WEB_ROOT, isolated = true } = {}) {
  // Symbolic links inside root are followed only to files that are under root too.
  const realRoot = fs.realpathSync(path.resolve(root));
  return http.createServer((req, res) => {
    const headers = commonHeaders(isolated);
    const fail = (status, text) => {
      res.writeHead(status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(req.method === 'HEAD' ? undefined : `${text}\n`);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.setHeader('Allow', 'GET, HEAD');
      return fail(405, 'Method not allowed');
    }
    const target = req.url ?? '/';
    const q = target.indexOf('?');
    const urlPath = q < 0 ? target : target.slice(0, q);
    const query = q < 0 ? '' : target.slice(q); // kept on redirects: it carries the demo's port and token
    if (!urlPath.startsWith('/')) return fail(400, 'Bad request');
    if (urlPath === '/') {
      res.writeHead(302, { ...headers, Location: `/demo/${query}` });
      return res.end();
    }
    let file = resolveRequestPath(realRoot, urlPath);
    if (file === null) return fail(404, 'Not found');
    fs.realpath(file, (err, real) => {
      if (err) return fail(404, 'Not found');
      if (real !== realRoot && !real.startsWith(realRoot + path.sep)) return fail(404, 'Not found');
      fs.stat(real, (statErr, st) => {
        if (statErr) return fail(404, 'Not found');
        if (st.isDirectory()) {
          if (!urlPath.endsWith('/')) {
            res.writeHead(301, { ...headers, Location: `${urlPath}/${query}` });
            return res.end();
          }
          file = path.join(real, 'index.html');
        } else {
          file = real;
        }
        fs.stat(file, (e2, st2) => {
          if (e2 || !st2.isFile()) return fail(404, 'Not found');
          res.writeHead(200, {
            ...headers,
            'Content-Type': TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
            'Content-Length': st2.size,
          });
          if (req.method === 'HEAD') return res.end();
          const stream = fs.createReadStream(file);
          stream.on('error', () => res.destroy());
          stream.pipe(res);
        });
      });
    });
  });
}

/**
 * Starts the server and resolves once it listens.
 * @param {{host?: string, port?: number, root?: string, isolated?: boolean}} [options]
 *   port 0 lets the system choose
 * @returns {Promise<{server: http.Server, port: number, origin: string, close: () => Promise<void>}>}
 */
export function serve({ host = '127.0.0.1', port = 5173, root, isolated = true } = {}) {
  const server = createStaticServer({ root, isolated });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      const actual = server.address().port;
      resolve({
        server,
        port: actual,
        origin: `http://${host}:${actual}`,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 5173, isolated: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port' && i + 1 < argv.length) options.port = Number(argv[++i]);
    else if (a === '--host' && i + 1 < argv.length) options.host = argv[++i];
    else if (a === '--no-isolation') options.isolated = false;
    else if (a === '--help' || a === '-h') options.help = true;
    else throw new Error(`unknown argument: ${a}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
    throw new Error('--port needs a number from 0 to 65535');
  }
  return options;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`serve.js: ${e.message}`);
    process.exit(2);
  }
  if (options.help) {
    console.log('usage: node web/server/serve.js [--port 5173] [--host 127.0.0.1] [--no-isolation]');
    process.exit(0);
  }
  serve(options).then(
    ({ origin }) => {
      console.log(`Serving ${WEB_ROOT} at ${origin}/ (demo: ${origin}/demo/)`);
      console.log(`Start the bridge with --dev${options.port === 5173 ? '' : ` --origin ${origin}`} and open the demo.`);
    },
    (e) => {
      console.error(`serve.js: could not listen on ${options.host}:${options.port}: ${e.message}`);
      process.exit(2);
    },
  );
}
