// The baseline of the browser benchmarks: a bare WebSocket echo (RFC 6455) in
// Node without dependencies. Every text or binary message comes back as it
// was sent, so a page can time a round trip through the browser's socket and
// the loopback alone, beside the same trip through the bridge.
//
//   node bench/web/echo-server.mjs [--port N]   (prints {"port": N})

import { createHash } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 64 * 1024 * 1024;

function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.alloc(2) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = 0x80 | opcode; // FIN, never fragmented
  if (n < 126) head[1] = n;
  else if (n < 65536) {
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else {
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

// Reads whole frames off one connection's bytes and answers them.
function echo(socket) {
  let buffered = Buffer.alloc(0);
  let parts = [];
  let partsOpcode = 0;
  const close = (code) => {
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code, 0);
    socket.end(frame(0x8, body));
  };
  socket.on('data', (chunk) => {
    buffered = buffered.length ? Buffer.concat([buffered, chunk]) : chunk;
    for (;;) {
      if (buffered.length < 2) return;
      const fin = (buffered[0] & 0x80) !== 0;
      const opcode = buffered[0] & 0x0f;
      const masked = (buffered[1] & 0x80) !== 0;
      let length = buffered[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (buffered.length < 4) return;
        length = buffered.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (buffered.length < 10) return;
        length = Number(buffered.readBigUInt64BE(2));
        at = 10;
      }
      if (!masked) return close(1002); // a client's frames are always masked
      if (length > MAX_MESSAGE) return close(1009);
      if (buffered.length < at + 4 + length) return;
      const mask = buffered.subarray(at, at + 4);
      const payload = Buffer.from(buffered.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      buffered = buffered.subarray(at + 4 + length);

      if (opcode === 0x8) return socket.end(frame(0x8, payload.subarray(0, 2)));
      if (opcode === 0x9) socket.write(frame(0xa, payload));
      else if (opcode === 0x0 || opcode === 0x1 || opcode === 0x2) {
        if (opcode !== 0x0) partsOpcode = opcode;
        parts.push(payload);
        if (fin) {
          socket.write(frame(partsOpcode, parts.length === 1 ? parts[0] : Buffer.concat(parts)));
          parts = [];
        }
      }
    }
  });
  socket.on('error', () => socket.destroy());
}

/**
 * Starts the echo server on 127.0.0.1.
 * @param {{port?: number}} [options] 0 (default) lets the system choose
 * @returns {Promise<{port: number, close: () => Promise<void>}>}
 */
export function startEchoServer({ port = 0 } = {}) {
  const server = http.createServer((req, res) => {
    res.writeHead(426, { 'Content-Length': 0 });
    res.end();
  });
  const sockets = new Set();
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (req.headers.upgrade?.toLowerCase() !== 'websocket' || !key) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    const protocol = req.headers['sec-websocket-protocol']?.split(',')[0].trim();
    socket.setNoDelay(true);
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n${protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : ''}\r\n`,
    );
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    echo(socket);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.destroy();
            server.close(() => done());
          }),
      }),
    );
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf('--port');
  startEchoServer({ port: i > 0 ? Number(process.argv[i + 1]) : 0 }).then(({ port }) => console.log(JSON.stringify({ port })));
}
